// Searching the token's objects, reading and changing their attributes, and
// reading public keys from the device into mbed TLS keys.

#include "crypto_utils.h"

#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstring>

namespace {

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG attributes, CK_OBJECT_HANDLE* handles,
                  CK_ULONG& count)
{
    CK_ULONG capacity = count;
    count = 0;
    CK_RV rv = pFunctionList->C_FindObjectsInit(session, templ, attributes);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG found = 0;
    rv = pFunctionList->C_FindObjects(session, handles, capacity, &found);
    count = rv == CKR_OK ? std::min(found, capacity) : 0;
    pFunctionList->C_FindObjectsFinal(session);
    return rv;
}

bool PrintableAscii(const std::string& bytes)
{
    for (unsigned char c : bytes)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::string LowerHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// A CK_ULONG attribute value: the platform's size, or the 4 bytes of the
// device's 32-bit layout; any other non-empty length is read from its first byte.
CK_ULONG ReadUlong(const std::vector<CK_BYTE>& value)
{
    if (value.size() == sizeof(CK_ULONG)) {
        CK_ULONG number;
        std::memcpy(&number, value.data(), sizeof number);
        return number;
    }
    if (value.size() == 4) {
        uint32_t number;
        std::memcpy(&number, value.data(), sizeof number);
        return number;
    }
    return value.empty() ? 0 : value[0];
}

// Two C_GetAttributeValue passes over templ: the lengths, bounded, then the
// values into buffers (each one byte longer than its value).
CK_RV ReadAttributes(ostra::ILogTarget* log, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                     CK_ULONG count, std::vector<std::vector<CK_BYTE>>& values)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        templ[i].pValue = nullptr;
        templ[i].ulValueLen = 0;
    }
    CK_RV rv = pFunctionList->C_GetAttributeValue(session, object, templ, count);
    if (rv != CKR_OK) {
        if (log)
            log->logf(ostra::LOG_WARN, "C_GetAttributeValue failed while determining size, 0x%lx", rv);
        return rv;
    }
    values.assign(count, std::vector<CK_BYTE>());
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || templ[i].ulValueLen > kMaxAttributeSize) {
            if (log)
                log->logf(ostra::LOG_WARN, "Attribute 0x%lx: length %lu refused", templ[i].type, templ[i].ulValueLen);
            return CKR_FUNCTION_FAILED;
        }
        if (templ[i].ulValueLen == 0)
            continue;
        values[i].assign(templ[i].ulValueLen + 1, 0);
        templ[i].pValue = values[i].data();
    }
    rv = pFunctionList->C_GetAttributeValue(session, object, templ, count);
    if (rv != CKR_OK) {
        if (log)
            log->logf(ostra::LOG_WARN, "C_GetAttributeValue failed while retrieving values, 0x%lx", rv);
        return rv;
    }
    for (CK_ULONG i = 0; i < count; ++i)
        values[i].resize(std::min<CK_ULONG>(templ[i].ulValueLen, values[i].size()));
    return CKR_OK;
}

// An object's raw ID, the ID for display and the label up to its first zero byte.
CK_RV ReadIdAndLabel(ostra::ILogTarget* log, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::string& id,
                     std::string& idText, std::string& label)
{
    id.clear();
    idText.clear();
    label.clear();
    CK_ATTRIBUTE templ[] = {{CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    std::vector<std::vector<CK_BYTE>> values;
    CK_RV rv = ReadAttributes(log, session, object, templ, 2, values);
    if (rv != CKR_OK)
        return rv;
    id.assign(values[0].begin(), values[0].end());
    idText = IdDisplayText(id);
    label.assign(values[1].begin(), values[1].end());
    label.resize(std::min(label.size(), label.find('\0')));
    return CKR_OK;
}

// The number of an unsigned big-endian value into an mbed TLS number.
bool ReadBigEndian(mbedtls_mpi& number, const std::vector<CK_BYTE>& bytes)
{
    return !bytes.empty() && mbedtls_mpi_read_binary(&number, bytes.data(), bytes.size()) == 0;
}

// The content of a DER OCTET STRING that fills value exactly.
bool OctetStringContent(const std::vector<CK_BYTE>& value, const CK_BYTE*& content, size_t& length)
{
    if (value.size() < 2 || value[0] != 0x04)
        return false;
    size_t at = 2;
    size_t declared = value[1];
    if (declared & 0x80) {
        size_t octets = declared & 0x7F;
        if (octets == 0 || octets > 2 || value.size() < 2 + octets)
            return false;
        declared = 0;
        for (size_t i = 0; i < octets; ++i)
            declared = (declared << 8) | value[2 + i];
        at += octets;
    }
    if (value.size() - at != declared)
        return false;
    content = value.data() + at;
    length = declared;
    return true;
}

}  // namespace

CK_RV CCryptoUtils::FindObjectsByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                       CK_OBJECT_HANDLE* handles, CK_ULONG& count)
{
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    return FindObjects(session, templ, 1, handles, count);
}

CK_RV CCryptoUtils::FindObjectsById(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* handles,
                                    CK_ULONG& count, const CK_BYTE* id, CK_ULONG idLength)
{
    CK_ATTRIBUTE templ[] = {{CKA_ID, const_cast<CK_BYTE*>(id), idLength},
                            {CKA_CLASS, &objectClass, sizeof objectClass}};
    return FindObjects(session, templ, 2, handles, count);
}

CK_RV CCryptoUtils::FindObjectsByLabel(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                       CK_OBJECT_HANDLE* handles, CK_ULONG& count, const std::string& label)
{
    CK_ATTRIBUTE templ[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_CLASS, &objectClass, sizeof objectClass}};
    return FindObjects(session, templ, 2, handles, count);
}

CK_RV CCryptoUtils::GetAttribute(std::string&, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>& value)
{
    CK_ATTRIBUTE templ[] = {{type, nullptr, 0}};
    std::vector<std::vector<CK_BYTE>> values;
    CK_RV rv = ReadAttributes(m_log, session, object, templ, 1, values);
    if (rv == CKR_OK && !values[0].empty())
        value = values[0];
    return rv;
}

CK_RV CCryptoUtils::GetIdAndLabel(std::string&, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::string& label,
                                  std::string& idText)
{
    std::string id;
    return ReadIdAndLabel(m_log, session, object, id, idText, label);
}

CK_RV GetKeyTypeName(CCryptoUtils& utils, std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::string& name)
{
    std::vector<CK_BYTE> value;
    CK_RV rv = utils.GetAttribute(errorText, session, object, CKA_KEY_TYPE, value);
    if (rv != CKR_OK)
        return rv;
    if (value.empty()) {
        errorText = "Key type value invalid.";
        return CKR_DATA_INVALID;
    }
    switch (ReadUlong(value)) {
    case CKK_RSA: name = "RSA"; break;
    case CKK_EC: name = "EC"; break;
    case CKK_GENERIC_SECRET: name = "Generic"; break;
    case CKK_DES3: name = "DES3"; break;
    case CKK_AES: name = "AES"; break;
    default: name = "Unknown"; break;
    }
    return CKR_OK;
}

CK_RV CCryptoUtils::SetObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_BYTE>& id)
{
    CK_ATTRIBUTE templ[] = {{CKA_ID, const_cast<CK_BYTE*>(id.data()), id.size()}};
    return pFunctionList->C_SetAttributeValue(session, object, templ, 1);
}

CK_RV CCryptoUtils::SetObjectLabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& label)
{
    CK_ATTRIBUTE templ[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    return pFunctionList->C_SetAttributeValue(session, object, templ, 1);
}

CK_RV CCryptoUtils::LoadRSAPublicKey(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     mbedtls_pk_context& pk)
{
    CK_ATTRIBUTE templ[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    std::vector<std::vector<CK_BYTE>> values;
    CK_RV rv = ReadAttributes(m_log, session, object, templ, 2, values);
    if (rv != CKR_OK)
        return rv;
    bool ok = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0;
    if (ok) {
        mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
        mbedtls_mpi n, e;
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        ok = ReadBigEndian(n, values[0]);
        if (ok && !ReadBigEndian(e, values[1]))
            ok = mbedtls_mpi_lset(&e, 65537) == 0;
        ok = ok && mbedtls_rsa_import(rsa, &n, nullptr, nullptr, nullptr, &e) == 0 && mbedtls_rsa_complete(rsa) == 0 &&
             mbedtls_rsa_check_pubkey(rsa) == 0;
        mbedtls_mpi_free(&n);
        mbedtls_mpi_free(&e);
    }
    if (!ok) {
        errorText = "Failed to load public key.";
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV CCryptoUtils::LoadECPublicKey(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    mbedtls_pk_context& pk)
{
    std::vector<CK_BYTE> params;
    CK_RV rv = GetAttribute(errorText, session, object, CKA_EC_PARAMS, params);
    if (rv != CKR_OK)
        return rv;
    // Only the named curves of the key generation: a Montgomery curve has
    // no standard encoding here, and mbed TLS cannot write such a key.
    mbedtls_ecp_group_id group = MBEDTLS_ECP_DP_NONE;
    if (params.size() >= 3 && params[0] == 0x06 && params[1] == params.size() - 2) {
        mbedtls_asn1_buf oid{MBEDTLS_ASN1_OID, params.size() - 2, params.data() + 2};
        if (mbedtls_oid_get_ec_grp(&oid, &group) != 0)
            group = MBEDTLS_ECP_DP_NONE;
    }
    if (group == MBEDTLS_ECP_DP_NONE || mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0)
        return CKR_FUNCTION_FAILED;
    mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk);
    if (mbedtls_ecp_group_load(&ec->grp, group) != 0)
        return CKR_FUNCTION_FAILED;
    std::vector<CK_BYTE> point;
    rv = GetAttribute(errorText, session, object, CKA_EC_POINT, point);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE* content = nullptr;
    size_t length = 0;
    if (!OctetStringContent(point, content, length) ||
        mbedtls_ecp_point_read_binary(&ec->grp, &ec->Q, content, length) != 0 ||
        mbedtls_ecp_check_pubkey(&ec->grp, &ec->Q) != 0)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

namespace {

// The bytes of "0x" and an even run of hexadecimal digits of either case
// (one byte or more); false for any other text.
bool HexForm(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() < 4 || text.size() % 2 != 0 || text.compare(0, 2, "0x") != 0)
        return false;
    for (size_t i = 2; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = text[j];
            if (c >= '0' && c <= '9')
                value = value * 16 + (c - '0');
            else if (c >= 'a' && c <= 'f')
                value = value * 16 + (c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value = value * 16 + (c - 'A' + 10);
            else
                return false;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// Whether the text is, inside any number of pairs of quotes, the hex form of
// bytes that are not all printable: the form of a shown ID that is not the
// text itself.
bool QuotedHexForm(const std::string& text, size_t& quotes, std::string& bytes)
{
    quotes = 0;
    while (2 * quotes + 2 <= text.size() && text[quotes] == '"' && text[text.size() - 1 - quotes] == '"')
        ++quotes;
    // Each pair stripped leaves a shorter candidate; the first that reads
    // decides.
    for (size_t k = 0; k <= quotes; ++k) {
        std::string core = text.substr(k, text.size() - 2 * k);
        if (HexForm(core, bytes) && !PrintableAscii(bytes)) {
            quotes = k;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string IdDisplayText(const std::string& id)
{
    if (!PrintableAscii(id))
        return "0x" + LowerHex(id);
    // A text that reads as other bytes ("0x01" is the byte 01) is shown in
    // quotes, so the two IDs never show alike.
    return IdFromShownText(id) == id ? id : "\"" + id + "\"";
}

std::string IdFromShownText(const std::string& typed)
{
    size_t quotes = 0;
    std::string bytes;
    if (!QuotedHexForm(typed, quotes, bytes))
        return typed;
    if (quotes == 0)
        return bytes;
    // One pair of quotes marks the text inside as itself.
    return typed.substr(1, typed.size() - 2);
}

std::string PercentEncode(const std::string& id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back('%');
            text.push_back(digits[c >> 4]);
            text.push_back(digits[c & 15]);
        }
    }
    return text;
}

namespace {

// An object a search found, with what the browser shows of it.
struct FoundObject {
    CK_OBJECT_HANDLE handle;
    TokenObject shown;
};

// The objects of these handles as the browser shows them; an object whose ID
// or label cannot be read is left out.
std::vector<FoundObject> ReadFoundObjects(CCryptoUtils& utils, ostra::ILogTarget* log, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS objectClass, const std::vector<CK_OBJECT_HANDLE>& handles)
{
    std::vector<FoundObject> found;
    for (CK_OBJECT_HANDLE handle : handles) {
        FoundObject object{handle, TokenObject()};
        object.shown.objectClass = objectClass;
        if (ReadIdAndLabel(log, session, handle, object.shown.id, object.shown.idText, object.shown.label) != CKR_OK)
            continue;
        if (objectClass != CKO_CERTIFICATE) {
            std::string ignored;
            if (GetKeyTypeName(utils, ignored, session, handle, object.shown.keyType) != CKR_OK)
                object.shown.keyType = "Unknown";
        }
        found.push_back(std::move(object));
    }
    return found;
}

// The objects of this class and raw ID (at most kMaxListedObjects).
CK_RV FindWithId(CCryptoUtils& utils, ostra::ILogTarget* log, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                 const std::string& id, std::vector<FoundObject>& found)
{
    std::vector<CK_OBJECT_HANDLE> handles(kMaxListedObjects);
    CK_ULONG count = handles.size();
    CK_RV rv = utils.FindObjectsById(session, objectClass, handles.data(), count,
                                     reinterpret_cast<const CK_BYTE*>(id.data()), id.size());
    if (rv != CKR_OK)
        return rv;
    handles.resize(count);
    found = ReadFoundObjects(utils, log, session, objectClass, handles);
    return CKR_OK;
}

// Whether the browser shows the two objects of one class alike: the same ID,
// label and key type.
bool ShowsAs(const TokenObject& object, const TokenObject& shown)
{
    return object.id == shown.id && object.label == shown.label && object.keyType == shown.keyType;
}

// What an ambiguous match had in common, for the refusal's text.
std::string MatchedFields(const TokenObject& shown)
{
    return shown.objectClass == CKO_CERTIFICATE ? "class, ID and label" : "class, key type, ID and label";
}

}  // namespace

namespace {

// The objects of this class (at most kMaxListedObjects) as the browser shows
// them, with their handles.
CK_RV FindWithClass(CCryptoUtils& utils, ostra::ILogTarget* log, std::string& errorText, CK_SESSION_HANDLE session,
                    CK_OBJECT_CLASS objectClass, std::vector<FoundObject>& found)
{
    std::vector<CK_OBJECT_HANDLE> handles(kMaxListedObjects);
    CK_ULONG count = handles.size();
    CK_RV rv = utils.FindObjectsByClass(session, objectClass, handles.data(), count);
    if (rv != CKR_OK) {
        errorText = "The device refused the search for its objects.";
        return rv;
    }
    handles.resize(count);
    found = ReadFoundObjects(utils, log, session, objectClass, handles);
    return CKR_OK;
}

}  // namespace

CK_RV CCryptoUtils::ListObjectsInSession(std::string& errorText, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                         std::vector<TokenObject>& objects)
{
    std::vector<FoundObject> found;
    CK_RV rv = FindWithClass(*this, m_log, errorText, session, objectClass, found);
    for (FoundObject& object : found)
        objects.push_back(std::move(object.shown));
    return rv;
}

CK_RV CCryptoUtils::ListCertificatesInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                              std::vector<TokenObject>& objects,
                                              std::vector<std::vector<CK_BYTE>>& values)
{
    std::vector<FoundObject> found;
    CK_RV rv = FindWithClass(*this, m_log, errorText, session, CKO_CERTIFICATE, found);
    for (FoundObject& object : found) {
        std::vector<CK_BYTE> value;
        std::string ignored;
        if (GetAttribute(ignored, session, object.handle, CKA_VALUE, value) != CKR_OK || value.empty())
            continue;
        objects.push_back(std::move(object.shown));
        values.push_back(std::move(value));
    }
    return rv;
}

CK_RV CCryptoUtils::ResolveTypedId(std::string& errorText, CK_SESSION_HANDLE session, const std::string& typedText,
                                   std::string& id, bool& refused)
{
    refused = false;
    const std::string typed = typedText;  // id may be typedText itself
    id = IdFromShownText(typed);
    // Only the bare hex form can name a text ID as well: a quoted one is
    // the text inside, any other text itself.
    if (id == typed || typed.front() == '"')
        return CKR_OK;
    bool textInUse = false, bytesInUse = false;
    for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY, CKO_CERTIFICATE}) {
        for (const std::string* candidate : {&typed, static_cast<const std::string*>(&id)}) {
            CK_OBJECT_HANDLE handle = 0;
            CK_ULONG count = 1;
            CK_RV rv = FindObjectsById(session, objectClass, &handle, count,
                                       reinterpret_cast<const CK_BYTE*>(candidate->data()), candidate->size());
            if (rv != CKR_OK) {
                errorText = "Failed to read the objects that have this ID.";
                return rv;
            }
            if (count != 0)
                (candidate == &typed ? textInUse : bytesInUse) = true;
        }
    }
    if (textInUse && bytesInUse) {
        errorText = "The ID " + typed + " names two IDs on this device: the bytes " + LowerHex(id) + " (shown as " +
                    IdDisplayText(id) + ") and the text " + IdDisplayText(typed) +
                    " - type the one meant as the object browser shows it, quotes included.";
        refused = true;
        return CKR_FUNCTION_FAILED;
    }
    // A text ID that is there is found as it was typed, as it always was.
    if (textInUse)
        id = typed;
    return CKR_OK;
}

CK_RV CCryptoUtils::ListObjectsWithId(std::string&, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                      const std::string& id, std::vector<TokenObject>& objects)
{
    std::vector<FoundObject> found;
    CK_RV rv = FindWithId(*this, m_log, session, objectClass, id, found);
    for (FoundObject& object : found)
        objects.push_back(std::move(object.shown));
    return rv;
}

CK_RV CCryptoUtils::FindObjectAsShown(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown,
                                      CK_OBJECT_HANDLE& object)
{
    std::vector<FoundObject> found;
    CK_RV rv = FindWithId(*this, m_log, session, shown.objectClass, shown.id, found);
    if (rv != CKR_OK) {
        errorText = "Failed to find object";
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> matches;
    for (const FoundObject& candidate : found)
        if (ShowsAs(candidate.shown, shown))
            matches.push_back(candidate.handle);
    if (matches.empty()) {
        errorText = "Failed to find object";
        return CKR_FUNCTION_FAILED;
    }
    if (matches.size() > 1) {
        errorText = "More than one object has this " + MatchedFields(shown) + " - nothing was changed.";
        return CKR_FUNCTION_FAILED;
    }
    object = matches[0];
    return CKR_OK;
}

namespace {

// Finds the object as the browser shows it; when it is to show as after
// afterwards, checks that no other object of its class already does; then
// changes it. A failing change leaves failedText.
CK_RV ActOnShownObject(CCryptoUtils& utils, ostra::ILogTarget* log, std::string& errorText, CK_SESSION_HANDLE session,
                       const TokenObject& shown, const TokenObject* after, const char* failedText,
                       const std::function<CK_RV(CK_OBJECT_HANDLE)>& change)
{
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = utils.FindObjectAsShown(errorText, session, shown, object);
    if (rv != CKR_OK)
        return rv;
    if (after != nullptr) {
        // Two objects that show alike could no longer be told apart. IDs
        // show alike only when they are the same bytes (a text that reads as
        // other bytes is shown in quotes).
        std::vector<FoundObject> found;
        rv = FindWithId(utils, log, session, shown.objectClass, after->id, found);
        if (rv != CKR_OK) {
            errorText = "Failed to find object";
            return rv;
        }
        for (const FoundObject& other : found) {
            if (other.handle != object && ShowsAs(other.shown, *after)) {
                errorText = "Another object already has this " + MatchedFields(shown) + " - nothing was changed.";
                return CKR_FUNCTION_FAILED;
            }
        }
    }
    rv = change(object);
    if (rv != CKR_OK)
        errorText = failedText;
    return rv;
}

}  // namespace

CK_RV CCryptoUtils::DeleteObjectInSession(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown)
{
    return ActOnShownObject(*this, m_log, errorText, session, shown, nullptr, "Failed to delete object",
                            [&](CK_OBJECT_HANDLE object) { return pFunctionList->C_DestroyObject(session, object); });
}

CK_RV CCryptoUtils::RenameObjectInSession(std::string& errorText, CK_SESSION_HANDLE session, const TokenObject& shown,
                                          const std::string& newLabel)
{
    TokenObject after = shown;
    after.label = newLabel;
    return ActOnShownObject(*this, m_log, errorText, session, shown, &after, "Failed to set label.",
                            [&](CK_OBJECT_HANDLE object) { return SetObjectLabel(session, object, newLabel); });
}

CK_RV CCryptoUtils::ReidentifyObjectInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                              const TokenObject& shown, const std::string& newId)
{
    TokenObject after = shown;
    after.id = newId;
    return ActOnShownObject(*this, m_log, errorText, session, shown, &after, "Failed to set ID.",
                            [&](CK_OBJECT_HANDLE object) {
                                return SetObjectId(session, object, std::vector<CK_BYTE>(newId.begin(), newId.end()));
                            });
}
