// Certificates, RSA private keys and one-time-code secrets imported onto the
// emulated device, seen again through pkcs11-tool and checked with openssl.

#include "device_files_fixture.h"
#include "key_file_fixtures.h"
#include "key_file_patch.h"

#include <chrono>

using namespace zerv_core_test;

namespace {

// Fixture that builds certificate files with openssl and imports them through a fresh
// CCryptoUtils. Path, RunShell, ReadFile, Objects and Pkcs11Tool come from DeviceFiles, and so
// does the emulated device the objects land on.
class Import : public DeviceFiles {
protected:
    // A self-signed EC certificate as PEM, made by openssl.
    static std::string MakeCertificate(const std::string& name)
    {
        std::string pem = Path(name + ".pem");
        // Each call writes name.pem and name-key.pem under the fixture directory. -nodes leaves
        // the key unencrypted, and -days 2 keeps the certificate valid while the test runs.
        CommandResult r =
            RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
                     " -keyout " + Path(name + "-key.pem") + " -out " + pem);
        EXPECT_EQ(r.status, 0) << r.output;
        return pem;
    }
    static std::string Der(const std::string& pemPath)
    {
        // The DER copy sits next to the PEM as pemPath.der. A second call on the same path
        // rewrites that file, so each comparison reads a fresh conversion.
        std::string der = pemPath + ".der";
        EXPECT_EQ(RunShell("openssl x509 -in " + pemPath + " -outform DER -out " + der).status, 0);
        return ReadFile(der);
    }
    static CK_RV ImportCert(std::string& error, const std::string& label, const std::string& id,
                            const std::string& path)
    {
        CCryptoUtils utils;
        // The id is passed as raw bytes with its size, so no terminator is stored. For example,
        // "cert1" becomes a 5-byte CKA_ID.
        return utils.ImportCertificate(error, 0, label, reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                                       path);
    }
};

struct CertificateFileCase {
    const char* name;
    const char* label;
    const char* id;
    // A chain case imports chain.pem, and a DER case imports single.der. Both files start with the
    // same "first" certificate.
    bool der;  // else a PEM chain of two, the first imported
};

// Both cases expect the device to end up holding the first certificate's DER bytes, whether the
// file was a two-certificate PEM chain or a single DER file.
TEST_F(Import, CertificateFromPemChainOrDer)
{
    std::string first = MakeCertificate("first"), second = MakeCertificate("second");
    // The chain is first followed by second. The check at 67 expects only the first to be
    // imported.
    WriteFile(Path("chain.pem"), ReadFile(first) + ReadFile(second));
    // single.der holds the same first certificate, so both cases can share one expected value.
    WriteFile(Path("single.der"), Der(first));
    const CertificateFileCase cases[] = {
        {"pem chain", "chain label", "cert1", false},
        {"der", "der label", "cert2", true},
    };
    for (const CertificateFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // ASSERT ends the loop on a failed import, since the listing and read-back that follow
        // would be meaningless.
        ASSERT_EQ(ImportCert(error, c.label, c.id, Path(c.der ? "single.der" : "chain.pem")), CKR_OK) << error;
        std::string listing = Objects("cert", c.id);
        // Matching the trailing newline rejects a stored label that merely starts with the
        // expected one.
        EXPECT_NE(listing.find(std::string("label:      ") + c.label + "\n"), std::string::npos) << listing;
        // pkcs11-tool prints IDs in hex, so the ASCII id is converted before the search.
        EXPECT_NE(listing.find("ID:         " + zerv_test::ToHex(c.id)), std::string::npos) << listing;
        std::string read = Path(std::string(c.id) + ".der");
        // The object is fetched by its hex id into a per-case file, so the two cases never read
        // each other's output.
        Pkcs11Tool("--read-object --type cert --id " + zerv_test::ToHex(c.id) + " -o " + read);
        EXPECT_EQ(ReadFile(read), Der(first));
        // The subject check confirms that the chain case took the first certificate and not the
        // second.
        EXPECT_NE(RunShell("openssl x509 -inform DER -in " + read + " -noout -subject").output.find("CN = first"),
                  std::string::npos);
    }
}

TEST_F(Import, CertificateFileThatIsNotOneTouchesNothing)
{
    // The PEM armour is well formed, but its base64 body does not parse as a certificate. The
    // import therefore fails after opening the file, not before.
    WriteFile(Path("garbage.pem"), "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
    const char* files[] = {"garbage.pem", "does-not-exist.pem"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        std::string error;
        // Both files use the same label and id, so the listing check at 85 catches an object left
        // by either failure.
        EXPECT_EQ(ImportCert(error, "bad", "badcert", Path(file)), CKR_FUNCTION_FAILED);
        EXPECT_EQ(error,
                  std::string(file) == "garbage.pem"
                      ? "Failed to read PEM file. It holds no certificate that can be read."
                      : "Failed to read certificate file. Cannot open " + Path(file) + ": No such file or directory.");
        // The absence of "Certificate Object" in the listing for badcert means nothing was
        // created.
        EXPECT_EQ(Objects("cert", "badcert").find("Certificate Object"), std::string::npos);
    }
}

struct KeyFileCase {
    const char* name;
    // OUT is a placeholder that the loop replaces with the per-case key path.
    const char* makeKey;   // openssl command writing to OUT
    const char* password;  // the one given to the import
    const char* id;
};

// Each case makes a key with openssl and takes its public half from the file itself. It imports
// the key, signs on the device and verifies with openssl, so a pass proves the device holds the
// same key the file held.
TEST_F(Import, RsaKeyThenSignsOnTheDevice)
{
    const KeyFileCase cases[] = {
        {"encrypted pkcs#1", "openssl genrsa -traditional -aes128 -passout pass:s3cret -out OUT 2048", "s3cret",
         "key1"},
        {"plain pkcs#8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out OUT", "", "key2"},
        // PKCS#8 with PBES2 and AES, as OpenSSL 3 writes encrypted keys by default.
        {"pkcs#8 aes-256, genpkey",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass pass:s3cret -out OUT",
         "s3cret", "key3"},
        {"pkcs#8 aes-256, pkey",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 | openssl pkey -aes256 -passout pass:pw4 -out OUT",
         "pw4", "key4"},
        {"pkcs#8 aes-128, pbkdf2 with sha-1",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
         "openssl pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1 -passout pass:pw5 -out OUT",
         "pw5", "key5"},
        {"pkcs#8 aes-192, pbkdf2 with sha-256",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
         "openssl pkcs8 -topk8 -v2 aes-192-cbc -v2prf hmacWithSHA256 -passout pass:pw6 -out OUT",
         "pw6", "key6"},
        // The schemes mbed TLS decrypts, their iteration counts bounded first.
        {"pkcs#8 pbes2 3des",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
         "openssl pkcs8 -topk8 -v2 des3 -iter 4096 -passout pass:pw7 -out OUT",
         "pw7", "key7"},
        {"pkcs#8 pkcs#12 3des",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
         "openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -iter 4096 -passout pass:pw8 -out OUT",
         "pw8", "key8"},
    };
    // One data file is signed in every case.
    WriteFile(Path("data.txt"), "signed on the device\n");
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string keyFile = Path(std::string(c.id) + ".key");
        std::string make = c.makeKey;
        // Only the first OUT is replaced, and each command has exactly one. In piped commands it
        // sits in the last stage. If a command lacked OUT, find would return npos and replace
        // would throw std::out_of_range.
        make.replace(make.find("OUT"), 3, keyFile);
        ASSERT_EQ(RunShell(make).status, 0);
        std::string publicPem = Path(std::string(c.id) + "-pub.pem");
        // The public key comes from the key file, not from the device. Verification at 153
        // therefore ties the device's signature to the original file.
        ASSERT_EQ(RunShell("openssl pkey -in " + keyFile + " -passin pass:" + c.password + " -pubout -out " + publicPem)
                      .status,
                  0);

        CCryptoUtils utils;
        std::string error;
        // Every case uses the label "imported" but its own id. That keeps the listings and the
        // signing at 149 separate.
        ASSERT_EQ(utils.ImportPrivateKeyFile(error, c.password, kUserPin, m_slot, "imported", c.id, keyFile), CKR_OK)
            << error;
        std::string privateKeys = Objects("privkey", c.id), publicKeys = Objects("pubkey", c.id);
        EXPECT_NE(privateKeys.find("label:      imported\n"), std::string::npos) << privateKeys;
        EXPECT_NE(privateKeys.find("ID:         " + zerv_test::ToHex(c.id)), std::string::npos) << privateKeys;
        // The import also creates a public key object with the same label. Only its label is
        // checked here.
        EXPECT_NE(publicKeys.find("label:      imported\n"), std::string::npos) << publicKeys;

        std::string signature = Path(std::string(c.id) + ".sig");
        // UserLogin is appended because the private key can be used only after a user login.
        Pkcs11Tool("--sign --mechanism SHA256-RSA-PKCS --id " + zerv_test::ToHex(c.id) + " -i " + Path("data.txt") +
                   " -o " + signature + UserLogin());
        CommandResult verified =
            RunShell("openssl dgst -sha256 -verify " + publicPem + " -signature " + signature + " " + Path("data.txt"));
        // openssl prints exactly "Verified OK" on success, so anything else fails the comparison.
        EXPECT_EQ(verified.output, "Verified OK\n");
    }
}

struct RefusedKeyCase {
    const char* name;
    // A std::string rather than a const char*, so commands built from Path at run time can go in
    // the table.
    std::string makeKey;  // a command line writing to OUT; empty: no file
    const char* password;
    CK_RV result;
    const char* error;
    // The log text is checked only when this is non-null.
    const char* logged;  // part of a line the log gets; nullptr: none looked for
};

// Every refused key must fail without a single device request. This is measured by comparing the
// device's traced request count before and after each import.
TEST_F(Import, KeyFilesRefusedBeforeTheDevice)
{
    // Generated fresh with the passphrase "right", so "wrong" and an empty passphrase give fixed
    // messages.
    const char* const aesKey =
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes-256-cbc -pass pass:right -out OUT";
    // What a wrong passphrase gives depends on the file's salt: these are fixtures.
    using zerv_key_fixtures::EncryptedKeyFile;
    // Writes a stored key file and returns a command that copies it to OUT. Fixture cases and
    // generated cases then go through the same substitution at 242.
    auto fixture = [](const char* name, const EncryptedKeyFile& key) {
        std::string path = Path(name);
        zerv_key_fixtures::WriteKeyFile(path, key);
        return "cp " + path + " OUT";
    };
    // The fixture files are written once before the loop. pbes2-des3.pem is also the source for
    // both DER cases, which open it with the passphrase "right".
    const std::string legacy = fixture("legacy.pem", zerv_key_fixtures::kLegacyAes128),
                      des3Key = fixture("pbes2-des3.pem", zerv_key_fixtures::kPbes2Des3),
                      pkcs12 = fixture("pkcs12-des3.pem", zerv_key_fixtures::kPkcs12Des3);
    const char* const wrong = "Failed to read key from file. The passphrase is wrong.";
    // Each fixture carries two wrong passphrases, one giving the plain wrong-passphrase message
    // and one giving this longer message. The cases below expect one message for each.
    const char* const wrongOrDamaged = "Failed to read key from file. The passphrase is wrong, or the file is damaged.";
    const char* const der =
        "Failed to read key from file. It is in DER (binary) form, and only PEM (text) key files "
        "are read.";
    // The "der encrypted key" case strips the first and last PEM lines with sed and base64-decodes
    // the rest. That leaves encrypted DER, which is refused as DER even with the right passphrase.
    // The "no such file" case has an empty makeKey, so its file is never written.
    const RefusedKeyCase cases[] = {
        {"ec key", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out OUT", "", CKR_FUNCTION_FAILED,
         "The key file does not hold an RSA private key.", "not an RSA key"},
        {"ec key, sec1 form", "openssl ecparam -name prime256v1 -genkey -noout -out OUT", "", CKR_FUNCTION_FAILED,
         "The key file does not hold an RSA private key.", "not an RSA key"},
        {"wrong passphrase", legacy, zerv_key_fixtures::kLegacyAes128.wrong, CKR_FUNCTION_FAILED, wrong,
         "the passphrase is wrong"},
        {"wrong passphrase decrypting to no key", legacy, zerv_key_fixtures::kLegacyAes128.wrongNoKey,
         CKR_FUNCTION_FAILED, wrongOrDamaged, "the passphrase is wrong, or the file is damaged"},
        {"passphrase missing", legacy, "", CKR_FUNCTION_FAILED,
         "Failed to read key from file. The key is encrypted and no passphrase was given.", "no passphrase was given"},
        {"pkcs#8 aes, wrong passphrase", aesKey, "wrong", CKR_FUNCTION_FAILED,
         "Failed to read key from file. The passphrase is wrong.", "the passphrase is wrong"},
        {"pkcs#8 aes, passphrase missing", aesKey, "", CKR_FUNCTION_FAILED,
         "Failed to read key from file. The key is encrypted and no passphrase was given.", "no passphrase was given"},
        {"pkcs#8 3des, wrong passphrase", des3Key, zerv_key_fixtures::kPbes2Des3.wrong, CKR_FUNCTION_FAILED, wrong,
         "the passphrase is wrong"},
        {"pkcs#8 3des, wrong passphrase decrypting to no key", des3Key, zerv_key_fixtures::kPbes2Des3.wrongNoKey,
         CKR_FUNCTION_FAILED, wrongOrDamaged, "the passphrase is wrong, or the file is damaged"},
        {"pkcs#8 3des, passphrase missing", des3Key, "", CKR_FUNCTION_FAILED,
         "Failed to read key from file. The key is encrypted and no passphrase was given.", "no passphrase was given"},
        {"pkcs#12 3des, wrong passphrase", pkcs12, zerv_key_fixtures::kPkcs12Des3.wrong, CKR_FUNCTION_FAILED, wrong,
         "the passphrase is wrong"},
        {"pkcs#12 3des, wrong passphrase decrypting to no key", pkcs12, zerv_key_fixtures::kPkcs12Des3.wrongNoKey,
         CKR_FUNCTION_FAILED, wrongOrDamaged, "the passphrase is wrong, or the file is damaged"},
        // Only PEM is read; a key in DER says so, encrypted or not.
        {"der key", "openssl pkey -in " + Path("pbes2-des3.pem") + " -passin pass:right -outform DER -out OUT", "",
         CKR_FUNCTION_FAILED, der, "only PEM (text) key files are read"},
        {"der encrypted key", "sed '1d;$d' " + Path("pbes2-des3.pem") + " | openssl base64 -d -out OUT", "right",
         CKR_FUNCTION_FAILED, der, "only PEM (text) key files are read"},
        {"pkcs#8 aes, pbkdf2 with sha-512",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
         "openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA512 -passout pass:right -out OUT",
         "right", CKR_FUNCTION_FAILED,
         "Failed to read key from file. Its encryption is not supported (PBES2 with a key derivation other than "
         "PBKDF2 with HMAC-SHA-1 or "
         "HMAC-SHA-256).",
         "its encryption is not supported"},
        {"pkcs#8 camellia",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
         "openssl pkcs8 -topk8 -v2 camellia-256-cbc -passout pass:right -out OUT",
         "right", CKR_FUNCTION_FAILED,
         "Failed to read key from file. Its encryption is not supported (PBES2 with CAMELLIA-256-CBC).",
         "its encryption is not supported"},
        // The manager makes 4096-bit keys; one does not fit in a device message.
        {"4096-bit key", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out OUT", "",
         CKR_DATA_LEN_RANGE,
         "The key is too large for the device: it imports RSA keys of up to 3328 bits, and this key has 4096 bits.",
         nullptr},
        {"no such file", "", "", CKR_FUNCTION_FAILED, "Failed to read key from file. Cannot open ", nullptr},
    };
    // n gives every case its own file, refused0.key, refused1.key and so on. A missing file
    // therefore stays missing, and one case's key never stands in for another's.
    int n = 0;
    for (const RefusedKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string keyFile = Path("refused" + std::to_string(n++) + ".key");
        if (!c.makeKey.empty()) {
            std::string make = c.makeKey;
            make.replace(make.find("OUT"), 3, keyFile);
            ASSERT_EQ(RunShell(make).status, 0);
        }
        // Read before the import, so the equality at 259 covers only this one call.
        size_t requests = s_device->tracedRequests().size();
        LogLines log;
        // The LogLines object collects what CCryptoUtils logs, so the refusal reason can be
        // searched at 257.
        CCryptoUtils utils(&log);
        std::string error;
        // Every case imports under label and id "refused", so the single check at 261 covers the
        // whole table.
        EXPECT_EQ(utils.ImportPrivateKeyFile(error, c.password, kUserPin, m_slot, "refused", "refused", keyFile),
                  c.result);
        if (!c.makeKey.empty()) {
            EXPECT_EQ(error, c.error);
        } else {
            // A missing file's error is the table's prefix followed by the path and the system's
            // error text.
            EXPECT_EQ(error, c.error + keyFile + ": No such file or directory.");
        }
        if (c.logged) {
            EXPECT_NE(log.lines.find(c.logged), std::string::npos) << log.lines;
        }
        EXPECT_EQ(s_device->tracedRequests().size(), requests) << "nothing reached the device";
    }
    // After all cases, no private key with the id "refused" exists on the device.
    EXPECT_EQ(Objects("privkey", "refused").find("Private Key Object"), std::string::npos);
}

struct ClaimedIterationsCase {
    const char* name;
    const char* encrypt;  // openssl's options that encrypt the key with -iter 2048
    // These are raw INTEGER content bytes, not a number, so encodings with leading zero bytes can
    // be tested.
    std::string claimed;  // the DER content of the iteration count the file claims
    const char* reason;
    // Defaults to nullptr, so the four-member rows leave it unset and fall through to the branches
    // at 319.
    const char* refusal = nullptr;  // set: the whole refusal, for a count refused as unreadable
};

// A key file claiming more key derivation iterations than the bound is
// refused before any is run (2^31 would hold the window for an hour), in
// each scheme, whoever would derive the key: mbed TLS (PBES2 with DES or
// 3DES, PKCS#12) or OpenSSL (PBES2 with AES). Nothing reaches the device.
TEST_F(Import, KeyFilesClaimingTooManyIterationsAreRefusedAtOnce)
{
    using zerv_key_file_patch::ClaimIterations;
    using zerv_key_file_patch::IntegerContent;
    // 2^31 is 2147483648, the count named in `above`.
    const std::string twoTo31 = IntegerContent(uint64_t(1) << 31);
    const char* const above =
        "Failed to read key from file. Its key derivation asks for 2147483648 iterations, "
        "more than the 10000000 accepted";
    // Rows with an empty reason check only the message prefix at 322, so their scheme suffix is
    // not pinned.
    const ClaimedIterationsCase cases[] = {
        {"pbes2 3des", "-v2 des3", twoTo31, "(PBES2)."},
        {"pbes2 des", "-v2 des-cbc -provider legacy -provider default", twoTo31, "(PBES2)."},
        {"pkcs#12 3des", "-v1 PBE-SHA1-3DES", twoTo31, "(PKCS#12)."},
        {"pbes2 aes", "-v2 aes-256-cbc", twoTo31, "(PBES2)."},
        {"pkcs#5 v1", "-v1 PBE-MD5-DES -provider legacy -provider default", twoTo31, "(PKCS#5 v1)."},
        // The largest count mbed TLS reads as its own int.
        {"pbes2 3des, 2^31 - 1", "-v2 des3", IntegerContent(0x7FFFFFFF), ""},
        // Written with leading zero bytes, which mbed TLS skips and OpenSSL refuses.
        {"pbes2 3des, padded", "-v2 des3", std::string("\0\0\x7f\xff\xff\xff", 6), ""},
        // Where OpenSSL reads the count, padding makes it no DER: refused for that.
        {"pbes2 aes, padded", "-v2 aes-256-cbc", std::string("\0\0\x7f\xff\xff\xff", 6), "",
         "Failed to read key from file. Its key derivation parameters cannot be read (PBES2 with PBKDF2 parameters "
         "that are not valid DER)."},
    };
    int n = 0;
    for (const ClaimedIterationsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string keyFile = Path("claims" + std::to_string(n++) + ".key");
        // Encrypting with -iter 2048 gives ClaimIterations a known count to find and overwrite.
        // Apart from that count, the file stays a valid key for the passphrase "right".
        ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | openssl pkcs8 -topk8 " +
                           std::string(c.encrypt) + " -iter 2048 -passout pass:right -out " + keyFile)
                      .status,
                  0);
        // A false return ends the test here, because an unpatched file would test nothing.
        ASSERT_TRUE(ClaimIterations(keyFile, 2048, c.claimed));
        size_t requests = s_device->tracedRequests().size();
        LogLines log;
        CCryptoUtils utils(&log);
        std::string error;
        // The timer brackets only the import call.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(utils.ImportPrivateKeyFile(error, "right", kUserPin, m_slot, "claims", "claims", keyFile),
                  CKR_FUNCTION_FAILED);
        // Far below what the claimed count takes (an hour), far above a refusal on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        if (c.refusal) {
            EXPECT_EQ(error, c.refusal);
        } else if (*c.reason) {
            EXPECT_EQ(error, std::string(above) + " " + c.reason);
        } else {
            // rfind with position 0 is a starts-with test. Both padded and unpadded 2^31 - 1 must
            // be reported as that count.
            EXPECT_EQ(error.rfind("Failed to read key from file. Its key derivation asks for 2147483647 iterations", 0),
                      0u)
                << error;
        }
        // The padded AES row is refused for unreadable parameters, so its log line differs from
        // the other rows'.
        EXPECT_NE(log.lines.find(c.refusal ? "The key file cannot be read: its key derivation parameters"
                                           : "The key file cannot be read: its key derivation asks for"),
                  std::string::npos)
            << log.lines;
        EXPECT_EQ(s_device->tracedRequests().size(), requests) << "nothing reached the device";
    }
    // None of the refused imports left a key with the id "claims".
    EXPECT_EQ(Objects("privkey", "claims").find("Private Key Object"), std::string::npos);
}

// The largest key the refusal names imports (its numbers are at most as long
// as the limit counts them); one 32 bits larger does not.
TEST_F(Import, TheLargestKeyNamedImports)
{
    std::string key4096 = Path("large.key");
    ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out " + key4096).status, 0);
    CCryptoUtils utils;
    std::string error;
    // The 4096-bit refusal is used only for its message, which names the largest size accepted.
    ASSERT_EQ(utils.ImportPrivateKeyFile(error, "", kUserPin, m_slot, "largest", "largest", key4096),
              CKR_DATA_LEN_RANGE);
    size_t at = error.find("up to ");
    ASSERT_NE(at, std::string::npos) << error;
    // at + 6 skips "up to ", and stoi stops at the following space. With the message at 185 this
    // gives 3328, so the loop tries 3328 and 3360.
    int largest = std::stoi(error.substr(at + 6));
    for (int bits : {largest, largest + 32}) {
        SCOPED_TRACE(bits);
        std::string keyFile = Path("bits" + std::to_string(bits) + ".key");
        ASSERT_EQ(RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                           " -out " + keyFile)
                      .status,
                  0);
        // Both sizes use label and id "largest". Only the size named in the refusal is expected to
        // import.
        EXPECT_EQ(utils.ImportPrivateKeyFile(error, "", kUserPin, m_slot, "largest", "largest", keyFile),
                  bits == largest ? CKR_OK : CKR_DATA_LEN_RANGE)
            << error;
    }
}

TEST_F(Import, OneTimeCodeSecretAsGenericSecretLabelled2fa)
{
    // Twenty ASCII digits, the same text given as the HMAC key at 388.
    const std::vector<unsigned char> secret = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                               '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    {
        // The block scope matters. The guards are destroyed in reverse order, session before
        // finalize, and both are gone before pkcs11-tool opens the device below.
        ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
        CFinalizeGuard finalize;
        CSessionGuard session;
        CCryptoUtils utils;
        std::string error;
        ASSERT_EQ(
            utils.OpenSessionAndLogin(session, error, m_slot, kUserPin, CKU_USER, CKF_SERIAL_SESSION | CKF_RW_SESSION),
            CKR_OK);
        CK_OBJECT_HANDLE handle = 0;
        // The returned handle is not needed, because the key is found again by its id "otp1".
        ASSERT_EQ(utils.ImportSecretKey(session.m_session, "2fa", "otp1", secret, CKK_GENERIC_SECRET, true, handle),
                  CKR_OK);
    }
    std::string listing = Objects("secrkey", "otp1");
    EXPECT_NE(listing.find("Secret Key Object; Generic secret length 20\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("label:      2fa\n"), std::string::npos) << listing;
    // Not readable, and private: without a login pkcs11-tool sees nothing.
    EXPECT_EQ(Objects("secrkey", "otp1", false), "");
    // The device computes the account's HMAC with the secret it was given.
    WriteFile(Path("counter.bin"), std::string("\0\0\0\0\0\0\0\1", 8));
    std::string mac = Path("otp.mac");
    // Signing by the id's hex with SHA-1-HMAC uses the stored secret without ever reading it back.
    Pkcs11Tool("--sign --mechanism SHA-1-HMAC --id " + zerv_test::ToHex("otp1") + " -i " + Path("counter.bin") +
               " -o " + mac + UserLogin());
    // openssl takes the secret as a text key, so the two MACs match only if the device stored
    // those exact bytes.
    CommandResult expected = RunShell("openssl dgst -sha1 -mac HMAC -macopt key:12345678901234567890 -binary -out " +
                                      Path("expected.mac") + " " + Path("counter.bin"));
    ASSERT_EQ(expected.status, 0) << expected.output;
    // The comparison is byte for byte on the raw MACs, which is why openssl writes with -binary.
    EXPECT_EQ(ReadFile(mac), ReadFile(Path("expected.mac")));
}

}  // namespace
