// Key operations: generation of keys, key pairs and domain parameters,
// wrapping, unwrapping, derivation, and random numbers.
#include <algorithm>

#include "device.h"

namespace emu {

// Copies the request's mechanism into a MechInput. The type and raw parameter bytes are always
// copied; the OAEP fields are filled only when the request carries an OAEP block.
MechInput MechFrom(const zerv::Request& q)
{
    MechInput m;
    const zerv::Mechanism& mech = q.mechanism();
    m.type = mech.type();
    m.param = ToBytes(mech.param_bytes());
    if (mech.has_oaep()) {
        m.hasOaep = true;
        m.hashAlg = mech.oaep().hash_algorithm();
        m.mgf = mech.oaep().mgf();
        m.source = mech.oaep().source();
        m.sourceData = ToBytes(mech.oaep().source_bytes());
    }
    // An explicit ECDH block takes precedence. The raw-bytes fallback below applies only when that
    // block is absent, the mechanism is CKM_ECDH1_DERIVE, and the parameter bytes are non-empty.
    if (mech.has_ecdh()) {
        m.hasEcdh = true;
        m.kdf = mech.ecdh().kdf();
        m.sharedData = ToBytes(mech.ecdh().shared_bytes());
        m.publicData = ToBytes(mech.ecdh().public_bytes());
    } else if (m.type == CKM_ECDH1_DERIVE && !m.param.empty()) {
        // Raw CK_ECDH1_DERIVE_PARAMS cannot carry its pointers; take the bytes as
        // the other party's point with no KDF.
        m.hasEcdh = true;
        m.kdf = CKD_NULL;
        // The whole parameter buffer becomes the peer point, so on this path sharedData stays
        // empty.
        m.publicData = m.param;
    }
    return m;
}

// Shared opening step for operations that create a key object. It resolves the session, requires a
// mechanism, optionally resolves and checks the base key, then parses the request's object
// template into opening.object. When missingKey is CKR_OK, no key is looked up; otherwise
// missingKey is the error reported for an unresolved handle. Every failure sets r's rv and returns
// false, so callers only need to return.
bool Device::OpenKeyOperation(const Req& q, Rsp& r, KeyOpening& opening, uint32_t missingKey, uint32_t use)
{
    opening.session = FindSession(q, r);
    if (!opening.session)
        return false;
    if (!q.has_mechanism()) {
        r.set_rv(CKR_MECHANISM_INVALID);
        return false;
    }
    if (missingKey != CKR_OK) {
        opening.key = FindObject(q.handle());
        if (!opening.key) {
            r.set_rv(missingKey);
            return false;
        }
        // use names the boolean attribute the base key must carry. UnwrapKey passes CKA_UNWRAP and
        // DeriveKey passes CKA_DERIVE.
        if (!opening.key->Bool(use)) {
            r.set_rv(CKR_KEY_FUNCTION_NOT_PERMITTED);
            return false;
        }
    }
    // The template is parsed only after the key checks, so a bad handle or a forbidden use is
    // reported ahead of a malformed template.
    uint32_t rv = ParseTemplate(q.object_template(), opening.object.attrs);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return false;
    }
    return true;
}

// Creates either a random secret key or, for the DSA and DH parameter-generation mechanisms, a
// domain-parameter object. The attributes come from the request template, and the device adds the
// class, type and value itself.
void Device::GenerateKey(const Req& q, Rsp& r)
{
    KeyOpening opening;
    if (!OpenKeyOperation(q, r, opening))
        return;
    Session* s = opening.session;
    Object& o = opening.object;
    uint32_t rv;
    uint32_t mech = q.mechanism().type();
    // Domain parameters take their own path and return early, so they never reach the secret-key
    // template checks or ApplyDefaults below.
    if (mech == CKM_DSA_PARAMETER_GEN || mech == CKM_DH_PKCS_PARAMETER_GEN) {
        uint32_t bits = 0;
        // At most 8 bytes of CKA_PRIME_BITS are read as a little-endian word, so a longer value
        // cannot be read past its end.
        if (const Bytes* b = o.Get(CKA_PRIME_BITS))
            bits = static_cast<uint32_t>(ReadLEWord(b->data(), std::min<size_t>(b->size(), 8)));
        // An absent attribute leaves bits at 0 and reports an incomplete template. A present value
        // outside 1024..2048, such as 512 or 3072, reports an invalid value.
        if (bits < 1024 || bits > 2048) {
            r.set_rv(bits ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        // The class and key type are set before generation and overwrite anything the template
        // said for them.
        o.SetUlong(CKA_CLASS, CKO_DOMAIN_PARAMETERS);
        o.SetUlong(CKA_KEY_TYPE, mech == CKM_DSA_PARAMETER_GEN ? CKK_DSA : CKK_DH);
        rv = mech == CKM_DSA_PARAMETER_GEN ? GenerateDsaParameters(bits, o) : GenerateDhParameters(bits, o);
        if (rv != CKR_OK) {
            r.set_rv(rv);
            return;
        }
        // Defaults are applied here by hand rather than through ApplyDefaults, so parameter
        // objects get none of the key attributes. CKA_LOCAL is set true because the device
        // produced the values.
        o.DefaultBool(CKA_TOKEN, false);
        o.DefaultBool(CKA_PRIVATE, false);
        o.DefaultBool(CKA_MODIFIABLE, true);
        o.DefaultBool(CKA_COPYABLE, true);
        o.DefaultBool(CKA_DESTROYABLE, true);
        o.Default(CKA_LABEL, {});
        o.SetBool(CKA_LOCAL, true);
        if ((rv = CheckNewObject(o, *s)) != CKR_OK) {
            r.set_rv(rv);
            return;
        }
        r.set_handle(StoreObject(std::move(o), *s));
        return;
    }
    uint32_t kt;
    size_t len;
    // The DES variants have a fixed length given by the mechanism. AES and generic secrets read
    // CKA_VALUE_LEN, which is checked for presence just below.
    switch (mech) {
    case CKM_AES_KEY_GEN:
        kt = CKK_AES;
        len = o.Ulong(CKA_VALUE_LEN);
        break;
    case CKM_DES_KEY_GEN:
        kt = CKK_DES;
        len = 8;
        break;
    case CKM_DES2_KEY_GEN:
        kt = CKK_DES2;
        len = 16;
        break;
    case CKM_DES3_KEY_GEN:
        kt = CKK_DES3;
        len = 24;
        break;
    case CKM_GENERIC_SECRET_KEY_GEN:
        kt = CKK_GENERIC_SECRET;
        len = o.Ulong(CKA_VALUE_LEN);
        break;
    default: r.set_rv(CKR_MECHANISM_INVALID); return;
    }
    // The template may restate the class and key type but not contradict them. A generic-secret
    // mechanism accepts any CKA_KEY_TYPE, and a CKA_VALUE supplied by the template is always
    // refused because the value is generated.
    if ((o.Has(CKA_CLASS) && o.Ulong(CKA_CLASS) != CKO_SECRET_KEY) ||
        (o.Has(CKA_KEY_TYPE) && o.Ulong(CKA_KEY_TYPE) != kt && kt != CKK_GENERIC_SECRET) || o.Has(CKA_VALUE)) {
        r.set_rv(CKR_TEMPLATE_INCONSISTENT);
        return;
    }
    // len was read from CKA_VALUE_LEN above even when the attribute is absent, so presence is
    // checked separately here.
    if ((kt == CKK_AES || kt == CKK_GENERIC_SECRET) && !o.Has(CKA_VALUE_LEN)) {
        r.set_rv(CKR_TEMPLATE_INCOMPLETE);
        return;
    }
    // With the generic mechanism, the template's key type is adopted. For example, CKK_AES with
    // CKA_VALUE_LEN 16 yields a 16-byte AES key, and the length check then uses AES rules.
    if (kt == CKK_GENERIC_SECRET && o.Has(CKA_KEY_TYPE))
        kt = o.Ulong(CKA_KEY_TYPE);
    if ((rv = CheckSecretLength(kt, len)) != CKR_OK) {
        // A size-range error is reported as an invalid attribute value because the length came
        // from the template.
        r.set_rv(rv == CKR_KEY_SIZE_RANGE ? CKR_ATTRIBUTE_VALUE_INVALID : rv);
        return;
    }
    Bytes value;
    RandomBytes(len, value);
    // Parity is fixed after the random bytes are drawn, so stored DES keys always carry correct
    // parity bits.
    if (kt == CKK_DES || kt == CKK_DES2 || kt == CKK_DES3)
        FixDesParity(value);
    o.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
    o.SetUlong(CKA_KEY_TYPE, kt);
    o.Set(CKA_VALUE, value);
    // generated=true marks the key CKA_LOCAL and records mech as its CKA_KEY_GEN_MECHANISM.
    ApplyDefaults(o, true, mech);
    StoreNewObject(std::move(o), *s, r);
}

// Generates a key pair. The request's object template becomes the public half and the private
// template the private half. The mechanism's generator fills both objects, and they are stored
// only after both pass the class, session, login and room checks.
void Device::GenerateKeyPair(const Req& q, Rsp& r)
{
    KeyOpening opening;
    if (!OpenKeyOperation(q, r, opening))
        return;
    Session* s = opening.session;
    Object& pub = opening.object;
    Object priv;
    uint32_t rv = ParseTemplate(q.private_template(), priv.attrs);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    uint32_t mech = q.mechanism().type();
    uint32_t kt;
    switch (mech) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: {
        kt = CKK_RSA;
        if (!pub.Has(CKA_MODULUS_BITS)) {
            r.set_rv(CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        uint32_t bits = pub.Ulong(CKA_MODULUS_BITS);
        // The modulus must be 1024 to 4096 bits, except for one product identity, where the upper
        // limit is 2048.
        uint32_t maxBits = m_id.product == "Tolvik" ? 2048 : 4096;
        if (bits < 1024 || bits > maxBits) {
            r.set_rv(CKR_KEY_SIZE_RANGE);
            return;
        }
        rv = GenerateRsa(bits, pub.GetOr(CKA_PUBLIC_EXPONENT), pub, priv);
        break;
    }
    case CKM_EC_KEY_PAIR_GEN: {
        kt = CKK_EC;
        // EC parameters may come from either template; the public template is preferred.
        const Bytes* params = pub.Get(CKA_EC_PARAMS);
        if (!params)
            params = priv.Get(CKA_EC_PARAMS);
        if (!params) {
            r.set_rv(CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        // The parameters are copied before GenerateEc writes into pub and priv, one of which holds
        // the original bytes.
        Bytes p = *params;
        rv = GenerateEc(p, pub, priv);
        break;
    }
    case CKM_DSA_KEY_PAIR_GEN:
        kt = CKK_DSA;
        rv = GenerateDsa(pub.GetOr(CKA_PRIME), pub.GetOr(CKA_SUBPRIME), pub.GetOr(CKA_BASE), pub, priv);
        break;
    case CKM_DH_PKCS_KEY_PAIR_GEN: {
        kt = CKK_DH;
        uint32_t valueBits = 0;
        // CKA_VALUE_BITS is read from the private template in the same way as CKA_PRIME_BITS, and
        // stays 0 when absent.
        if (const Bytes* b = priv.Get(CKA_VALUE_BITS))
            valueBits = static_cast<uint32_t>(ReadLEWord(b->data(), std::min<size_t>(b->size(), 8)));
        rv = GenerateDh(pub.GetOr(CKA_PRIME), pub.GetOr(CKA_BASE), valueBits, pub, priv);
        break;
    }
    default: r.set_rv(CKR_MECHANISM_INVALID); return;
    }
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    // Classes are checked only after generation, so a contradicting class is reported once the
    // generator has already run.
    if ((pub.Has(CKA_CLASS) && pub.Ulong(CKA_CLASS) != CKO_PUBLIC_KEY) ||
        (priv.Has(CKA_CLASS) && priv.Ulong(CKA_CLASS) != CKO_PRIVATE_KEY)) {
        r.set_rv(CKR_TEMPLATE_INCONSISTENT);
        return;
    }
    pub.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.SetUlong(CKA_KEY_TYPE, kt);
    priv.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    priv.SetUlong(CKA_KEY_TYPE, kt);
    // The private half keeps no CKA_MODULUS_BITS, even if its template supplied one.
    if (kt == CKK_RSA)
        priv.attrs.erase(CKA_MODULUS_BITS);
    ApplyDefaults(pub, true, mech);
    ApplyDefaults(priv, true, mech);
    if ((rv = CheckNewObject(pub, *s)) != CKR_OK || (rv = CheckNewObject(priv, *s)) != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    // Each half may fit alone while the pair does not.
    std::vector<const Object*> pair;
    // Only token halves consume storage. If just one half is a token object, CheckNewObject has
    // already measured it alone, so the joint check runs only when both are.
    for (const Object* half : {&pub, &priv})
        if (half->Bool(CKA_TOKEN))
            pair.push_back(half);
    if (pair.size() == 2 && (rv = CheckRoom(pair)) != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    // The public key's handle goes in handle and the private key's in handle2.
    r.set_handle(StoreObject(std::move(pub), *s));
    r.set_handle2(StoreObject(std::move(priv), *s));
}

// Wraps a key under another key. A secret key is wrapped as its CKA_VALUE bytes and a private key
// as its PKCS#8 encoding; public keys and other classes are refused. The wrapping handle is
// resolved before the target handle, so when both are bad the wrapping error is reported.
void Device::WrapKey(const Req& q, Rsp& r)
{
    if (!FindSession(q, r))
        return;
    if (!q.has_mechanism()) {
        r.set_rv(CKR_MECHANISM_INVALID);
        return;
    }
    Object* wrapping = FindObject(q.handle2());
    if (!wrapping) {
        r.set_rv(CKR_WRAPPING_KEY_HANDLE_INVALID);
        return;
    }
    Object* key = FindObject(q.handle());
    if (!key) {
        r.set_rv(CKR_KEY_HANDLE_INVALID);
        return;
    }
    if (!wrapping->Bool(CKA_WRAP)) {
        r.set_rv(CKR_KEY_FUNCTION_NOT_PERMITTED);
        return;
    }
    // Here a key without CKA_EXTRACTABLE counts as extractable, through the explicit default of
    // true.
    if (!key->Bool(CKA_EXTRACTABLE, true)) {
        r.set_rv(CKR_KEY_UNEXTRACTABLE);
        return;
    }
    if (key->Bool(CKA_WRAP_WITH_TRUSTED) && !wrapping->Bool(CKA_TRUSTED)) {
        r.set_rv(CKR_KEY_NOT_WRAPPABLE);
        return;
    }
    Bytes plain;
    uint32_t cls = key->Ulong(CKA_CLASS);
    uint32_t rv;
    if (cls == CKO_SECRET_KEY) {
        plain = key->GetOr(CKA_VALUE);
    } else if (cls == CKO_PRIVATE_KEY) {
        // Any PKCS#8 encoding failure is reported as CKR_KEY_NOT_WRAPPABLE rather than the
        // encoder's own code.
        if ((rv = PrivateKeyToPkcs8(*key, plain)) != CKR_OK) {
            r.set_rv(CKR_KEY_NOT_WRAPPABLE);
            return;
        }
    } else {
        r.set_rv(CKR_KEY_NOT_WRAPPABLE);
        return;
    }
    MechInput m = MechFrom(q);
    Bytes wrapped;
    if ((rv = WrapBytes(m, *wrapping, plain, wrapped)) != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    // Wrapping runs before this length query, so the reported length is the exact size of the
    // wrapped bytes. Any other capacity is handled by DeliverOutput.
    if (q.has_out_capacity() && q.out_capacity() == 0) {
        r.set_out_len(static_cast<uint32_t>(wrapped.size()));  // a capacity of 0 asks for the length
        return;
    }
    DeliverOutput(q, r, wrapped);
}

// Decrypts wrapped bytes with the unwrapping key and builds a new private or secret key from the
// result and the template.
void Device::UnwrapKey(const Req& q, Rsp& r)
{
    KeyOpening opening;
    if (!OpenKeyOperation(q, r, opening, CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKA_UNWRAP))
        return;
    Session* s = opening.session;
    Object* key = opening.key;
    Object& o = opening.object;
    uint32_t rv;
    MechInput m = MechFrom(q);
    Bytes plain;
    if ((rv = UnwrapBytes(m, *key, ToBytes(q.data()), plain)) != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    // A template without CKA_CLASS is treated as a secret key.
    uint32_t cls = o.Ulong(CKA_CLASS, CKO_SECRET_KEY);
    if (cls == CKO_PRIVATE_KEY) {
        Object material;
        if ((rv = PrivateKeyFromPkcs8(plain, material)) != CKR_OK) {
            r.set_rv(rv);
            return;
        }
        // The template's key type, if given, must match the decoded one. The decoded attributes
        // then overwrite template entries of the same type.
        if (o.Has(CKA_KEY_TYPE) && o.Ulong(CKA_KEY_TYPE) != material.Ulong(CKA_KEY_TYPE)) {
            r.set_rv(CKR_TEMPLATE_INCONSISTENT);
            return;
        }
        for (auto& [t, v] : material.attrs)
            o.attrs[t] = v;
    } else if (cls == CKO_SECRET_KEY) {
        if (!o.Has(CKA_KEY_TYPE)) {
            r.set_rv(CKR_TEMPLATE_INCOMPLETE);
            return;
        }
        // CKA_VALUE_LEN keeps the first len bytes of the plaintext. For example, 32 unwrapped
        // bytes with a length of 16 keep bytes 0..15. A length larger than the plaintext is
        // inconsistent.
        if (o.Has(CKA_VALUE_LEN)) {
            size_t len = o.Ulong(CKA_VALUE_LEN);
            if (len > plain.size()) {
                r.set_rv(CKR_TEMPLATE_INCONSISTENT);
                return;
            }
            plain.resize(len);
        }
        if ((rv = CheckSecretLength(o.Ulong(CKA_KEY_TYPE), plain.size())) != CKR_OK) {
            // A size-range error is reported against the wrapped data, since the length came from
            // the decrypted bytes.
            r.set_rv(rv == CKR_KEY_SIZE_RANGE ? CKR_WRAPPED_KEY_LEN_RANGE : rv);
            return;
        }
        o.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
        o.Set(CKA_VALUE, plain);
    } else {
        r.set_rv(CKR_TEMPLATE_INCONSISTENT);
        return;
    }
    // generated=false marks the key as not local with no generating mechanism.
    ApplyDefaults(o, false, 0);
    StoreNewObject(std::move(o), *s, r);
}

// Derives a secret key from a base key that allows CKA_DERIVE, using ECDH, DH, or encryption of
// parameter data under the base key.
void Device::DeriveKey(const Req& q, Rsp& r)
{
    KeyOpening opening;
    if (!OpenKeyOperation(q, r, opening, CKR_KEY_HANDLE_INVALID, CKA_DERIVE))
        return;
    Session* s = opening.session;
    Object* base = opening.key;
    Object& o = opening.object;
    uint32_t rv;
    // Only secret keys can be derived. A template without CKA_CLASS passes because the default
    // compared is CKO_SECRET_KEY.
    if (o.Ulong(CKA_CLASS, CKO_SECRET_KEY) != CKO_SECRET_KEY) {
        r.set_rv(CKR_TEMPLATE_INCONSISTENT);
        return;
    }
    // Without CKA_KEY_TYPE the result is a generic secret. A len of 0 means no length was
    // requested.
    uint32_t kt = o.Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    size_t len = o.Has(CKA_VALUE_LEN) ? o.Ulong(CKA_VALUE_LEN) : 0;
    // The DES types take their fixed length when none is given. Other types keep 0, and the
    // mechanism's whole output is used.
    if (!len) {
        if (kt == CKK_DES)
            len = 8;
        if (kt == CKK_DES2)
            len = 16;
        if (kt == CKK_DES3)
            len = 24;
    }
    if (kt == CKK_AES && !len) {
        r.set_rv(CKR_TEMPLATE_INCOMPLETE);
        return;
    }
    MechInput m = MechFrom(q);
    Bytes value;
    switch (m.type) {
    // EcdhDerive receives len and shapes its own output length.
    case CKM_ECDH1_DERIVE: rv = EcdhDerive(*base, m, len, value); break;
    case CKM_DH_PKCS_DERIVE:
        rv = DhDerive(*base, m.param, value);
        // The DH secret keeps its last len bytes. For example, a 128-byte secret with len 16 keeps
        // bytes 112..127.
        if (rv == CKR_OK && len) {
            if (len > value.size())
                rv = CKR_TEMPLATE_INCONSISTENT;
            else
                value.erase(value.begin(), value.end() - len);
        }
        break;
    case CKM_DES_ECB_ENCRYPT_DATA:
    case CKM_DES_CBC_ENCRYPT_DATA:
    case CKM_DES3_ECB_ENCRYPT_DATA:
    case CKM_DES3_CBC_ENCRYPT_DATA:
    case CKM_AES_ECB_ENCRYPT_DATA:
    case CKM_AES_CBC_ENCRYPT_DATA: {
        // The parameter bytes carry the data (CBC: the IV first).
        MechInput c;
        bool aes = m.type == CKM_AES_ECB_ENCRYPT_DATA || m.type == CKM_AES_CBC_ENCRYPT_DATA;
        bool cbc = m.type == CKM_DES_CBC_ENCRYPT_DATA || m.type == CKM_DES3_CBC_ENCRYPT_DATA ||
                   m.type == CKM_AES_CBC_ENCRYPT_DATA;
        bool single = m.type == CKM_DES_ECB_ENCRYPT_DATA || m.type == CKM_DES_CBC_ENCRYPT_DATA;
        // The IV length equals the cipher's block size: 16 bytes for AES and 8 for DES.
        size_t ivLen = aes ? 16 : 8;
        c.type = aes      ? (cbc ? CKM_AES_CBC : CKM_AES_ECB)
                 : single ? (cbc ? CKM_DES_CBC : CKM_DES_ECB)
                          : (cbc ? CKM_DES3_CBC : CKM_DES3_ECB);
        Bytes data = m.param;
        if (cbc) {
            if (data.size() < ivLen) {
                rv = CKR_MECHANISM_PARAM_INVALID;
                break;
            }
            // In CBC the first ivLen bytes become the IV and the rest is encrypted. For example,
            // 48 AES parameter bytes give a 16-byte IV and 32 bytes of data.
            c.param.assign(data.begin(), data.begin() + ivLen);
            data.erase(data.begin(), data.begin() + ivLen);
        }
        std::unique_ptr<CryptOp> op;
        if ((rv = MakeCryptOp(c, *base, Cipher::Encrypt, op)) != CKR_OK)
            break;
        Bytes a, b;
        // Any failure in Update or Final is reported as CKR_MECHANISM_PARAM_INVALID, replacing the
        // operation's own code.
        if ((rv = op->Update(data, a)) != CKR_OK || (rv = op->Final(b)) != CKR_OK) {
            rv = CKR_MECHANISM_PARAM_INVALID;
            break;
        }
        a.insert(a.end(), b.begin(), b.end());
        value = a;
        // Unlike the DH case, the encrypted output keeps its first len bytes.
        if (len) {
            if (len > value.size())
                rv = CKR_TEMPLATE_INCONSISTENT;
            else
                value.resize(len);
        }
        break;
    }
    default: rv = CKR_MECHANISM_INVALID;
    }
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    // Parity is fixed before the length check.
    if (kt == CKK_DES || kt == CKK_DES2 || kt == CKK_DES3)
        FixDesParity(value);
    // A size-range error is reported as CKR_TEMPLATE_INCONSISTENT, since the type and length came
    // from the template.
    if ((rv = CheckSecretLength(kt, value.size())) != CKR_OK) {
        r.set_rv(rv == CKR_KEY_SIZE_RANGE ? CKR_TEMPLATE_INCONSISTENT : rv);
        return;
    }
    o.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
    o.SetUlong(CKA_KEY_TYPE, kt);
    o.Set(CKA_VALUE, value);
    ApplyDefaults(o, false, 0);
    // ApplyDefaults(o, false, 0) leaves both flags false, so they are recomputed from the base
    // key. For example, the result is always-sensitive only if the base was always-sensitive and
    // the new key is sensitive.
    o.SetBool(CKA_ALWAYS_SENSITIVE, base->Bool(CKA_ALWAYS_SENSITIVE) && o.Bool(CKA_SENSITIVE));
    o.SetBool(CKA_NEVER_EXTRACTABLE, base->Bool(CKA_NEVER_EXTRACTABLE) && !o.Bool(CKA_EXTRACTABLE));
    StoreNewObject(std::move(o), *s, r);
}

// Only the session is checked; the seed bytes are accepted and not used.
void Device::SeedRandom(const Req& q, Rsp& r) { FindSession(q, r); }

void Device::GenerateRandom(const Req& q, Rsp& r)
{
    if (!FindSession(q, r))
        return;
    // out_capacity is the number of random bytes wanted. Zero yields empty data, and more than
    // 2000 is refused.
    uint32_t n = q.out_capacity();
    if (n > 2000) {
        r.set_rv(CKR_DATA_LEN_RANGE);
        return;
    }
    Bytes out;
    uint32_t rv = RandomBytes(n, out);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    r.set_data(ToString(out));
}

}  // namespace emu
