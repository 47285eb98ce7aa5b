// The bodies of "Sign files..." and "Verify files..." with a scripted user,
// run as the runner runs them, against the two signing devices. Signatures
// are read back with openssl.

#include "test_world.h"
#include "command_list.h"
#include "file_signature_actions.h"
#include "scripted_user_interface.h"
#include "signing_devices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using zerv_test::ReadFile;

using namespace signing_test;

namespace {

// The scripted user of the file dialogs: what they do in the sign dialog,
// and whether a provider scope was open while it was shown.
class SigningUserInterface : public ScriptedUserInterface, public SignFilesDialog {
public:
    SigningUserInterface() { dialogs.Provide<SignFilesDialog>(*this); }
    std::function<void(CommandContext&, const std::vector<SigningCertificate>&)> signDialog;
    int signDialogs = 0;
    bool scopeOpenInDialog = false;

    void SignFiles(CommandContext& context, const std::vector<SigningCertificate>& certificates) override
    {
        ++signDialogs;
        scopeOpenInDialog = scopeOpenInDialog || CProviderScope::IsOpen();
        if (signDialog)
            signDialog(context, certificates);
    }
};

// A body as the runner runs it once its steps gave the user password: one
// provider scope, the slot of the serial number, the body, the scope ended,
// then what the body left for after it.
void RunAsRunner(void (*body)(CommandContext&), UserInterface& ui, const std::string& serial,
                 const std::string& password = kUserPin, bool* passwordRefused = nullptr)
{
    CommandContext context(ui);
    context.serial = serial;
    context.userPassword = password;
    {
        CProviderScope scope;
        ASSERT_EQ(scope.InitializeResult(), CKR_OK);
        ASSERT_TRUE(FindSlotBySerial(serial, context.slot, context.tokenInfo));
        body(context);
    }
    if (passwordRefused != nullptr)
        *passwordRefused = context.userPasswordRefused;
    if (context.afterProviderScope)
        context.afterProviderScope(context);
}

std::string WriteInput(const std::string& name)
{
    std::string path = SharedDevices().dir + "/" + name;
    std::ofstream(path, std::ios::binary) << "Signed by a body\nwith two lines\n";
    return path;
}

struct Signing {
    const char* file;
    bool detached;
};

// Each device signs three files in one dialog with its own key (the other
// device holds a key with the same ID); the dialog runs with no provider
// scope open, and afterwards the manager's own device command works.
TEST(SignFilesBody, TheSelectedDevicesKeySignsThreeTimesAndTheNextDeviceCommandWorks)
{
    Devices& d = SharedDevices();
    const Signing signings[] = {{"report.pdf", true}, {"notes.txt", false}, {"letter.TXT", true}};
    for (const auto& device :
         {std::make_tuple(kSerial, d.certA, "Signer A"), std::make_tuple(kSecondSerial, d.certB, "Signer B")}) {
        // Named references, not a structured binding: the lambda below
        // captures them, which C++17 does not allow for bindings.
        const auto& serial = std::get<0>(device);
        const auto& cert = std::get<1>(device);
        const auto& label = std::get<2>(device);
        SCOPED_TRACE(serial);
        SigningUserInterface ui;
        std::vector<std::string> made;
        ui.signDialog = [&](CommandContext& context, const std::vector<SigningCertificate>& certificates) {
            ASSERT_EQ(certificates.size(), 1u);
            EXPECT_EQ(certificates[0].label, label);
            EXPECT_EQ(certificates[0].id, "\x01");
            for (const Signing& s : signings) {
                SignRequest request;
                request.certificateId = certificates[0].id;
                request.certificate = certificates[0].value;
                request.source = WriteInput(serial + s.file);
                request.destination = request.source + GetSignatureExtension(s.detached);
                request.detached = s.detached;
                CCryptoUtils utils;
                EXPECT_TRUE(SignOneFile(context, utils, request));
                made.push_back(std::string(request.destination.utf8_str()));
            }
        };
        RunAsRunner(RunSignFiles, ui, serial);
        EXPECT_EQ(ui.signDialogs, 1);
        EXPECT_FALSE(ui.scopeOpenInDialog);
        EXPECT_EQ(ui.shown, std::vector<std::string>(3, "Notice (Success): Successfully signed the file."));
        ASSERT_EQ(made.size(), 3u);
        for (size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(made[i]);
            bool text = i > 0;
            std::string data = signings[i].detached ? made[i].substr(0, made[i].size() - 4) : std::string();
            EXPECT_EQ(OpensslSigner(made[i], data, !text), ReadFile(cert));
        }

        ScriptedUserInterface next;
        std::string backup = d.dir + "/after-signing-" + serial + ".zbk";
        next.files.push_back(backup);
        RunAsRunner(RunBackup, next, serial);
        EXPECT_EQ(next.shown, std::vector<std::string>{"Notice (): Backup completed.\nFile: " + backup});
        EXPECT_GT(ReadFile(backup).size(), 0u);
    }
}

// A listing that offers no certificate opens no dialog and says why.
TEST(SignFilesBody, NoDialogWithoutACertificateToOffer)
{
    Devices& d = SharedDevices();
    zerv_test::EmulatorOptions options;
    options.serial = "00000000BEEF";
    options.framing = "channel";
    options.firmware = "2.0";
    options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":empty"};
    zerv_test::EmulatorProcess empty(options);
    zerv_test::UseHidEmulators({d.a.get(), d.b.get(), &empty});
    struct {
        const char* name;
        std::string serial;
        std::string password;
        bool refused;
        std::string shown;
    } cases[] = {
        {"password refused", kSerial, "999999", true,
         "Error: Failed to enumerate device certificates: \nZerv Login failed.\nThe device counted this wrong password.\n"},
        {"no certificate", options.serial, kUserPin, false, "Error: No valid certificates found on device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SigningUserInterface ui;
        bool refused = !c.refused;
        RunAsRunner(RunSignFiles, ui, c.serial, c.password, &refused);
        EXPECT_EQ(ui.signDialogs, 0);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(ui.shown, std::vector<std::string>{c.shown});
    }
    zerv_test::UseHidEmulators({d.a.get(), d.b.get()});
}

// An existing signature is replaced only when the user says Yes; the
// question defaults to No.
TEST(SignFilesBody, AnExistingDestinationIsReplacedOnlyOnYes)
{
    std::string source = WriteInput("overwrite.bin");
    std::string destination = source + ".p7s";
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        std::ofstream(destination, std::ios::binary) << "an older signature";
        SigningUserInterface ui;
        ui.answers.push_back(yes);
        ui.signDialog = [&](CommandContext& context, const std::vector<SigningCertificate>& certificates) {
            SignRequest request{certificates.at(0).id, certificates.at(0).value, source, destination, true};
            CCryptoUtils utils;
            EXPECT_EQ(SignOneFile(context, utils, request), yes);
        };
        RunAsRunner(RunSignFiles, ui, kSerial);
        EXPECT_EQ(ui.questions,
                  std::vector<std::string>{"Overwrite file: The destination file already exists.\nDo you want to "
                                           "overwrite it?"});
        EXPECT_EQ(ui.destructive, std::vector<bool>{true});
        if (yes) {
            EXPECT_EQ(OpensslSigner(destination, source, true), ReadFile(SharedDevices().certA));
        } else {
            EXPECT_EQ(ReadFile(destination), "an older signature");
            EXPECT_TRUE(ui.shown.empty());
        }
    }
}

struct VerifyCase {
    const char* name;
    bool customCa;
    const char* caBundle;  // in the work folder; "" for none
    bool detached;
    const char* signedFile;  // in the work folder; "" for none
    std::string shown;       // empty: the verified report of signer A
};

// The dialog's checks before a verification, and the report of one that
// succeeded, against a signature the device made.
TEST(VerifyFilesBody, ChecksTheInputsThenReportsTheSigner)
{
    Devices& d = SharedDevices();
    std::string input = WriteInput("verified.bin");
    std::string signature = input + ".p7s";
    std::string errorText;
    {
        CCryptoUtils utils;
        ASSERT_NE(utils.LoadEngine(errorText, zerv_test::ProviderPath(), kSerial), nullptr) << errorText;
        ASSERT_EQ(utils.SignFile(errorText, kUserPin, kKeyId, sizeof kKeyId, input, signature, true, true), CKR_OK)
            << errorText;
    }
    const VerifyCase cases[] = {
        {"custom CA", true, "ca.pem", true, "verified.bin", ""},
        {"custom CA missing", true, "no-such-ca.pem", true, "verified.bin", "Error: CA bundle file is invalid."},
        {"custom CA empty", true, "", true, "verified.bin", "Error: CA bundle file is invalid."},
        {"signed file missing", true, "ca.pem", true, "no-such-file.bin",
         "Error: A detached signature requires the signed file to be specified."},
        {"signed file empty", true, "ca.pem", true, "",
         "Error: A detached signature requires the signed file to be specified."},
        // Unticked, the box names no signed file, whatever path came with it.
        {"not detached, a file still given", true, "ca.pem", false, "verified.bin",
         "Error: Failed to verify:\nDetached signature found but could not open detached file data.\nSignature "
         "file: SIGNATURE\nSigned file: none named"},
        // The system's bundle does not hold the test's CA.
        {"program's bundle", false, "", true, "verified.bin",
         "Error: Failed to verify:\nCertificate verification failed: unable to get local issuer certificate.\n"
         "Subject: Signer A\nIssuer: Zerv Test CA\nSignature file: SIGNATURE\nSigned file: DATA"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto inDir = [&](const char* name) { return *name ? wxString::FromUTF8(d.dir + "/" + name) : wxString(); };
        VerifyRequest request{c.customCa, inDir(c.caBundle),  false, wxString::FromUTF8(signature),
                              c.detached, inDir(c.signedFile)};
        ScriptedUserInterface ui;
        CCryptoUtils utils;
        EXPECT_EQ(VerifyOneFile(ui, utils, request), c.shown.empty());
        std::string expected = c.shown.empty() ? "Notice (Signature Verified): " +
                                                     VerifiedReport(d.certA, signature, d.dir + "/" + c.signedFile)
                                               : c.shown;
        // The files a verdict names.
        for (const auto& [name, path] : {std::pair<std::string, std::string>{"SIGNATURE", signature},
                                         std::pair<std::string, std::string>{"DATA", d.dir + "/" + c.signedFile}})
            if (size_t at = expected.find(name); at != std::string::npos)
                expected.replace(at, name.size(), path);
        EXPECT_EQ(ui.shown, std::vector<std::string>{expected});
    }
}

// A self-signed signer with no common name and a mail attribute, accepted
// as self-signed: the report says so and names the address under it.
TEST(VerifyFilesBody, ReportsASignerWithoutCommonName)
{
    Devices& d = SharedDevices();
    std::string key = d.dir + "/nameless.key", cert = d.dir + "/nameless.pem";
    std::string input = WriteInput("nameless.bin"), signature = input + ".p7m";
    ASSERT_EQ(RunToolLine("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuoted(key) + " -out " +
                          ShellQuoted(cert) + " -days 2 -subj '/O=Nameless/mail=someone@example.org'")
                  .status,
              0);
    ASSERT_EQ(
        RunToolLine("openssl cms -sign -binary -nodetach -in " + ShellQuoted(input) + " -signer " + ShellQuoted(cert) +
                    " -inkey " + ShellQuoted(key) + " -outform DER -out " + ShellQuoted(signature))
            .status,
        0);
    std::string serial = RunToolLine("openssl x509 -noout -serial -in " + ShellQuoted(cert)).output;
    ASSERT_EQ(serial.rfind("serial=", 0), 0u);
    serial = serial.substr(7, serial.find('\n') - 7);

    VerifyRequest request{true, wxString::FromUTF8(d.caPem), true, wxString::FromUTF8(signature), false, wxString()};
    ScriptedUserInterface ui;
    CCryptoUtils utils;
    ASSERT_TRUE(VerifyOneFile(ui, utils, request));
    ASSERT_EQ(ui.shown.size(), 1u);
    const std::string& report = ui.shown[0];
    EXPECT_NE(report.find("Signer Common Name: [no certificate CN]\ne-mail: someone@example.org\n"
                          "Certificate Issuer: [no certificate CN]\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nSerial: " + serial + "\n"), std::string::npos) << report;
}

}  // namespace
