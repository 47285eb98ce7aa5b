// Keys brought onto the device from outside: an RSA private key (and its
// public half) from a key file, sized before anything is sent as the maker's
// provider will send it, and the secret of a one-time-code account.

#include "crypto_utils.h"

#include "codec.h"
#include "import_helpers.h"
#include "key_file_reader.h"
#include "provider_loader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

CKeyToImport::CKeyToImport() = default;
CKeyToImport::~CKeyToImport() = default;

namespace {

// Key files are read whole into memory: their size is checked first. A PEM
// key of 16384 bits is far below this.
const long kMaxKeyFileSize = 64 * 1024;

// The two objects of an imported RSA key: the private key's 16 attributes
// and the public key's 8, pointing at the numbers, the label and the ID.
struct RsaKeyTemplates {
    RsaKeyTemplates(const RsaKeyNumbers& key, const std::string& label, const std::string& id)
    {
        auto number = [&key](CK_ATTRIBUTE_TYPE type, int i) {
            return Attribute(type, key.numbers[i].m_bytes.data(), key.numbers[i].m_bytes.size());
        };
        CK_ATTRIBUTE privateKey[] = {
            number(CKA_MODULUS, 0),
            number(CKA_PRIVATE_EXPONENT, 2),
            number(CKA_PRIME_1, 3),
            number(CKA_PRIME_2, 4),
            number(CKA_EXPONENT_1, 5),
            number(CKA_EXPONENT_2, 6),
            number(CKA_COEFFICIENT, 7),
            number(CKA_PUBLIC_EXPONENT, 1),
            Attribute(CKA_ID, id.data(), id.size()),
            Attribute(CKA_LABEL, label.data(), label.size()),
            Attribute(CKA_CLASS, &privateClass, sizeof privateClass),
            Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
            Attribute(CKA_PRIVATE, &yes, sizeof yes),
            Attribute(CKA_TOKEN, &yes, sizeof yes),
            Attribute(CKA_SENSITIVE, &yes, sizeof yes),
            Attribute(CKA_EXTRACTABLE, &no, sizeof no),
        };
        CK_ATTRIBUTE publicKey[] = {
            number(CKA_MODULUS, 0),
            number(CKA_PUBLIC_EXPONENT, 1),
            Attribute(CKA_ID, id.data(), id.size()),
            Attribute(CKA_LABEL, label.data(), label.size()),
            Attribute(CKA_CLASS, &publicClass, sizeof publicClass),
            Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
            Attribute(CKA_PRIVATE, &no, sizeof no),
            Attribute(CKA_TOKEN, &yes, sizeof yes),
        };
        std::copy(std::begin(privateKey), std::end(privateKey), privateTemplate);
        std::copy(std::begin(publicKey), std::end(publicKey), publicTemplate);
    }
    RsaKeyTemplates(const RsaKeyTemplates&) = delete;
    RsaKeyTemplates& operator=(const RsaKeyTemplates&) = delete;

    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE privateTemplate[16];
    CK_ATTRIBUTE publicTemplate[8];
};

// The bytes of the device request that creates an object of this template,
// as the maker's provider encodes it (with the longest session handle).
size_t CreateObjectRequestSize(CK_ATTRIBUTE* templ, CK_ULONG count)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_CREATE_OBJECT;
    request.has_session = true;
    request.session = 0xFFFFFFFF;
    AttributeArray attributes{templ, count};
    BindTemplate(request.object_template, &attributes);
    size_t size = 0;
    return pb_get_encoded_size(&size, zerv_Request_fields, &request) ? size : SIZE_MAX;
}

// The number of bits of an unsigned big-endian number of minimal length.
unsigned BitLength(const std::vector<unsigned char>& number)
{
    if (number.empty())
        return 0;
    unsigned bits = static_cast<unsigned>(number.size() - 1) * 8;
    for (unsigned top = number[0]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

// Whether both objects of the key fit in one device message each.
bool FitsOneDeviceMessage(const RsaKeyNumbers& key, const std::string& label, const std::string& id)
{
    RsaKeyTemplates templates(key, label, id);
    return CreateObjectRequestSize(templates.privateTemplate, 16) <= kMaxDeviceMessage &&
           CreateObjectRequestSize(templates.publicTemplate, 8) <= kMaxDeviceMessage;
}

// The largest RSA modulus, in bits and a multiple of 16, whose key with this
// public exponent, label and ID fits in one device message: the private
// exponent as long as the modulus, the primes and CRT numbers half as long.
unsigned LargestImportableBits(const RsaKeyNumbers& key, const std::string& label, const std::string& id)
{
    unsigned largest = 0;
    for (unsigned bits = 512; bits <= 16384; bits += 16) {
        RsaKeyNumbers model;
        const size_t lengths[8] = {
            bits / 8, key.numbers[1].m_bytes.size(), bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16};
        for (int i = 0; i < 8; ++i)
            model.numbers[i].m_bytes.assign(lengths[i], 0xFF);
        if (!FitsOneDeviceMessage(model, label, id))
            break;
        largest = bits;
    }
    return largest;
}

// With the maker's provider every object is sent in one device message: a
// key whose objects do not fit is refused before anything is sent. Another
// maker's provider sets its own limits.
CK_RV CheckKeyFitsDevice(ostra::ILogTarget* log, const RsaKeyNumbers& key, const std::string& label,
                         const std::string& id, std::string& errorText)
{
    if (vendorFunctions.count == 0 || FitsOneDeviceMessage(key, label, id))
        return CKR_OK;
    unsigned bits = BitLength(key.numbers[0].m_bytes);
    unsigned largest = LargestImportableBits(key, label, id);
    errorText = "The key is too large for the device: it imports RSA keys of up to " + std::to_string(largest) +
                " bits, and this key has " + std::to_string(bits) + " bits.";
    if (log)
        log->log(ostra::LOG_WARN, errorText);
    return CKR_DATA_LEN_RANGE;
}

// The private key object, then its public key object, in the caller's
// logged-in read-write session. A failing public key leaves the private one.
CK_RV CreateRsaKeyObjects(ostra::ILogTarget* log, CK_SESSION_HANDLE session, const std::string& label,
                          const std::string& id, RsaKeyNumbers& key, std::string& errorText)
{
    CK_RV rv = CheckKeyFitsDevice(log, key, label, id, errorText);
    if (rv != CKR_OK)
        return rv;
    RsaKeyTemplates templates(key, label, id);
    CK_OBJECT_HANDLE handle = 0;
    rv = pFunctionList->C_CreateObject(session, templates.privateTemplate, 16, &handle);
    if (rv != CKR_OK) {
        errorText = "Failed to create private key.";
        if (log)
            log->logf(ostra::LOG_WARN, "C_CreateObject failed %lx", rv);
        return rv;
    }
    rv = pFunctionList->C_CreateObject(session, templates.publicTemplate, 8, &handle);
    if (rv != CKR_OK) {
        errorText = "Failed to create public key.";
        if (log)
            log->logf(ostra::LOG_WARN, "C_CreateObject failed %lx", rv);
    }
    return rv;
}

// The whole key file as text (wiped by the caller), its size bounded.
bool ReadKeyFile(ostra::ILogTarget* log, const std::string& path, std::string& text, std::string& errorText)
{
    SecretBytes file;
    if (!ReadBoundedFile(log, path, kMaxKeyFileSize, file.m_bytes, "Failed to read key from file.", errorText))
        return false;
    text.assign(file.m_bytes.begin(), file.m_bytes.end());
    return true;
}

}  // namespace

CK_RV CCryptoUtils::ImportPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& pin,
                                         CK_SLOT_ID slot, const std::string& label, const std::string& id,
                                         const std::string& path)
{
    if (m_log)
        m_log->logf(ostra::LOG_INFO, "Importing private key from %s to id %s", path.c_str(), id.c_str());
    std::string text;
    if (!ReadKeyFile(m_log, path, text, errorText))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = ImportPrivateKey(errorText, password, pin, slot, label, id, text);
    WipeText(text);
    return rv;
}

CK_RV CCryptoUtils::ReadPrivateKeyFile(std::string& errorText, const std::string& password, const std::string& label,
                                       const std::string& id, const std::string& path, CKeyToImport& key)
{
    if (m_log)
        m_log->logf(ostra::LOG_INFO, "Importing private key from %s to id %s", path.c_str(), id.c_str());
    key.m_numbers.reset();
    std::string text;
    if (!ReadKeyFile(m_log, path, text, errorText))
        return CKR_FUNCTION_FAILED;
    auto numbers = std::make_unique<RsaKeyNumbers>();
    CK_RV rv = ParseRsaKey(m_log, password, text, *numbers, errorText);
    WipeText(text);
    if (rv == CKR_OK)
        rv = CheckKeyFitsDevice(m_log, *numbers, label, id, errorText);
    if (rv != CKR_OK)
        return rv;
    key.m_numbers = std::move(numbers);
    key.m_label = label;
    key.m_id = id;
    return CKR_OK;
}

CK_RV CCryptoUtils::ImportKeyInSession(std::string& errorText, CK_SESSION_HANDLE session, CKeyToImport& key)
{
    if (!key.m_numbers) {
        errorText = "Failed to read key from file.";
        return CKR_FUNCTION_FAILED;
    }
    return CreateRsaKeyObjects(m_log, session, key.m_label, key.m_id, *key.m_numbers, errorText);
}

CK_RV CCryptoUtils::ImportPrivateKey(std::string& errorText, const std::string& password, const std::string& pin,
                                     CK_SLOT_ID slot, const std::string& label, const std::string& id,
                                     const std::string& keyText)
{
    RsaKeyNumbers key;
    CK_RV rv = ParseRsaKey(m_log, password, keyText, key, errorText);
    if (rv == CKR_OK)
        rv = CheckKeyFitsDevice(m_log, key, label, id, errorText);
    if (rv != CKR_OK)
        return rv;
    rv = pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        errorText = "Failed to initialize library.";
        if (m_log)
            m_log->logf(ostra::LOG_WARN, "Initialize failed %lx", rv);
        return rv;  // the numbers are wiped by their destructors
    }
    CFinalizeGuard finalize;
    CSessionGuard session;
    rv = OpenSessionAndLogin(session, errorText, slot, pin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (rv != CKR_OK)
        return rv;
    return CreateRsaKeyObjects(m_log, session.m_session, label, id, key, errorText);
}

CK_RV CCryptoUtils::ImportSecretKey(CK_SESSION_HANDLE session, const std::string& label, const std::string& id,
                                    const std::vector<unsigned char>& secret, CK_KEY_TYPE keyType, bool privateObject,
                                    CK_OBJECT_HANDLE& handle)
{
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, isPrivate = privateObject ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        Attribute(CKA_ID, id.data(), id.size()),
        Attribute(CKA_LABEL, label.data(), label.size()),
        Attribute(CKA_VALUE, secret.data(), secret.size()),
        Attribute(CKA_EXTRACTABLE, &no, sizeof no),
        Attribute(CKA_CLASS, &objectClass, sizeof objectClass),
        Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
        Attribute(CKA_TOKEN, &yes, sizeof yes),
        Attribute(CKA_PRIVATE, &isPrivate, sizeof isPrivate),
        Attribute(CKA_SENSITIVE, &yes, sizeof yes),
    };
    return pFunctionList->C_CreateObject(session, templ, sizeof templ / sizeof templ[0], &handle);
}
