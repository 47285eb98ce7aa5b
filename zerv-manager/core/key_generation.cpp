// RSA, EC and AES keys made inside the device with the program's templates.

#include "crypto_utils.h"

#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>

// Generates RSA, EC and AES keys inside the PKCS#11 device through pFunctionList, each from a
// fixed attribute template built from the label, the ID and the KeyOptions flags. Each public
// Generate method opens a logged-in read-write session through InUserSession and runs the matching
// InSession method inside it; code that already holds a session can call the InSession forms
// directly. A curve is chosen by a (family, bits) pair, and its mbed TLS group supplies the object
// identifier sent as CKA_EC_PARAMS. After an RSA pair is made, its public key is read back and
// returned as PEM text. Each family's index in kEcFamilies is the family number used in kCurves:
// 0, 1 or 2.
const char* const kEcFamilies[] = {"SEC1 FIPS 186 R1", "SEC1 Koblitz K1", "Brainpool R1"};
// Derived from the array's size, so it is 3 while three families are listed.
const size_t kEcFamilyCount = sizeof kEcFamilies / sizeof kEcFamilies[0];

namespace {

// Pairs the choice a user sees with the mbed TLS group that gives its object identifier.
struct EcCurve {
    EcCurveChoice choice;
    mbedtls_ecp_group_id group;
};

// The named curves whose keys mbed TLS can read and write. The Curve25519
// and Curve448 families have no object identifier of their own here and are
// not offered.
const EcCurve kCurves[] = {
    {{0, 192, "secp192r1"}, MBEDTLS_ECP_DP_SECP192R1},     {{0, 224, "secp224r1"}, MBEDTLS_ECP_DP_SECP224R1},
    {{0, 256, "secp256r1"}, MBEDTLS_ECP_DP_SECP256R1},     {{0, 384, "secp384r1"}, MBEDTLS_ECP_DP_SECP384R1},
    {{0, 521, "secp521r1"}, MBEDTLS_ECP_DP_SECP521R1},     {{1, 192, "secp192k1"}, MBEDTLS_ECP_DP_SECP192K1},
    {{1, 224, "secp224k1"}, MBEDTLS_ECP_DP_SECP224K1},     {{1, 256, "secp256k1"}, MBEDTLS_ECP_DP_SECP256K1},
    {{2, 256, "brainpoolP256r1"}, MBEDTLS_ECP_DP_BP256R1}, {{2, 384, "brainpoolP384r1"}, MBEDTLS_ECP_DP_BP384R1},
    {{2, 512, "brainpoolP512r1"}, MBEDTLS_ECP_DP_BP512R1},
};

// Big-endian bytes sent as CKA_PUBLIC_EXPONENT with every RSA pair generated here.
const CK_BYTE kRsaExponent[] = {0x01, 0x00, 0x01};

// Casts away const because CK_ATTRIBUTE takes a non-const pointer. The pointer stays valid only
// while text lives unchanged, so templates built from it are used within the same call.
CK_BYTE* Bytes(const std::string& text) { return reinterpret_cast<CK_BYTE*>(const_cast<char*>(text.data())); }

// CKA_EC_PARAMS of a curve: the DER of its object identifier as mbed TLS
// names it; empty for a (family, bits) that is not offered.
std::string EcParams(int family, int bits)
{
    // Linear search where the first entry matching both family and bits wins. An unknown pair,
    // such as family 1 with 384 bits, falls through to the empty result.
    for (const EcCurve& curve : kCurves) {
        if (curve.choice.family != family || curve.choice.bits != bits)
            continue;
        const char* oid = nullptr;
        size_t length = 0;
        // A one-byte DER length can only express 0 to 127, so a longer identifier is treated like
        // a curve that is not offered.
        if (mbedtls_oid_get_oid_by_ec_grp(curve.group, &oid, &length) != 0 || length > 127)
            return std::string();
        // Builds DER from tag 0x06 (OBJECT IDENTIFIER), the length byte, then the identifier
        // bytes. An identifier of 8 bytes gives 10 bytes in all.
        return std::string{0x06, static_cast<char>(length)} + std::string(oid, length);
    }
    return std::string();
}

// AES keys are 128 or 256 bits; any other size is refused before the device is asked.
bool AesSizeRefused(int bits, std::string& errorText)
{
    // For 128 bits the device is later asked for a CKA_VALUE_LEN of 16 bytes.
    if (bits == 128 || bits == 256)
        return false;
    errorText = "Failed to generate key - invalid key size.";
    return true;
}

}  // namespace

// Copies the choices of kCurves in the same order. A curve added to kCurves is offered only once
// it is also listed here.
const EcCurveChoice kEcCurves[] = {
    kCurves[0].choice, kCurves[1].choice, kCurves[2].choice, kCurves[3].choice, kCurves[4].choice,  kCurves[5].choice,
    kCurves[6].choice, kCurves[7].choice, kCurves[8].choice, kCurves[9].choice, kCurves[10].choice,
};
// Derived from the array's size: 11 with the entries above.
const size_t kEcCurveCount = sizeof kEcCurves / sizeof kEcCurves[0];

CK_RV CCryptoUtils::GenerateRSAKeyPairInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                                const std::string& label, const std::string& id, CK_ULONG modulusBits,
                                                const KeyOptions& options, std::string& publicKeyPem)
{
    // Set first so every early return carries a message. It is cleared only when the PEM is
    // written.
    errorText = "Failed to generate key pair.";
    publicKeyPem.clear();
    // The template stores the addresses of these locals, so they must outlive the
    // C_GenerateKeyPair call.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, token = options.token, priv = options.isPrivate,
             extract = options.extractable;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_LABEL, Bytes(label), label.size()},
        {CKA_ID, Bytes(id), id.size()},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &no, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_VERIFY, &yes, 1},
        {CKA_WRAP, &no, 1},
        {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
        {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(kRsaExponent), sizeof kRsaExponent},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_LABEL, Bytes(label), label.size()},
        {CKA_ID, Bytes(id), id.size()},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &priv, 1},
        {CKA_SENSITIVE, &yes, 1},
        {CKA_EXTRACTABLE, &extract, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_SIGN, &yes, 1},
        {CKA_UNWRAP, &no, 1},
    };
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    // The counts 9 and 9 must match the two template arrays above. Changing a template without
    // changing its count drops or overruns attributes.
    CK_RV rv = pFunctionList->C_GenerateKeyPair(session, &mechanism, publicTemplate, 9, privateTemplate, 9,
                                                &publicHandle, &privateHandle);
    if (rv != CKR_OK) {
        if (m_log)
            m_log->logf(ostra::LOG_INFO, "Failed to generate RSA key pair: %lx", rv);
        return rv;
    }
    // Reset here because the generated pair already exists. LoadRSAPublicKey may replace this
    // message with its own.
    errorText = "Failed to load public key.";
    mbedtls_pk_context publicKey;
    mbedtls_pk_init(&publicKey);
    rv = LoadRSAPublicKey(errorText, session, publicHandle, publicKey);
    if (rv == CKR_OK) {
        // A 4096-bit public key is well under a kilobyte of PEM.
        publicKeyPem.assign(4096, '\0');
        // On failure the generated objects stay on the device; only the PEM and the message report
        // it.
        if (mbedtls_pk_write_pubkey_pem(&publicKey, Bytes(publicKeyPem), publicKeyPem.size()) != 0) {
            publicKeyPem.clear();
            errorText = "Failed to convert public key to PEM.";
            rv = CKR_FUNCTION_FAILED;
        } else {
            // The PEM writer ends the text with a zero byte, so cutting at the first zero keeps
            // exactly the written PEM.
            publicKeyPem.resize(publicKeyPem.find('\0'));
            errorText.clear();
        }
    }
    // Freed on every path after mbedtls_pk_init, whether loading or writing failed or not.
    mbedtls_pk_free(&publicKey);
    return rv;
}

CK_RV CCryptoUtils::GenerateRSAKeyPair(std::string& errorText, CK_SLOT_ID slot, const std::string& pin,
                                       const std::string& label, const std::string& id, CK_ULONG modulusBits,
                                       bool isPrivate, bool extractable, std::string& publicKeyPem)
{
    errorText = "Failed to generate key pair";
    // Always creates token objects here, unlike GenerateECKeyPair, which takes token from its
    // caller.
    const KeyOptions options{true, isPrivate, extractable};
    return InUserSession(
        errorText, nullptr, slot, pin, CKF_SERIAL_SESSION | CKF_RW_SESSION, [&](CK_SESSION_HANDLE session) {
            return GenerateRSAKeyPairInSession(errorText, session, label, id, modulusBits, options, publicKeyPem);
        });
}

// errorText is left untouched, so a failure keeps whatever message the caller already set.
CK_RV CCryptoUtils::GenerateECKeyPairInSession(std::string& /*errorText*/, CK_SESSION_HANDLE session,
                                               const std::string& label, const std::string& id, int family, int bits,
                                               const KeyOptions& options, CK_OBJECT_HANDLE& publicKey,
                                               CK_OBJECT_HANDLE& privateKey)
{
    std::string params = EcParams(family, bits);
    // An unoffered curve is refused before the device is asked.
    if (params.empty())
        return CKR_GENERAL_ERROR;
    CK_KEY_TYPE keyType = CKK_EC;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL token = options.token, privPrivate = options.isPrivate, privExtract = options.extractable;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_EC_PARAMS, Bytes(params), params.size()},
        {CKA_LABEL, Bytes(label), label.size()},
        {CKA_ID, Bytes(id), id.size()},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_VERIFY, &yes, 1},
        {CKA_ENCRYPT, &no, 1},
        {CKA_WRAP, &no, 1},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &no, 1},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_LABEL, Bytes(label), label.size()},
        {CKA_ID, Bytes(id), id.size()},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_SIGN, &yes, 1},
        {CKA_DECRYPT, &no, 1},
        {CKA_UNWRAP, &no, 1},
        {CKA_SENSITIVE, &yes, 1},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &privPrivate, 1},
        {CKA_EXTRACTABLE, &privExtract, 1},
    };
    CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // Zeroed first so the caller sees 0 handles if generation fails.
    publicKey = privateKey = 0;
    // The counts 9 and 10 must match the public and private templates.
    return pFunctionList->C_GenerateKeyPair(session, &mechanism, publicTemplate, 9, privateTemplate, 10, &publicKey,
                                            &privateKey);
}

CK_RV CCryptoUtils::GenerateECKeyPair(std::string& errorText, CK_SLOT_ID slot, const std::string& pin,
                                      const std::string& label, const std::string& id, int family, int bits, bool token,
                                      bool isPrivate, bool extractable)
{
    const KeyOptions options{token, isPrivate, extractable};
    return InUserSession(errorText, nullptr, slot, pin, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                         [&](CK_SESSION_HANDLE session) {
                             CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
                             return GenerateECKeyPairInSession(errorText, session, label, id, family, bits, options,
                                                               publicKey, privateKey);
                         });
}

CK_RV CCryptoUtils::GenerateSymmetricKeyInSession(std::string& errorText, CK_SESSION_HANDLE session,
                                                  const std::string& label, const std::string& id, int bits,
                                                  const KeyOptions& options, CK_OBJECT_HANDLE& key)
{
    // Cleared before the size check so a refused size also leaves 0.
    key = 0;
    if (AesSizeRefused(bits, errorText))
        return CKR_ARGUMENTS_BAD;
    errorText = "Failed to generate key.";
    // For example, 256 bits gives 32 bytes. Only 128 and 256 reach this line.
    CK_ULONG valueLength = static_cast<CK_ULONG>(bits / 8);
    CK_BBOOL yes = CK_TRUE, token = options.token, priv = options.isPrivate, extract = options.extractable;
    CK_ATTRIBUTE templ[] = {
        {CKA_LABEL, Bytes(label), label.size()},
        {CKA_ID, Bytes(id), id.size()},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &priv, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_VALUE_LEN, &valueLength, sizeof valueLength},
        {CKA_EXTRACTABLE, &extract, 1},
    };
    CK_MECHANISM mechanism = {CKM_AES_KEY_GEN, nullptr, 0};
    // The count 8 must match templ.
    CK_RV rv = pFunctionList->C_GenerateKey(session, &mechanism, templ, 8, &key);
    if (rv == CKR_OK)
        errorText.clear();
    return rv;
}

CK_RV CCryptoUtils::GenerateSymmetricKey(std::string& errorText, CK_SLOT_ID slot, CK_OBJECT_HANDLE& key,
                                         const std::string& pin, const std::string& label, const std::string& id,
                                         int bits, bool isPrivate, bool extractable)
{
    key = 0;
    // Checked before InUserSession so a bad size opens no session; the InSession form checks again
    // for direct callers.
    if (AesSizeRefused(bits, errorText))
        return CKR_ARGUMENTS_BAD;
    errorText = "Failed to generate key.";
    // Symmetric keys made through this method are always token objects.
    const KeyOptions options{true, isPrivate, extractable};
    return InUserSession(errorText, nullptr, slot, pin, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                         [&](CK_SESSION_HANDLE session) {
                             return GenerateSymmetricKeyInSession(errorText, session, label, id, bits, options, key);
                         });
}
