// Certificate requests signed by keys on the emulated device, read back with
// openssl and pkcs11-tool; the network daemon's software key and request, and
// the key file that must exist, owner-only, before a request may be sent.

#include "device_files_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

using namespace zerv_core_test;

namespace {

class CertRequest : public DeviceFiles {
protected:
    // A key pair made on the device by pkcs11-tool.
    static void MakeKeyPair(const std::string& keyType, const std::string& id) {
        Pkcs11Tool("--keypairgen --key-type " + keyType + " --id " + HexId(id) + " --label csr-" + id + UserLogin());
    }
    // The request's public key is the device key's: for RSA the key that
    // pkcs11-tool reads from the device, as openssl prints it; for EC (which
    // pkcs11-tool cannot hand to OpenSSL 3) the curve point the device lists
    // ends the request's SubjectPublicKeyInfo.
    static void ExpectDevicePublicKey(const std::string& request, const std::string& id, bool ec) {
        std::string requestKey = "openssl req -in " + request + " -noout -pubkey";
        if (!ec) {
            std::string der = Path("pub-" + id + ".der");
            Pkcs11Tool("--read-object --type pubkey --id " + HexId(id) + " -o " + der);
            EXPECT_EQ(Shell(requestKey).text, Shell("openssl pkey -pubin -inform DER -in " + der).text);
            return;
        }
        std::string spki = Shell(requestKey + " | openssl pkey -pubin -outform DER | od -An -v -tx1 | tr -d ' \\n'").text;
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

TEST_F(CertRequest, DeviceKeySignsRequestWithSubjectAndUsages) {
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

        Output verify = Shell("openssl req -in " + file + " -noout -verify");
        EXPECT_EQ(verify.status, 0) << verify.text;
        EXPECT_NE(verify.text.find("verify OK"), std::string::npos) << verify.text;
        Output subject = Shell("openssl req -in " + file + " -noout -subject -nameopt RFC2253");
        EXPECT_EQ(subject.text, std::string("subject=") + c.subjectShown + "\n");
        Output text = Shell("openssl req -in " + file + " -noout -text");
        EXPECT_NE(text.text.find(std::string("Signature Algorithm: ") + c.signatureShown), std::string::npos)
            << text.text;
        if (c.usageShown) {
            EXPECT_NE(text.text.find(std::string("X509v3 Key Usage: \n                    ") + c.usageShown + "\n"),
                      std::string::npos)
                << text.text;
        } else {
            EXPECT_EQ(text.text.find("Key Usage"), std::string::npos) << text.text;
        }
        ExpectDevicePublicKey(file, c.id, std::string(c.keyType).compare(0, 3, "EC:") == 0);
    }
}

struct CsrRefusalCase {
    const char* name;
    const char* id;
    const char* pin;
    CK_RV result;
    const char* error;
};

TEST_F(CertRequest, RefusedWithoutKeysOrLogin) {
    MakeKeyPair("EC:prime256v1", "half");
    Pkcs11Tool("--delete-object --type pubkey --id " + HexId("half") + UserLogin());
    const CsrRefusalCase cases[] = {
        {"no key with the id", "none", kUserPin, CKR_FUNCTION_FAILED, "No private key found with the supplied ID."},
        {"private key alone", "half", kUserPin, CKR_FUNCTION_FAILED, "No public key found with the supplied ID."},
        {"wrong user password", "half", "999999", CKR_PIN_INCORRECT, "Zerv Login failed."},
    };
    for (const CsrRefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCryptoUtils utils;
        std::string error, csr = "stale";
        std::string id = c.id;
        EXPECT_EQ(utils.GenerateCsr(m_slot, "CN=x", reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                                    c.pin, error, csr, CCryptoUtils::kUsageDigitalSignature),
                  c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(csr, "");
    }
}

TEST_F(CertRequest, DaemonKeySavedOwnerOnlyAndMatchesRequest) {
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
    Output verify = Shell("openssl req -in " + request + " -noout -verify -subject -nameopt RFC2253");
    EXPECT_EQ(verify.status, 0) << verify.text;
    EXPECT_NE(verify.text.find("subject=O=Zerv Test,CN=daemon.zerv.test"), std::string::npos) << verify.text;
    EXPECT_EQ(Shell("openssl req -in " + request + " -noout -pubkey").text,
              Shell("openssl pkey -in " + path + " -pubout").text);
    Output modulus = Shell("openssl rsa -in " + path + " -noout -text");
    EXPECT_NE(modulus.text.find("Private-Key: (2048 bit"), std::string::npos);
    EXPECT_NE(modulus.text.find("publicExponent: 65537"), std::string::npos);
}

struct UnsavedKeyCase {
    const char* name;
    const char* file;        // below the suite's folder
    rlim_t fileSizeLimit;    // RLIM_INFINITY: none
};

TEST_F(CertRequest, KeyThatCannotBeWrittenLeavesNoRequest) {
    WriteFile(Path("plain-file"), "x");
    const UnsavedKeyCase cases[] = {
        {"folder missing", "missing/key.pem", RLIM_INFINITY},
        {"parent is a file", "plain-file/key.pem", RLIM_INFINITY},
        {"write cut short", "short/key.pem", 100},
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
        EXPECT_EQ(error, "Unable to save to file.");
        EXPECT_EQ(csr, "");  // nothing left to send
        EXPECT_EQ(key, "");
        EXPECT_FALSE(std::filesystem::exists(Path(c.file)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(Path("short")));  // no temporary left behind
    signal(SIGXFSZ, SIG_DFL);
}

}  // namespace
