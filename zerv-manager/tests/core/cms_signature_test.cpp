// CMS signatures made with the key on an emulated device, checked with
// openssl's own verifier and with ours; the verifier's failures; the signing
// context's effect on the manager's next provider use.

#include "test_world.h"
#include "pkcs11_guards.h"
#include "signing_devices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

using zerv_test::ReadFile;

using namespace signing_test;

namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The file a signature test signs: lines with LF endings, so text mode
// (canonical CRLF) and binary mode sign different bytes.
std::string MakeInput(const std::string& name)
{
    std::string path = SharedDevices().dir + "/" + name;
    WriteText(path, "Zerv signing test\nsecond line\n\nlast line without a break");
    return path;
}

// Signs with the key of the device whose serial is given, one utility object
// per signature as the sign dialog does.
CK_RV Sign(const std::string& serial, const std::string& input, const std::string& output, bool binary, bool detached,
           std::string& errorText)
{
    CCryptoUtils crypto;
    std::string providerPath = zerv_test::ProviderPath();
    if (crypto.LoadEngine(errorText, providerPath, serial) == nullptr)
        return CKR_FUNCTION_FAILED;
    return crypto.SignFile(errorText, kUserPin, kKeyId, sizeof kKeyId, input, output, binary, detached);
}

std::string OpensslVerify(const std::string& signature, const std::string& data, const std::string& ca, bool binary,
                          const std::string& inform = "DER")
{
    std::string command = "openssl cms -verify -inform " + inform + " -in " + ShellQuoted(signature) + " -CAfile " +
                          ShellQuoted(ca) + " -out /dev/null";
    if (!data.empty())
        command += " -content " + ShellQuoted(data);
    if (binary)
        command += " -binary";
    CommandResult r = RunToolLine(command);
    return r.status == 0 ? std::string() : r.output;
}

std::string TimeText(const struct tm& t)
{
    char text[64];
    strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &t);
    return text;
}

// The certificate fields as `openssl x509` prints them.
std::string OpensslFields(const std::string& certPath)
{
    return RunToolLine("openssl x509 -noout -nameopt RFC2253 -subject -issuer -startdate -enddate -serial -in " +
                       ShellQuoted(certPath))
        .output;
}

std::string Rfc2253(const CertName& n)
{
    std::string text;
    auto add = [&](const char* key, const std::string& value) {
        if (value.empty())
            return;
        if (!text.empty())
            text += ",";
        text += std::string(key) + "=" + value;
    };
    add("CN", n.commonName);
    add("O", n.organization);
    add("L", n.locality);
    add("C", n.country);
    return text;
}

std::string OurFields(const CertInfo& info)
{
    return "subject=" + Rfc2253(info.subject) + "\nissuer=" + Rfc2253(info.issuer) +
           "\nnotBefore=" + TimeText(info.notBefore) + "\nnotAfter=" + TimeText(info.notAfter) +
           "\nserial=" + info.serial + "\n";
}

struct SignCase {
    const char* name;
    bool binary;
    bool detached;
};

class SignatureModes : public ::testing::TestWithParam<SignCase> {};

TEST_P(SignatureModes, OpensslAndOurVerifierAcceptTheDeviceSignature)
{
    const SignCase& c = GetParam();
    Devices& d = SharedDevices();
    std::string input = MakeInput(std::string(c.name) + ".txt");
    std::string output = input + (c.detached ? ".p7s" : ".p7m");
    std::string errorText;
    ASSERT_EQ(Sign(kSerial, input, output, c.binary, c.detached, errorText), CKR_OK) << errorText;

    EXPECT_EQ(OpensslVerify(output, c.detached ? input : "", d.caPem, c.binary), "");

    CCryptoUtils crypto;
    std::vector<CertInfo> signers;
    errorText = "stale";
    ASSERT_EQ(crypto.VerifyFile(errorText, d.caPem, output, input, signers, c.binary, false), CKR_OK) << errorText;
    EXPECT_EQ(errorText, "");
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(OurFields(signers[0]), OpensslFields(d.certA));
}

INSTANTIATE_TEST_SUITE_P(Cms, SignatureModes,
                         ::testing::Values(SignCase{"binary_detached", true, true},
                                           SignCase{"binary_enveloping", true, false},
                                           SignCase{"text_detached", false, true},
                                           SignCase{"text_enveloping", false, false}),
                         [](const ::testing::TestParamInfo<SignCase>& i) { return std::string(i.param.name); });

// S/MIME signatures from openssl: our verifier reads them after its DER attempt.
TEST(CmsVerify, ReadsSmimeSignatures)
{
    Devices& d = SharedDevices();
    std::string input = MakeInput("smime.txt");
    for (const char* mode : {"", " -nodetach"}) {
        SCOPED_TRACE(mode);
        std::string signature = input + ".smime";
        ASSERT_EQ(RunToolLine("openssl cms -sign -in " + ShellQuoted(input) + " -signer " +
                              ShellQuoted(d.selfSignedCert) + " -inkey " + ShellQuoted(d.selfSignedKey) +
                              " -outform SMIME -out " + ShellQuoted(signature) + mode)
                      .status,
                  0);
        CCryptoUtils crypto;
        std::string errorText;
        std::vector<CertInfo> signers;
        EXPECT_EQ(crypto.VerifyFile(errorText, d.caPem, signature, "", signers, false, true), CKR_OK) << errorText;
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_EQ(signers[0].subject.commonName, "Self Signer");
    }
}

// A signed file named beside a signature that holds its own content: the
// verdict is about that file. Enveloping signatures of the device (binary and
// text) and S/MIME signatures of openssl, each with the same content and with
// another file named.
TEST(CmsVerify, TheNamedFileMustBeTheContentTheSignatureHolds)
{
    Devices& d = SharedDevices();
    std::string other = SharedDevices().dir + "/other.txt";
    WriteText(other, "Zerv signing test\nsecond line, but another\n");
    struct Case {
        const char* name;
        bool binary;
        bool smime;
    } cases[] = {{"enveloping_binary", true, false},
                 {"enveloping_text", false, false},
                 {"smime_text", false, true},
                 {"smime_binary", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = MakeInput(std::string("own_content_") + c.name + ".txt");
        std::string signature = input + (c.smime ? ".p7s" : ".p7m");
        std::string errorText;
        if (c.smime) {
            ASSERT_EQ(RunToolLine("openssl cms -sign" + std::string(c.binary ? " -binary" : "") + " -in " +
                                  ShellQuoted(input) + " -signer " + ShellQuoted(d.selfSignedCert) + " -inkey " +
                                  ShellQuoted(d.selfSignedKey) + " -outform SMIME -out " + ShellQuoted(signature))
                          .status,
                      0);
        } else {
            ASSERT_EQ(Sign(kSerial, input, signature, c.binary, false, errorText), CKR_OK) << errorText;
        }
        for (const std::string& named : {input, other}) {
            SCOPED_TRACE(named);
            CCryptoUtils crypto;
            std::vector<CertInfo> signers;
            CK_RV rv = crypto.VerifyFile(errorText, d.caPem, signature, named, signers, c.binary, c.smime);
            if (named == input) {
                EXPECT_EQ(rv, CKR_OK) << errorText;
            } else {
                EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
                EXPECT_EQ(errorText,
                          "The signature holds its own content, which is not the content of the signed "
                          "file.\nSignature file: " +
                              signature + "\nSigned file: " + other);
            }
            EXPECT_EQ(signers.size(), 1u);
            // openssl agrees on the named file (its -content replaces the content held).
            EXPECT_EQ(OpensslVerify(signature, named, c.smime ? d.selfSignedCert : d.caPem, c.binary,
                                    c.smime ? "SMIME" : "DER")
                          .empty(),
                      named == input);
        }
    }
}

struct FailureCase {
    const char* name;
    enum { kWrongCa, kSelfSigned, kSelfSignedAccepted, kModified, kMissingData, kNotSignature, kNoBundle } kind;
    const char* errorText;  // empty: the verification succeeds
};

class CmsVerifyFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CmsVerifyFailures, GiveTheirText)
{
    const FailureCase& c = GetParam();
    Devices& d = SharedDevices();
    std::string input = MakeInput(std::string("failure_") + c.name + ".txt");
    std::string signature = input + ".p7s";
    std::string ca = d.caPem;
    std::string data = input;
    std::string errorText;
    if (c.kind == FailureCase::kSelfSigned || c.kind == FailureCase::kSelfSignedAccepted) {
        ASSERT_EQ(RunToolLine("openssl cms -sign -binary -in " + ShellQuoted(input) + " -signer " +
                              ShellQuoted(d.selfSignedCert) + " -inkey " + ShellQuoted(d.selfSignedKey) +
                              " -outform DER -out " + ShellQuoted(signature))
                      .status,
                  0);
    } else if (c.kind == FailureCase::kNotSignature) {
        WriteText(signature, "this is not a signature\n");
    } else {
        ASSERT_EQ(Sign(kSerial, input, signature, true, true, errorText), CKR_OK) << errorText;
    }
    if (c.kind == FailureCase::kWrongCa)
        ca = d.otherCa;
    if (c.kind == FailureCase::kNoBundle)
        ca = d.dir + "/no-such-bundle.crt";
    if (c.kind == FailureCase::kModified)
        WriteText(input, "Zerv signing test, changed\n");
    if (c.kind == FailureCase::kMissingData)
        data = d.dir + "/no-such-data.txt";

    CCryptoUtils crypto;
    std::vector<CertInfo> signers;
    errorText.clear();
    CK_RV rv =
        crypto.VerifyFile(errorText, ca, signature, data, signers, true, c.kind == FailureCase::kSelfSignedAccepted);
    EXPECT_EQ(rv, std::string(c.errorText).empty() ? CKR_OK : CKR_FUNCTION_FAILED);
    std::string expected = c.errorText;
    if (expected.find("SIGNATURE") != std::string::npos)
        expected.replace(expected.find("SIGNATURE"), 9, signature);
    if (expected.find("DATA") != std::string::npos)
        expected.replace(expected.find("DATA"), 4, data);
    EXPECT_EQ(errorText, expected);
    bool hasSigner = c.kind != FailureCase::kNotSignature && c.kind != FailureCase::kNoBundle;
    EXPECT_EQ(signers.size(), hasSigner ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cms, CmsVerifyFailures,
    ::testing::Values(FailureCase{"wrong_ca", FailureCase::kWrongCa,
                                  "Certificate verification failed: unable to get local issuer certificate.\n"
                                  "Subject: Signer A\nIssuer: Zerv Test CA\nSignature file: SIGNATURE\n"
                                  "Signed file: DATA"},
                      FailureCase{"self_signed", FailureCase::kSelfSigned,
                                  "Certificate verification failed: self-signed certificate.\n"
                                  "Subject: Self Signer\nIssuer: Self Signer\nSignature file: SIGNATURE\n"
                                  "Signed file: DATA"},
                      FailureCase{"self_signed_accepted", FailureCase::kSelfSignedAccepted, ""},
                      FailureCase{"modified_content", FailureCase::kModified,
                                  "Invalid signature.\nSignature file: SIGNATURE\nSigned file: DATA"},
                      FailureCase{"missing_detached_data", FailureCase::kMissingData,
                                  "Detached signature found but could not open detached file data.\n"
                                  "Signature file: SIGNATURE\nSigned file: DATA"},
                      FailureCase{"not_a_signature", FailureCase::kNotSignature,
                                  "Invalid signature file.\nSignature file: SIGNATURE\nSigned file: DATA"},
                      FailureCase{"no_ca_bundle", FailureCase::kNoBundle, "Failed to load CA certificates."}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// A signature, CA bundle or signed file that is no regular file (a FIFO
// would block the window) or too large is refused by name before it is read.
TEST(CmsVerify, RefusesWhatIsNoFileAtOnce)
{
    Devices& d = SharedDevices();
    std::string input = MakeInput("refusals.txt");
    std::string signature = input + ".p7s";
    std::string errorText;
    ASSERT_EQ(Sign(kSerial, input, signature, true, true, errorText), CKR_OK) << errorText;
    const std::string pipe = d.dir + "/refusals.pipe", folder = d.dir + "/refusals.folder",
                      bigCa = d.dir + "/refusals-big-ca.pem";
    mkfifo(pipe.c_str(), 0600);
    std::filesystem::create_directory(folder);
    WriteText(bigCa, std::string(16 * 1024 * 1024 + 1, '\n'));
    struct Case {
        std::string ca, signature, data, error;
    };
    const Case cases[] = {
        {d.caPem, pipe, input, pipe + " is a pipe (FIFO), not a file."},
        {d.caPem, folder, input, folder + " is a folder, not a file."},
        {pipe, signature, input, "Failed to load CA certificates. " + pipe + " is a pipe (FIFO), not a file."},
        {bigCa, signature, input, "Failed to load CA certificates. " + bigCa + " is larger than 16 MiB."},
        {d.caPem, signature, pipe, pipe + " is a pipe (FIFO), not a file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        CCryptoUtils crypto;
        std::vector<CertInfo> signers;
        errorText.clear();
        EXPECT_EQ(crypto.VerifyFile(errorText, c.ca, c.signature, c.data, signers, true, false), CKR_FUNCTION_FAILED);
        EXPECT_EQ(errorText.rfind(c.error, 0), 0u) << errorText;
    }
}

// Each signature loads and unloads its own context; afterwards the manager's
// own provider load starts a device operation cleanly.
TEST(CmsSign, ThreeSignaturesThenTheManagersOwnProviderUse)
{
    Devices& d = SharedDevices();
    std::string input = MakeInput("three.txt");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::string output = input + std::to_string(i) + ".p7s";
        std::string errorText;
        ASSERT_EQ(Sign(kSerial, input, output, true, true, errorText), CKR_OK) << errorText;
        EXPECT_EQ(OpensslVerify(output, input, d.caPem, true), "");
    }
    ASSERT_NE(pFunctionList, nullptr);
    ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(pFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(pFunctionList->C_Finalize(nullptr), CKR_OK);
}

// A command signs inside the provider scope that its runner opened: the
// signing context joins it, and its unloading ends it, so the runner's own
// finalize finds nothing left and the next command starts cleanly.
TEST(CmsSign, InsideTheManagersProviderScope)
{
    Devices& d = SharedDevices();
    std::string input = MakeInput("scoped.txt");
    ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
    {
        CFinalizeGuard scope;
        std::string errorText;
        ASSERT_EQ(Sign(kSecondSerial, input, input + ".p7s", false, true, errorText), CKR_OK) << errorText;
    }
    EXPECT_EQ(OpensslVerify(input + ".p7s", input, d.caPem, false), "");
    ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(pFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(pFunctionList->C_Finalize(nullptr), CKR_OK);
}

// Both devices hold a key with ID 01: the serial decides which one signs.
TEST(CmsSign, TheSelectedDevicesKeySigns)
{
    Devices& d = SharedDevices();
    struct {
        const std::string& serial;
        const std::string& cert;
        const char* name;
    } cases[] = {{kSerial, d.certA, "Signer A"}, {kSecondSerial, d.certB, "Signer B"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        std::string input = MakeInput("chosen_" + c.serial + ".txt");
        std::string output = input + ".p7m";
        std::string errorText;
        ASSERT_EQ(Sign(c.serial, input, output, true, false, errorText), CKR_OK) << errorText;
        std::string signer = output + ".signer.pem";
        ASSERT_EQ(RunToolLine("openssl cms -verify -binary -inform DER -in " + ShellQuoted(output) + " -CAfile " +
                              ShellQuoted(d.caPem) + " -out /dev/null -signer " + ShellQuoted(signer))
                      .status,
                  0);
        EXPECT_EQ(ReadFile(signer), ReadFile(c.cert));
        CCryptoUtils crypto;
        std::vector<CertInfo> signers;
        ASSERT_EQ(crypto.VerifyFile(errorText, d.caPem, output, "", signers, true, false), CKR_OK) << errorText;
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_EQ(signers[0].subject.commonName, c.name);
    }
}

struct SignRefusal {
    const char* name;
    std::string serial;
    bool outputIsInput;
    unsigned char id;
    const char* errorText;
};

class CmsSignRefusals : public ::testing::TestWithParam<SignRefusal> {};

// A refused or failed signature leaves an older output file as it was.
TEST_P(CmsSignRefusals, LeaveTheOutputAlone)
{
    const SignRefusal& c = GetParam();
    std::string input = MakeInput(std::string("refusal_") + c.name + ".txt");
    std::string output = c.outputIsInput ? input : input + ".p7s";
    if (!c.outputIsInput)
        WriteText(output, "an older signature");
    std::string before = ReadFile(output);
    CCryptoUtils crypto;
    std::string errorText;
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (crypto.LoadEngine(errorText, zerv_test::ProviderPath(), c.serial) != nullptr)
        rv = crypto.SignFile(errorText, kUserPin, &c.id, 1, input, output, true, true);
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(errorText, c.errorText);
    EXPECT_EQ(ReadFile(output), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cms, CmsSignRefusals,
    ::testing::Values(SignRefusal{"output_is_input", kSerial, true, 0x01,
                                  "The output file must not be the input file."},
                      SignRefusal{"unknown_id", kSerial, false, 0x7f, "Failed to load certificate from device."},
                      SignRefusal{"device_gone", "FFFFFFFFFFFF", false, 0x01, "The selected device was not found."}),
    [](const ::testing::TestParamInfo<SignRefusal>& i) { return std::string(i.param.name); });

// The device failing while it signs is named as the device's failure, not
// a file's, and the older output stays.
TEST(CmsSign, ADeviceThatFailsToSignIsNamedAsTheCause)
{
    std::string input = MakeInput("device_fails.txt");
    std::string output = input + ".p7s";
    WriteText(output, "an older signature");
    zerv_test::EmulatorProcess& device = *signing_test::SharedDevices().a;
    ASSERT_EQ(device.control("fault on 22 1 drop").rfind("ok", 0), 0u);
    std::string errorText;
    CK_RV rv = Sign(kSerial, input, output, true, true, errorText);
    device.control("fault none");
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(errorText, "Failed to sign: the device did not sign with the private key.");
    EXPECT_EQ(ReadFile(output), "an older signature");
}

TEST(CmsSign, WithoutAContextFails)
{
    CCryptoUtils crypto;
    std::string errorText;
    std::string input = MakeInput("no_context.txt");
    EXPECT_EQ(crypto.SignFile(errorText, kUserPin, kKeyId, 1, input, input + ".p7s", true, true), CKR_FUNCTION_FAILED);
    EXPECT_EQ(errorText, "Failed to load crypto engine.");
}

// The bundle beside the program wins, else the system's; one in the current
// directory never counts.
TEST(CaBundle, ResourcesDirectoryThenSystem)
{
    Devices& d = SharedDevices();
    std::string resources = d.dir + "/resources";
    ASSERT_EQ(RunToolLine("mkdir -p " + ShellQuoted(resources)).status, 0);
    WriteText("ca-certificates.crt", "planted in the current directory");
    EXPECT_EQ(CaBundlePath(resources), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(CaBundlePath(""), "/etc/ssl/certs/ca-certificates.crt");
    WriteText(resources + "/ca-certificates.crt", ReadFile(d.caPem));
    EXPECT_EQ(CaBundlePath(resources), resources + "/ca-certificates.crt");
}

}  // namespace
