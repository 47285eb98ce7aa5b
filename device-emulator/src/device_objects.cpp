// Objects: creation, copies, destruction, attributes and search, and the
// template rules that key operations (device_keys.cpp) apply too.
#include <openssl/x509.h>

#include <algorithm>

#include "device.h"

namespace emu {

// Converts protocol attributes into a type-to-bytes map. Ulong values become 4 little-endian bytes
// and booleans a single 0 or 1 byte; raw content is kept as given except for ulong and bool types,
// which are normalized. A later entry of the same type overwrites an earlier one. On the first
// invalid attribute it returns at once, leaving earlier entries already written to out.
uint32_t ParseTemplate(const google::protobuf::RepeatedPtrField<zerv::Attribute>& in, std::map<uint32_t, Bytes>& out)
{
    for (const auto& a : in) {
        uint32_t t = a.type();
        Bytes v;
        if (a.has_ulong_value()) {
            AppendLE32(v, a.ulong_value());
        } else if (a.has_bool_value()) {
            v.push_back(a.bool_value() ? 1 : 0);
        } else {
            v = ToBytes(a.content());
            // Raw content for a ulong type keeps only its first 4 bytes, read little-endian. For
            // example, 8 content bytes keep the low 4, and fewer than 4 bytes are invalid.
            if (IsUlongType(t)) {
                if (v.size() < 4)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                uint32_t x = ReadLE32(v.data());
                v.clear();
                AppendLE32(v, x);
            } else if (IsBoolType(t)) {
                if (v.empty())
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                // Any non-zero first byte becomes 1, so stored booleans compare byte for byte, as
                // FindObjectsInit and the read-only checks require.
                v = Bytes{uint8_t(v[0] ? 1 : 0)};
            }
        }
        out[t] = v;
    }
    return CKR_OK;
}

namespace {

// This all-ones value is the size reported for a withheld or missing attribute value. It also
// marks an absent key type and a key with no generating mechanism.
constexpr uint32_t kUnavailable = 0xFFFFFFFFu;

// Lists the attributes GetAttributeValue withholds from a sensitive or unextractable object: the
// secret parts of private keys and the value of secret keys.
bool IsSensitiveType(uint32_t cls, uint32_t t)
{
    if (cls == CKO_PRIVATE_KEY)
        return t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 || t == CKA_EXPONENT_1 ||
               t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT || t == CKA_VALUE;
    if (cls == CKO_SECRET_KEY)
        return t == CKA_VALUE;
    return false;
}

// Attributes that no SetAttributeValue or CopyObject may change.
bool IsReadOnlyType(uint32_t cls, uint32_t t)
{
    switch (t) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_LOCAL:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_VALUE_LEN:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
    case CKA_CERTIFICATE_TYPE:
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
    case CKA_PUBLIC_KEY_INFO:
    case CKA_VALUE_BITS: return true;
    // CKA_VALUE stays changeable only on data objects.
    case CKA_VALUE: return cls != CKO_DATA;
    default: return false;
    }
}

Bytes UlongBytes(uint32_t v)
{
    Bytes b;
    AppendLE32(b, v);
    return b;
}

bool IsKeyClass(uint32_t cls) { return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY; }

// The attributes that change one way only, in a copy as in a change of the
// object: CKA_SENSITIVE may become true and CKA_EXTRACTABLE and CKA_COPYABLE
// false, never back. True when setting attribute t of o to value would turn
// one back.
bool TurnsBackOneWay(const Object& o, uint32_t t, bool value)
{
    // A missing CKA_COPYABLE counts as true here. So setting it true on an object without it is
    // not a reversal, while setting it true where it is false is.
    return (t == CKA_SENSITIVE && o.Bool(t) && !value) || (t == CKA_EXTRACTABLE && !o.Bool(t) && value) ||
           (t == CKA_COPYABLE && value && !o.Bool(t, true));
}

}  // namespace

// Completes a new object's attributes by class. Common storage flags come first, then key
// bookkeeping, then per-class usage defaults. generated decides CKA_LOCAL, CKA_KEY_GEN_MECHANISM,
// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE, which are set unconditionally for key classes.
void ApplyDefaults(Object& o, bool generated, uint32_t genMechanism)
{
    uint32_t cls = o.Ulong(CKA_CLASS);
    // An object without a key type gets kUnavailable, which matches none of the RSA, EC or DH
    // tests below. A typeless public key therefore still gets a CKA_VERIFY default of true,
    // because kt differs from CKK_DH.
    uint32_t kt = o.Ulong(CKA_KEY_TYPE, kUnavailable);
    o.DefaultBool(CKA_TOKEN, false);
    o.DefaultBool(CKA_PRIVATE, cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY);
    o.DefaultBool(CKA_MODIFIABLE, true);
    o.DefaultBool(CKA_COPYABLE, true);
    o.DefaultBool(CKA_DESTROYABLE, true);
    o.Default(CKA_LABEL, {});
    if (IsKeyClass(cls)) {
        o.Default(CKA_ID, {});
        o.Default(CKA_START_DATE, {});
        o.Default(CKA_END_DATE, {});
        o.SetBool(CKA_LOCAL, generated);
        // A key that was not generated records kUnavailable as its generating mechanism.
        o.Set(CKA_KEY_GEN_MECHANISM, UlongBytes(generated ? genMechanism : kUnavailable));
    }
    bool rsa = kt == CKK_RSA;
    switch (cls) {
    case CKO_PUBLIC_KEY:
        o.Default(CKA_SUBJECT, {});
        o.DefaultBool(CKA_ENCRYPT, rsa);
        o.DefaultBool(CKA_VERIFY, kt != CKK_DH);
        o.DefaultBool(CKA_VERIFY_RECOVER, rsa);
        o.DefaultBool(CKA_WRAP, rsa);
        o.DefaultBool(CKA_DERIVE, false);
        o.DefaultBool(CKA_TRUSTED, false);
        break;
    case CKO_PRIVATE_KEY:
        o.Default(CKA_SUBJECT, {});
        o.DefaultBool(CKA_SENSITIVE, true);
        o.DefaultBool(CKA_EXTRACTABLE, false);  // as most tokens: asked for, not assumed
        o.DefaultBool(CKA_DECRYPT, rsa);
        o.DefaultBool(CKA_SIGN, kt != CKK_DH);
        o.DefaultBool(CKA_SIGN_RECOVER, rsa);
        o.DefaultBool(CKA_UNWRAP, rsa);
        o.DefaultBool(CKA_DERIVE, kt == CKK_EC || kt == CKK_DH);
        o.DefaultBool(CKA_ALWAYS_AUTHENTICATE, false);
        o.DefaultBool(CKA_WRAP_WITH_TRUSTED, false);
        // These two are computed after the CKA_SENSITIVE and CKA_EXTRACTABLE defaults, so they
        // reflect the final values of both.
        o.SetBool(CKA_ALWAYS_SENSITIVE, generated && o.Bool(CKA_SENSITIVE));
        o.SetBool(CKA_NEVER_EXTRACTABLE, generated && !o.Bool(CKA_EXTRACTABLE));
        break;
    case CKO_SECRET_KEY:
        o.DefaultBool(CKA_SENSITIVE, true);
        o.DefaultBool(CKA_EXTRACTABLE, false);  // as most tokens: asked for, not assumed
        o.DefaultBool(CKA_ENCRYPT, true);
        o.DefaultBool(CKA_DECRYPT, true);
        o.DefaultBool(CKA_SIGN, true);
        o.DefaultBool(CKA_VERIFY, true);
        o.DefaultBool(CKA_WRAP, true);
        o.DefaultBool(CKA_UNWRAP, true);
        o.DefaultBool(CKA_DERIVE, true);
        o.DefaultBool(CKA_TRUSTED, false);
        o.DefaultBool(CKA_WRAP_WITH_TRUSTED, false);
        o.SetBool(CKA_ALWAYS_SENSITIVE, generated && o.Bool(CKA_SENSITIVE));
        o.SetBool(CKA_NEVER_EXTRACTABLE, generated && !o.Bool(CKA_EXTRACTABLE));
        // The length is recomputed from the stored value. For example, a 24-byte DES3 value gives
        // CKA_VALUE_LEN 24.
        if (o.Has(CKA_VALUE))
            o.SetUlong(CKA_VALUE_LEN, static_cast<uint32_t>(o.Get(CKA_VALUE)->size()));
        break;
    case CKO_CERTIFICATE:
        o.Default(CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509));
        o.DefaultBool(CKA_TRUSTED, false);
        o.Default(CKA_CERTIFICATE_CATEGORY, UlongBytes(0));
        o.Default(CKA_ID, {});
        o.Default(CKA_START_DATE, {});
        o.Default(CKA_END_DATE, {});
        o.Default(CKA_JAVA_MIDP_SECURITY_DOMAIN, UlongBytes(0));
        // For an X.509 certificate with a value, the subject, issuer and serial number are taken
        // from its DER encoding. When parsing fails, nothing is taken and the empty values below
        // are used.
        if (o.Ulong(CKA_CERTIFICATE_TYPE) == CKC_X_509 && o.Has(CKA_VALUE)) {
            const Bytes& der = *o.Get(CKA_VALUE);
            const unsigned char* p = der.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (x) {
                // Encodes in two passes: the first call measures the length and the second writes
                // into a buffer of that size. A non-positive length yields empty bytes.
                auto nameDer = [](X509_NAME* n) {
                    int len = i2d_X509_NAME(n, nullptr);
                    Bytes b(len > 0 ? len : 0);
                    unsigned char* q = b.data();
                    if (len > 0)
                        i2d_X509_NAME(n, &q);
                    return b;
                };
                o.Default(CKA_SUBJECT, nameDer(X509_get_subject_name(x)));
                o.Default(CKA_ISSUER, nameDer(X509_get_issuer_name(x)));
                ASN1_INTEGER* serial = X509_get_serialNumber(x);
                int len = i2d_ASN1_INTEGER(serial, nullptr);
                Bytes sb(len > 0 ? len : 0);
                unsigned char* q = sb.data();
                if (len > 0)
                    i2d_ASN1_INTEGER(serial, &q);
                o.Default(CKA_SERIAL_NUMBER, sb);
                X509_free(x);
            }
        }
        // Empty subject, issuer and serial are the fallback when no certificate could be read.
        o.Default(CKA_SUBJECT, {});
        o.Default(CKA_ISSUER, {});
        o.Default(CKA_SERIAL_NUMBER, {});
        break;
    case CKO_DATA:
        o.Default(CKA_APPLICATION, {});
        o.Default(CKA_OBJECT_ID, {});
        o.Default(CKA_VALUE, {});
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------

bool Device::Visible(const Object& o) const
{
    // Token objects carry ownerSession 0. A session object is visible only while its session
    // exists and belongs to the current client, and a private object additionally needs a user
    // login.
    if (o.ownerSession != 0) {
        // A session object is seen only by the application whose session made it.
        auto s = m_sessions.find(o.ownerSession);
        if (s == m_sessions.end() || s->second.owner != m_client)
            return false;
    }
    return !o.Bool(CKA_PRIVATE) || UserLoggedIn();
}

Object* Device::FindObject(uint32_t handle)
{
    // The token store is searched first, then the session objects. An object that is not visible
    // returns null like an unknown handle, so callers report it as an invalid handle.
    auto it = m_store.objects.find(handle);
    if (it != m_store.objects.end())
        return Visible(it->second) ? &it->second : nullptr;
    auto jt = m_sessionObjects.find(handle);
    if (jt != m_sessionObjects.end())
        return Visible(jt->second) ? &jt->second : nullptr;
    return nullptr;
}

void Device::DestroySessionObjects(uint32_t session)
{
    // erase returns the next iterator, so removing entries while walking the map skips none.
    for (auto it = m_sessionObjects.begin(); it != m_sessionObjects.end();)
        it = it->second.ownerSession == session ? m_sessionObjects.erase(it) : std::next(it);
}

// Estimates the size as 16 bytes plus 8 per attribute plus each value's length. For example,
// attributes of 4, 1 and 32 bytes give 16+12+9+40 = 77. This estimate is separate from the image
// measure used for room.
uint32_t Device::ObjectSize(const Object& o) const
{
    uint32_t size = 16;
    for (const auto& [t, v] : o.attrs)
        size += 8 + static_cast<uint32_t>(v.size());
    return size;
}

uint32_t Device::CheckRoom(const std::vector<const Object*>& added, uint32_t replaced) const
{
    // The storage as it would be, measured as its backup image: every image
    // the device makes then fits the buffer a backup offers.
    Storage trial = m_store;
    uint32_t handle = trial.nextHandle;
    for (const Object* o : added) {
        // New objects take successive handles from nextHandle. When replaced is non-zero, each
        // object overwrites that handle instead, which fits the single object SetAttributeValue
        // passes.
        uint32_t h = replaced != 0 ? replaced : handle++;
        trial.objects[h] = *o;
        trial.objects[h].handle = h;
    }
    trial.nextHandle = handle;
    // The storage fits when its image plus the reserve stays within the backup limit. The trial
    // copy leaves m_store untouched either way.
    return ImageSize(trial) + kImageReserve <= kMaxBackupImage ? CKR_OK : CKR_DEVICE_MEMORY;
}

uint32_t Device::FreeMemory() const
{
    size_t used = ImageSize(m_store) + kImageReserve;
    // When usage meets or passes the limit, 0 is reported instead of letting the subtraction wrap.
    return used < kMaxBackupImage ? static_cast<uint32_t>(kMaxBackupImage - used) : 0;
}

uint32_t Device::CheckNewObject(const Object& o, const Session& s) const
{
    // The checks run in order: read-only session, then login, then room. Room is measured only for
    // token objects.
    if (o.Bool(CKA_TOKEN) && !s.rw)
        return CKR_SESSION_READ_ONLY;
    if (o.Bool(CKA_PRIVATE) && !UserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    return o.Bool(CKA_TOKEN) ? CheckRoom({&o}) : CKR_OK;
}

void Device::StoreNewObject(Object&& o, const Session& s, Rsp& r)
{
    uint32_t rv = CheckNewObject(o, s);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    r.set_handle(StoreObject(std::move(o), s));
}

uint32_t Device::StoreObject(Object&& o, const Session& s)
{
    // Token and session objects draw from one counter, so a handle names at most one object across
    // both maps.
    o.handle = NewHandle();
    uint32_t h = o.handle;
    if (o.Bool(CKA_TOKEN)) {
        o.ownerSession = 0;
        m_store.objects[h] = std::move(o);
        m_dirty = true;
    } else {
        o.ownerSession = s.handle;
        m_sessionObjects[h] = std::move(o);
        m_dirty = true;  // the handle counter moved
    }
    return h;
}

// Creates an object from a template alone. The class decides which attributes are required,
// device-set attributes are refused, and ApplyDefaults then completes the object as not generated.
void Device::CreateObject(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    Object o;
    uint32_t rv = ParseTemplate(q.object_template(), o.attrs);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    if (!o.Has(CKA_CLASS)) {
        r.set_rv(CKR_TEMPLATE_INCOMPLETE);
        return;
    }
    uint32_t cls = o.Ulong(CKA_CLASS);
    switch (cls) {
    case CKO_DATA: break;
    case CKO_CERTIFICATE:
        if (!o.Has(CKA_VALUE)) {
            r.set_rv(CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        if (!o.Has(CKA_KEY_TYPE)) {
            r.set_rv(CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        if ((rv = CompleteImportedKey(o)) != CKR_OK) {
            r.set_rv(rv);
            return;
        }
        break;
    case CKO_SECRET_KEY: {
        if (!o.Has(CKA_KEY_TYPE) || !o.Has(CKA_VALUE)) {
            r.set_rv(CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        // A secret key may not state its own length; ApplyDefaults derives CKA_VALUE_LEN from the
        // value.
        if (o.Has(CKA_VALUE_LEN)) {
            r.set_rv(CKR_TEMPLATE_INCONSISTENT);
            return;
        }
        if ((rv = CheckSecretLength(o.Ulong(CKA_KEY_TYPE), o.Get(CKA_VALUE)->size())) != CKR_OK) {
            r.set_rv(rv == CKR_KEY_SIZE_RANGE ? CKR_ATTRIBUTE_VALUE_INVALID : rv);
            return;
        }
        break;
    }
    default: r.set_rv(CKR_ATTRIBUTE_VALUE_INVALID); return;
    }
    // These attributes are set only by the device, so supplying any of them is reported as
    // read-only.
    for (uint32_t t : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM})
        if (o.Has(t)) {
            r.set_rv(CKR_ATTRIBUTE_READ_ONLY);
            return;
        }
    ApplyDefaults(o, false, 0);
    StoreNewObject(std::move(o), *s, r);
}

void Device::CopyObject(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    Object* src = FindObject(q.handle());
    if (!src) {
        r.set_rv(CKR_OBJECT_HANDLE_INVALID);
        return;
    }
    if (!src->Bool(CKA_COPYABLE, true)) {
        r.set_rv(CKR_ACTION_PROHIBITED);
        return;
    }
    std::map<uint32_t, Bytes> changes;
    uint32_t rv = ParseTemplate(q.object_template(), changes);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    uint32_t cls = src->Ulong(CKA_CLASS);
    Object o = *src;
    for (const auto& [t, v] : changes) {
        // A read-only attribute may appear only with exactly the bytes the source already has. For
        // example, restating CKA_CLASS with the same value passes.
        if (IsReadOnlyType(cls, t) && !(o.Has(t) && *o.Get(t) == v)) {
            r.set_rv(CKR_ATTRIBUTE_READ_ONLY);
            return;
        }
        // The new value's first byte is read as a boolean. TurnsBackOneWay looks at it only for
        // CKA_SENSITIVE, CKA_EXTRACTABLE and CKA_COPYABLE.
        bool nv = !v.empty() && v[0];
        if (TurnsBackOneWay(o, t, nv)) {
            r.set_rv(CKR_ATTRIBUTE_READ_ONLY);
            return;
        }
        o.attrs[t] = v;
    }
    // The copy goes through StoreNewObject, so a CKA_TOKEN in the template decides where it lands,
    // and the login and room checks apply to it.
    StoreNewObject(std::move(o), *s, r);
}

void Device::DestroyObject(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    Object* o = FindObject(q.handle());
    if (!o) {
        r.set_rv(CKR_OBJECT_HANDLE_INVALID);
        return;
    }
    if (o->Bool(CKA_TOKEN) && !s->rw) {
        r.set_rv(CKR_SESSION_READ_ONLY);
        return;
    }
    if (!o->Bool(CKA_DESTROYABLE, true)) {
        r.set_rv(CKR_ACTION_PROHIBITED);
        return;
    }
    // The handle is erased from both maps. Only removing a token object marks the store dirty.
    uint32_t h = q.handle();
    if (m_store.objects.erase(h))
        m_dirty = true;
    m_sessionObjects.erase(h);
}

void Device::GetObjectSize(const Req& q, Rsp& r)
{
    if (!FindSession(q, r))
        return;
    Object* o = FindObject(q.handle());
    if (!o) {
        r.set_rv(CKR_OBJECT_HANDLE_INVALID);
        return;
    }
    r.set_out_len(ObjectSize(*o));
}

void Device::GetAttributeValue(const Req& q, Rsp& r)
{
    if (!FindSession(q, r))
        return;
    Object* o = FindObject(q.handle());
    if (!o) {
        r.set_rv(CKR_OBJECT_HANDLE_INVALID);
        return;
    }
    uint32_t cls = o->Ulong(CKA_CLASS);
    // An object without CKA_EXTRACTABLE counts as extractable here, so only CKA_SENSITIVE true or
    // an explicit false hides its sensitive values.
    bool hidden = o->Bool(CKA_SENSITIVE) || !o->Bool(CKA_EXTRACTABLE, true);
    uint32_t rv = CKR_OK;
    int count = 0;
    for (const auto& want : q.object_template()) {
        // At most 40 requested attributes are answered; further ones get no entry in the response.
        if (++count > 40)
            break;
        uint32_t t = want.type();
        zerv::Attribute* a = r.add_attributes();
        a->set_type(t);
        const Bytes* v = o->Get(t);
        if (!v) {
            a->set_size(kUnavailable);
            // The first error found is kept as the result, and later attributes are still
            // answered.
            if (rv == CKR_OK)
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (hidden && IsSensitiveType(cls, t)) {
            a->set_size(kUnavailable);
            if (rv == CKR_OK)
                rv = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        if (IsUlongType(t)) {
            a->set_ulong_value(v->size() >= 4 ? ReadLE32(v->data()) : 0);
        } else if (IsBoolType(t)) {
            a->set_bool_value(!v->empty() && (*v)[0]);
        } else {
            a->set_size(static_cast<uint32_t>(v->size()));
            a->set_content(ToString(*v));
        }
    }
    // Everything must fit one message: drop the largest values until it does.
    while (r.ByteSizeLong() + 8 > kMaxDeviceMessage) {
        zerv::Attribute* largest = nullptr;
        for (auto& a : *r.mutable_attributes())
            if (a.has_content() && (!largest || a.content().size() > largest->content().size()))
                largest = &a;
        if (!largest)
            break;
        largest->clear_content();
        largest->set_size(kUnavailable);
        rv = CKR_DEVICE_MEMORY;
    }
    r.set_rv(rv);
}

void Device::SetAttributeValue(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    Object* o = FindObject(q.handle());
    if (!o) {
        r.set_rv(CKR_OBJECT_HANDLE_INVALID);
        return;
    }
    if (o->Bool(CKA_TOKEN) && !s->rw) {
        r.set_rv(CKR_SESSION_READ_ONLY);
        return;
    }
    if (!o->Bool(CKA_MODIFIABLE, true)) {
        r.set_rv(CKR_ACTION_PROHIBITED);
        return;
    }
    std::map<uint32_t, Bytes> changes;
    uint32_t rv = ParseTemplate(q.object_template(), changes);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    uint32_t cls = o->Ulong(CKA_CLASS);
    for (const auto& [t, v] : changes) {
        bool nv = !v.empty() && v[0];
        // Besides read-only types, the storage flags CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE are
        // fixed here. Any of these blocks only when the new bytes differ from the current ones.
        if (IsReadOnlyType(cls, t) || t == CKA_TOKEN || t == CKA_PRIVATE || t == CKA_MODIFIABLE ||
            TurnsBackOneWay(*o, t, nv)) {
            if (!(o->Has(t) && *o->Get(t) == v)) {
                r.set_rv(CKR_ATTRIBUTE_READ_ONLY);
                return;
            }
        }
        if (t == CKA_PRIVATE && nv && !UserLoggedIn()) {
            r.set_rv(CKR_USER_NOT_LOGGED_IN);
            return;
        }
    }
    // Changes go to a copy first, so a failed room check leaves the object untouched. The copy is
    // measured in place of the object's own handle.
    Object changed = *o;
    for (const auto& [t, v] : changes)
        changed.attrs[t] = v;
    if (changed.Bool(CKA_TOKEN) && (rv = CheckRoom({&changed}, q.handle())) != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    o->attrs = std::move(changed.attrs);
    if (o->Bool(CKA_TOKEN))
        m_dirty = true;
}

void Device::FindObjectsInit(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    // A session runs at most one search at a time.
    if (s->findActive) {
        r.set_rv(CKR_OPERATION_ACTIVE);
        return;
    }
    std::map<uint32_t, Bytes> tmpl;
    uint32_t rv = ParseTemplate(q.object_template(), tmpl);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    std::vector<uint32_t> found;
    // Matching compares exact bytes for every template attribute, so an empty template matches
    // every visible object.
    auto match = [&](const Object& o) {
        if (!Visible(o))
            return;
        for (const auto& [t, v] : tmpl) {
            const Bytes* have = o.Get(t);
            if (!have || *have != v)
                return;
        }
        found.push_back(o.handle);
    };
    for (const auto& [h, o] : m_store.objects)
        match(o);
    for (const auto& [h, o] : m_sessionObjects)
        match(o);
    // Results are returned in ascending handle order, whichever map they came from.
    std::sort(found.begin(), found.end());
    s->found = found;
    s->foundPos = 0;
    s->findActive = true;
}

void Device::FindObjects(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->findActive) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    // The capacity counts handles; it defaults to 500 and is capped at 500.
    size_t max = q.has_out_capacity() ? q.out_capacity() : 500;
    max = std::min<size_t>(max, 500);
    Bytes out;
    // A handle that has disappeared or become invisible since the search began is skipped without
    // taking a slot in the output.
    while (s->foundPos < s->found.size() && out.size() / 4 < max) {
        uint32_t h = s->found[s->foundPos++];
        if (FindObject(h))  // still there and visible
            AppendLE32(out, h);
    }
    r.set_data(ToString(out));
}

void Device::FindObjectsFinal(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->findActive) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    // Ending the search clears the stored results, so a new FindObjectsInit may start.
    s->findActive = false;
    s->found.clear();
    s->foundPos = 0;
}

}  // namespace emu
