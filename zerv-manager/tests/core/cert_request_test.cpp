// Certificate requests signed by keys on the emulated device, read back with
// openssl and pkcs11-tool; the network daemon's software key and request, and
// the key file that must exist, owner-only, before a request may be sent.

#include "cert_request.h"
#include "device_files_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <mbedtls/pk.h>

#include <csignal>
#include <filesystem>

using namespace zerv_core_test;

namespace {

class CertRequest : public DeviceFiles {
protected:
    // A key pair made on the device by pkcs11-tool.
    static void MakeKeyPair(const std::string& keyType, const std::string& id)
    {
        Pkcs11Tool("--keypairgen --key-type " + keyType + " --id " + zerv_test::ToHex(id) + " --label csr-" + id +
                   UserLogin());
    }
    // The request's public key is the device key's: for RSA the key that
    // pkcs11-tool reads from the device, as openssl prints it; for EC (which
    // pkcs11-tool cannot hand to OpenSSL 3) the curve point the device lists
    // ends the request's SubjectPublicKeyInfo.
    static void ExpectDevicePublicKey(const std::string& request, const std::string& id, bool ec)
    {
        std::string requestKey = "openssl req -in " + request + " -noout -pubkey";
        if (!ec) {
            std::string der = Path("pub-" + id + ".der");
            Pkcs11Tool("--read-object --type pubkey --id " + zerv_test::ToHex(id) + " -o " + der);
            EXPECT_EQ(RunShell(requestKey).output, RunShell("openssl pkey -pubin -inform DER -in " + der).output);
            return;
        }
        std::string spki =
            RunShell(requestKey + " | openssl pkey -pubin -outform DER | od -An -v -tx1 | tr -d ' \\n'").output;
        std::string listing = Objects("pubkey", id);
        size_t at = listing.find("EC_POINT:   ");
        ASSERT_NE(at, std::string::npos) << listing;
        std::string point = listing.substr(at + 12, listing.find('\n', at) - at - 12);
        ASSERT_GT(point.size(), 4u);
        point = point.substr(4);  // the DER OCTET STRING's tag and length
        ASSERT_GT(spki.size(), point.size());
        EXPECT_EQ(spki.substr(spki.size() - point.size()), point);
    }
};

struct DeviceCsrCase {
    const char* name;
    const char* keyType;  // pkcs11-tool's --key-type
    const char* id;
    unsigned int usage;
    const char* subject;
    const char* subjectShown;  // openssl's RFC 2253 form
    const char* usageShown;    // nullptr: no key usage extension
    const char* signatureShown;
};

TEST_F(CertRequest, DeviceKeySignsRequestWithSubjectAndUsages)
{
    const DeviceCsrCase cases[] = {
        {"rsa, all usages", "rsa:2048", "rsa1",
         CCryptoUtils::kUsageDigitalSignature | CCryptoUtils::kUsageCertSigning | CCryptoUtils::kUsageNonRepudiation,
         "CN=Device RSA,O=Zerv Test,C=DE", "C=DE,O=Zerv Test,CN=Device RSA",
         "Digital Signature, Non Repudiation, Certificate Sign", "sha256WithRSAEncryption"},
        {"ec p-256, signatures", "EC:prime256v1", "ec1", CCryptoUtils::kUsageDigitalSignature,
         "CN=Device EC,OU=Lab,L=Bern,emailAddress=lab@example.org",
         "emailAddress=lab@example.org,L=Bern,OU=Lab,CN=Device EC", "Digital Signature", "ecdsa-with-SHA256"},
        {"ec p-384, no usage", "EC:secp384r1", "ec2", 0, "CN=No usage", "CN=No usage", nullptr, "ecdsa-with-SHA256"},
    };
    for (const DeviceCsrCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeKeyPair(c.keyType, c.id);
        CCryptoUtils utils;
        std::string error, csr;
        std::string id = c.id;
        ASSERT_EQ(utils.GenerateCsr(m_slot, c.subject, reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                                    kUserPin, error, csr, c.usage),
                  CKR_OK)
            << error;
        std::string file = Path(std::string("req-") + c.id + ".csr");
        WriteFile(file, csr);

        CommandResult verify = RunShell("openssl req -in " + file + " -noout -verify");
        EXPECT_EQ(verify.status, 0) << verify.output;
        EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
        CommandResult subject = RunShell("openssl req -in " + file + " -noout -subject -nameopt RFC2253");
        EXPECT_EQ(subject.output, std::string("subject=") + c.subjectShown + "\n");
        CommandResult text = RunShell("openssl req -in " + file + " -noout -text");
        EXPECT_NE(text.output.find(std::string("Signature Algorithm: ") + c.signatureShown), std::string::npos)
            << text.output;
        if (c.usageShown) {
            EXPECT_NE(text.output.find(std::string("X509v3 Key Usage: \n                    ") + c.usageShown + "\n"),
                      std::string::npos)
                << text.output;
        } else {
            EXPECT_EQ(text.output.find("Key Usage"), std::string::npos) << text.output;
        }
        ExpectDevicePublicKey(file, c.id, std::string(c.keyType).compare(0, 3, "EC:") == 0);
    }
}

struct CsrRefusalCase {
    const char* name;
    const char* id;
    std::string pin;
    CK_RV result;
    const char* error;
    const char* logged;  // the start of a line the log target gets; nullptr: none looked for
};

TEST_F(CertRequest, RefusedWithoutKeysOrLogin)
{
    MakeKeyPair("EC:prime256v1", "half");
    Pkcs11Tool("--delete-object --type pubkey --id " + zerv_test::ToHex("half") + UserLogin());
    // An RSA public key beside an EC private key: the device refuses RSA signing with it.
    MakeKeyPair("EC:prime256v1", "mixed");
    Pkcs11Tool("--delete-object --type pubkey --id " + zerv_test::ToHex("mixed") + UserLogin());
    MakeKeyPair("rsa:1024", "mixrsa");
    Pkcs11Tool("--set-id " + zerv_test::ToHex("mixed") + " --type pubkey --id " + zerv_test::ToHex("mixrsa") +
               UserLogin());
    // Two pairs under one ID, as a second key generation with an ID in use leaves them.
    MakeKeyPair("rsa:1024", "twice");
    MakeKeyPair("rsa:1024", "twice");
    // The private key of one pair beside the public key of another, for RSA
    // (the moduli differ) and EC (only the request's signature tells).
    for (const char* type : {"rsa:1024", "EC:prime256v1"}) {
        std::string id = type[0] == 'r' ? "swaprsa" : "swapec";
        MakeKeyPair(type, id);
        MakeKeyPair(type, id + "b");
        Pkcs11Tool("--delete-object --type pubkey --id " + zerv_test::ToHex(id) + UserLogin());
        Pkcs11Tool("--set-id " + zerv_test::ToHex(id) + " --type pubkey --id " + zerv_test::ToHex(id + "b") +
                   UserLogin());
    }
    const CsrRefusalCase cases[] = {
        {"two key pairs with the id", "twice", kUserPin, CKR_FUNCTION_FAILED,
         "More than one private key has the ID twice: give each key pair an ID of its own.", nullptr},
        {"rsa public key of another pair", "swaprsa", kUserPin, CKR_FUNCTION_FAILED,
         "The public key with the ID swaprsa is not the one of its private key.", nullptr},
        {"ec public key of another pair", "swapec", kUserPin, CKR_FUNCTION_FAILED,
         "The public key with the ID swapec is not the one of its private key.", "40 The request does not verify: "},
        {"no key with the id", "none", kUserPin, CKR_FUNCTION_FAILED, "No private key found with the supplied ID.",
         nullptr},
        {"private key alone", "half", kUserPin, CKR_FUNCTION_FAILED, "No public key found with the supplied ID.",
         nullptr},
        {"wrong user password", "half", "999999", CKR_PIN_INCORRECT, "Zerv Login failed.", "40 Login failed: 0xa0"},
        {"device refuses to sign", "mixed", kUserPin, CKR_FUNCTION_FAILED, "Failed to sign the CSR.",
         "40 Signing failed: "},
    };
    for (const CsrRefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        CCryptoUtils utils(&log);
        std::string error, csr = "stale";
        std::string id = c.id;
        EXPECT_EQ(utils.GenerateCsr(m_slot, "CN=x", reinterpret_cast<const unsigned char*>(id.data()), id.size(), c.pin,
                                    error, csr, CCryptoUtils::kUsageDigitalSignature),
                  c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(csr, "");
        if (c.logged) {
            EXPECT_NE(("\n" + log.lines).find(std::string("\n") + c.logged), std::string::npos) << log.lines;
        }
    }
}

// The first object of a class with this ID, in the caller's session.
CK_OBJECT_HANDLE FindById(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string& id)
{
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    EXPECT_EQ(pFunctionList->C_FindObjectsInit(session, templ, 2), CKR_OK);
    EXPECT_EQ(pFunctionList->C_FindObjects(session, &handle, 1, &count), CKR_OK);
    EXPECT_EQ(pFunctionList->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(count, 1u) << id;
    return handle;
}

// The device context of a request travels beside the key: the key context
// handed in keeps the library's own type description and its private
// numbers stay unset, whether the device signs or refuses, so the library
// frees it as its own.
TEST_F(CertRequest, SignerLeavesTheKeyContextAsItWas)
{
    const struct {
        const char* keyType;
        const char* id;
    } cases[] = {{"rsa:1024", "ctxrsa"}, {"EC:prime256v1", "ctxec"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        MakeKeyPair(c.keyType, c.id);
        ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
        CFinalizeGuard finalize;
        CSessionGuard session;
        CCryptoUtils utils;
        std::string error;
        ASSERT_EQ(utils.OpenSessionAndLogin(session, error, m_slot, kUserPin, CKU_USER, CKF_SERIAL_SESSION), CKR_OK);
        CK_OBJECT_HANDLE privateKey = FindById(session.m_session, CKO_PRIVATE_KEY, c.id);
        CK_OBJECT_HANDLE publicKey = FindById(session.m_session, CKO_PUBLIC_KEY, c.id);
        // The key as the device describes it (SubjectPublicKeyInfo).
        std::vector<unsigned char> spki(1024);
        CK_ATTRIBUTE info = {CKA_PUBLIC_KEY_INFO, spki.data(), spki.size()};
        ASSERT_EQ(pFunctionList->C_GetAttributeValue(session.m_session, publicKey, &info, 1), CKR_OK);
        mbedtls_pk_context key;
        mbedtls_pk_init(&key);
        ASSERT_EQ(mbedtls_pk_parse_public_key(&key, spki.data(), info.ulValueLen), 0);
        const mbedtls_pk_info_t* libraryInfo = key.pk_info;
        auto privateNumberUnset = [&key] {
            return mbedtls_pk_get_type(&key) == MBEDTLS_PK_RSA ? mbedtls_mpi_cmp_int(&mbedtls_pk_rsa(key)->D, 0) == 0
                                                               : mbedtls_mpi_cmp_int(&mbedtls_pk_ec(key)->d, 0) == 0;
        };
        // The public key's handle cannot sign: the device refuses.
        const CK_OBJECT_HANDLE signers[] = {privateKey, publicKey, privateKey};
        for (CK_OBJECT_HANDLE signer : signers) {
            std::string csr;
            int rc = utils.SignCsrWithDeviceKey(session.m_session, key, signer, "CN=context", csr, 0);
            EXPECT_EQ(rc == 0, signer == privateKey) << rc;
            EXPECT_EQ(csr.empty(), signer != privateKey);
            EXPECT_EQ(key.pk_info, libraryInfo);
            EXPECT_TRUE(privateNumberUnset());
        }
        mbedtls_pk_free(&key);
    }
}

TEST_F(CertRequest, DaemonKeySavedOwnerOnlyAndMatchesRequest)
{
    CCryptoUtils utils;
    std::string csr, key;
    ASSERT_TRUE(utils.GenerateKeyAndCsr("CN=daemon.zerv.test,O=Zerv Test", csr, key));
    ASSERT_NE(key.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    // An existing file readable by others is replaced by an owner-only one.
    std::string path = Path("daemon-key.pem");
    WriteFile(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::string error;
    ASSERT_EQ(utils.SavePrivateKeyPem(error, path, key, csr), CKR_OK) << error;
    EXPECT_EQ(key, "");  // the key's text does not stay in memory
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    std::string request = Path("daemon.csr");
    WriteFile(request, csr);
    CommandResult verify = RunShell("openssl req -in " + request + " -noout -verify -subject -nameopt RFC2253");
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find("subject=O=Zerv Test,CN=daemon.zerv.test"), std::string::npos) << verify.output;
    EXPECT_EQ(RunShell("openssl req -in " + request + " -noout -pubkey").output,
              RunShell("openssl pkey -in " + path + " -pubout").output);
    CommandResult modulus = RunShell("openssl rsa -in " + path + " -noout -text");
    EXPECT_NE(modulus.output.find("Private-Key: (2048 bit"), std::string::npos);
    EXPECT_NE(modulus.output.find("publicExponent: 65537"), std::string::npos);
}

struct SubjectValueCase {
    const char* name;
    const char* attribute;
    std::string value;
    const char* error;  // nullptr: accepted
    std::string shown;  // the request's subject as openssl prints it (RFC 2253)
};

TEST_F(CertRequest, SubjectValuesEncodedOrRefused)
{
    const SubjectValueCase cases[] = {
        {"comma stays in its value", "O", "Zerv, Inc.", nullptr, "subject=O=Zerv\\, Inc.,CN=base"},
        {"no attribute smuggled in", "OU", "x,CN=evil", nullptr, "subject=OU=x\\,CN=evil,CN=base"},
        {"255 bytes", "L", std::string(255, 'l'), nullptr, "subject=L=" + std::string(255, 'l') + ",CN=base"},
        {"256 bytes", "L", std::string(256, 'l'), "The L value is too long (at most 255 bytes).", ""},
        {"backslash", "CN", "a\\b", "The CN value must not contain a backslash.", ""},
    };
    for (const SubjectValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string subject = "CN=base", error;
        EXPECT_EQ(AppendSubjectAttribute(subject, c.attribute, c.value, error), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(subject, "CN=base");
            continue;
        }
        CCryptoUtils utils;
        std::string csr, key;
        ASSERT_TRUE(utils.GenerateKeyAndCsr(subject, csr, key));
        WipeText(key);
        EXPECT_EQ(key, "");
        std::string request = Path("subject.csr");
        WriteFile(request, csr);
        EXPECT_EQ(RunShell("openssl req -in " + request + " -noout -subject -nameopt RFC2253").output, c.shown + "\n");
    }
}

struct UnsavedKeyCase {
    const char* name;
    const char* file;      // below the suite's folder
    rlim_t fileSizeLimit;  // RLIM_INFINITY: none
    const char* reason;    // the system's text in the message
};

TEST_F(CertRequest, KeyThatCannotBeWrittenLeavesNoRequest)
{
    WriteFile(Path("plain-file"), "x");
    const UnsavedKeyCase cases[] = {
        {"folder missing", "missing/key.pem", RLIM_INFINITY, "No such file or directory"},
        {"parent is a file", "plain-file/key.pem", RLIM_INFINITY, "Not a directory"},
        {"write cut short", "short/key.pem", 100, "File too large"},
    };
    std::filesystem::create_directories(Path("short"));
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
    for (const UnsavedKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCryptoUtils utils;
        std::string csr, key, error;
        ASSERT_TRUE(utils.GenerateKeyAndCsr("CN=daemon", csr, key));
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limited = saved;
        limited.rlim_cur = c.fileSizeLimit;
        setrlimit(RLIMIT_FSIZE, &limited);
        CK_RV rv = utils.SavePrivateKeyPem(error, Path(c.file), key, csr);
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
        EXPECT_EQ(error.rfind("Unable to save to file.\nCannot ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "the reason is given: " << error;
        EXPECT_EQ(csr, "");  // nothing left to send
        EXPECT_EQ(key, "");
        EXPECT_FALSE(std::filesystem::exists(Path(c.file)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(Path("short")));  // no temporary left behind
    signal(SIGXFSZ, SIG_DFL);
}

}  // namespace
