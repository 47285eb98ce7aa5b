// "Sign files..." and "Verify files..." through the Tools menu and their
// dialogs, against two emulated devices (HID) that both hold a signing key
// and its certificate under the ID 01, issued by a CA the test makes.
// Signatures are read back with openssl; the verify dialog's report is
// compared with what openssl prints of the signer's certificate.

#include "../core/signing_devices.h"
#include "test_world.h"
#include "device_test_support.h"
#include "manager_harness.h"
#include "sign_file_dlg.h"
#include "verify_file_dlg.h"

#include <wx/filepicker.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using zerv_test::Contains;
using zerv_test::ReadFile;

using namespace zerv_ui_test;
using signing_test::Devices;
using zerv_test::ShellQuoted;
using signing_test::SharedDevices;

namespace {

const char* const kSigned = "Successfully signed the file.";

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A file of the test's folder with lines that end in LF, so that text and
// binary mode sign different bytes.
std::string Input(const std::string& name)
{
    std::string path = SharedDevices().dir + "/" + name;
    WriteFile(path, "Signed through the window\nsecond line\n\nno final break");
    return path;
}

// The user picks a file in a picker of the dialog (typed or chosen).
void Pick(wxDialog& dialog, int id, const std::string& path)
{
    auto* picker = FindControl<wxFilePickerCtrl>(dialog, id);
    if (picker == nullptr)
        return;
    picker->SetPath(wxString::FromUTF8(path));
    wxFileDirPickerEvent changed(wxEVT_FILEPICKER_CHANGED, picker, id, picker->GetPath());
    picker->GetEventHandler()->ProcessEvent(changed);
}

std::string PathOf(wxDialog& dialog, int id)
{
    auto* picker = FindControl<wxFilePickerCtrl>(dialog, id);
    return picker ? std::string(picker->GetPath().utf8_str()) : std::string();
}

bool Enabled(wxDialog& dialog, int id)
{
    wxWindow* control = dialog.FindWindow(id);
    return control != nullptr && control->IsEnabled();
}

// One signature the user asks for in the sign dialog.
struct Signature {
    std::string source;
    bool detached;
    std::string Output() const { return source + (detached ? ".p7s" : ".p7m"); }
    bool Text() const { return source.size() > 4 && source.substr(source.size() - 4) == ".txt"; }
};

class FileSigningTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        m_window = OpenMainWindow();
        ASSERT_EQ(DeviceSerials(m_window).size(), 2u);
    }

    // The password prompt comes once per device: the window keeps it.
    void ExpectPassword(const std::string& serial)
    {
        if (m_passwordFor == serial)
            return;
        hook().Expect(Dialog("User password required").Type(wxID_ANY, signing_test::kUserPin).Press(wxID_OK));
        m_passwordFor = serial;
    }

    // Tools > Sign files... on the device, each signature made with a press
    // of "Sign", then "&Close"; every signature succeeds.
    void Sign(const std::string& serial, const std::vector<Signature>& signatures)
    {
        SelectDevice(m_window, serial);
        ExpectPassword(serial);
        ExpectedDialog dialog = Dialog("Sign file");
        for (const Signature& s : signatures) {
            dialog
                .Do([s](wxDialog& d) {
                    Pick(d, CSignfileDlg::ID_SOURCE_FILE, s.source);
                    Tick(d, CSignfileDlg::ID_DETACHED_CHECK, s.detached);
                })
                .Press(CSignfileDlg::ID_SIGN_BUTTON);
        }
        hook().Expect(dialog.Press(wxID_CLOSE));
        for (size_t i = 0; i < signatures.size(); ++i)
            hook().Expect(MessageBox("Success", kSigned));
        ChooseMenu(m_window, ID_SIGN_FILES_MI);
        EXPECT_TRUE(hook().AllAnswered());
    }

    // Tools > Verify files... with what the user sets before "Verify", and
    // the message that must follow.
    void Verify(const std::function<void(wxDialog&)>& fill, const ExpectedDialog& outcome)
    {
        hook().Expect(Dialog("Verify file").Do(fill).Press(CVerifyfileDlg::ID_VERIFY_BUTTON).Press(wxID_CLOSE));
        hook().Expect(outcome);
        ChooseMenu(m_window, ID_VERIFY_FILES_MI);
        EXPECT_TRUE(hook().AllAnswered());
    }

    CMainWindow* m_window = nullptr;
    std::string m_passwordFor;
};

// A verification against this CA bundle (empty: the program's own).
std::function<void(wxDialog&)> Fill(const std::string& ca, const std::string& signature, bool acceptSelfSigned = false,
                                    const std::function<void(wxDialog&)>& more = nullptr)
{
    return [=](wxDialog& d) {
        if (!ca.empty()) {
            Tick(d, CVerifyfileDlg::ID_CUSTOM_CA_CHECK, true);
            Pick(d, CVerifyfileDlg::ID_CA_BUNDLE_FILE, ca);
        }
        Tick(d, CVerifyfileDlg::ID_SELF_SIGNED_CHECK, acceptSelfSigned);
        Pick(d, CVerifyfileDlg::ID_SIGNATURE_FILE, signature);
        if (more)
            more(d);
    };
}

// The report of a verification by this signer of signedFile, or when that is
// empty of the content the signature holds.
ExpectedDialog Verified(const std::string& cert, const std::string& signature, const std::string& signedFile)
{
    return MessageBox("Signature Verified", signing_test::VerifiedReport(cert, signature, signedFile));
}

ExpectedDialog Verified(const std::string& cert, const Signature& s)
{
    return Verified(cert, s.Output(), s.detached ? s.source : "");
}

TEST_F(FileSigningTest, EveryKindOfSignatureVerifiesWithOpensslAndTheVerifyDialog)
{
    Devices& d = SharedDevices();
    const std::vector<Signature> signatures = {
        {Input("binary-detached.pdf"), true},
        {Input("binary-enveloping.pdf"), false},
        {Input("text-detached.txt"), true},
        {Input("text-enveloping.txt"), false},
    };
    Sign(signing_test::kSerial, signatures);
    for (const Signature& s : signatures) {
        SCOPED_TRACE(s.Output());
        EXPECT_EQ(signing_test::OpensslSigner(s.Output(), s.detached ? s.source : "", !s.Text()), ReadFile(d.certA));
        Verify(Fill(d.caPem, s.Output()), Verified(d.certA, s));
    }
}

// Each signature loads and finalizes the provider on its own: three runs of
// the command, then the manager's own device work, all succeed.
TEST_F(FileSigningTest, ThreeSigningsThenABackupAllSucceed)
{
    Devices& d = SharedDevices();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Signature s{Input("again-" + std::to_string(i) + ".bin"), true};
        Sign(signing_test::kSerial, {s});
        EXPECT_EQ(signing_test::OpensslSigner(s.Output(), s.source, true), ReadFile(d.certA));
    }
    std::string backup = d.dir + "/after-signing.zbk";
    hook().Expect(FileChooser("Save the device backup file", backup));
    hook().Expect(MessageBox("", "Backup completed.\nFile: " + backup));
    ChooseMenu(m_window, ID_BACKUP_MI);
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_GT(ReadFile(backup).size(), 0u);
}

// Both devices hold a key with the ID 01: the selected one signs.
TEST_F(FileSigningTest, TheSelectedDevicesKeySigns)
{
    Devices& d = SharedDevices();
    for (const auto& [serial, cert] :
         {std::make_pair(signing_test::kSecondSerial, d.certB), std::make_pair(signing_test::kSerial, d.certA)}) {
        SCOPED_TRACE(serial);
        Signature s{Input("chosen-" + serial + ".bin"), false};
        Sign(serial, {s});
        EXPECT_EQ(signing_test::OpensslSigner(s.Output(), "", true), ReadFile(cert));
        Verify(Fill(d.caPem, s.Output()), Verified(cert, s));
    }
}

// Two certificates under the ID 01 of one device, both for its key: the one
// the CA issued and one the key signed itself, which pkcs11-tool wrote. The
// dialog names each beyond its ID, and each signature carries the one chosen,
// as openssl reads it, verified against its own issuer.
TEST_F(FileSigningTest, TheChosenOfTwoCertificatesUnderOneIdSigns)
{
    Devices& d = SharedDevices();
    const std::string selfSigned = d.dir + "/Signer A self.pem";
    CommandResult made = RunShell("openssl req -x509 -new -key " + ShellQuoted(d.dir + "/Signer A.key") +
                                  " -subj /CN=Signer-A-itself -days 2 -out " + ShellQuoted(selfSigned));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string tool =
        "pkcs11-tool --module " + ShellQuoted(zerv_test::ProviderPath()) + " --login --pin " + signing_test::kUserPin;
    zerv_test::UseHidEmulators({d.a.get()});
    made = RunShell(tool + " --write-object " + ShellQuoted(selfSigned) + " --type cert --id 01 --label selfsigned");
    zerv_test::UseHidEmulators({d.a.get(), d.b.get()});
    ASSERT_EQ(made.status, 0) << made.output;
    struct Removal {
        Devices& d;
        std::string tool;
        ~Removal()
        {
            zerv_test::UseHidEmulators({d.a.get()});
            RunShell(tool + " --delete-object --type cert --label selfsigned");
            zerv_test::UseHidEmulators({d.a.get(), d.b.get()});
        }
    } removal{d, tool};

    // Each press of "Sign" after choosing the certificate whose item names
    // this issuer; the items are read as the dialog shows them.
    const Signature itself{Input("chosen-itself.bin"), false}, byCa{Input("chosen-by-ca.bin"), false};
    std::vector<std::string> items;
    SelectDevice(m_window, signing_test::kSerial);
    ExpectPassword(signing_test::kSerial);
    ExpectedDialog dialog = Dialog("Sign file");
    for (const auto& [s, issuer] : {std::make_pair(itself, "Signer-A-itself"), std::make_pair(byCa, "Zerv Test CA")}) {
        dialog
            .Do([s = s, issuer = std::string(issuer), &items](wxDialog& d) {
                auto* choice = FindControl<wxChoice>(d, CSignfileDlg::ID_CERTIFICATE_CHOICE);
                ASSERT_NE(choice, nullptr);
                items.clear();
                for (unsigned i = 0; i < choice->GetCount(); ++i) {
                    items.push_back(std::string(choice->GetString(i).utf8_str()));
                    if (Contains(items.back(), "issued by " + issuer + ","))
                        choice->SetSelection(static_cast<int>(i));
                }
                Pick(d, CSignfileDlg::ID_SOURCE_FILE, s.source);
                Tick(d, CSignfileDlg::ID_DETACHED_CHECK, s.detached);
            })
            .Press(CSignfileDlg::ID_SIGN_BUTTON);
    }
    hook().Expect(dialog.Press(wxID_CLOSE));
    hook().Expect(MessageBox("Success", kSigned));
    hook().Expect(MessageBox("Success", kSigned));
    ChooseMenu(m_window, ID_SIGN_FILES_MI);
    EXPECT_TRUE(hook().AllAnswered());

    ASSERT_EQ(items.size(), 2u);
    for (const std::string& item : items)
        EXPECT_TRUE(Contains(item, "(ID 0x01): Signer A, issued by ") || Contains(item, "(ID 0x01): Signer-A-itself"))
            << item;
    EXPECT_NE(items[0], items[1]);
    // openssl takes each signature against the chosen certificate's issuer.
    EXPECT_EQ(signing_test::OpensslSigner(byCa.Output(), "", true), ReadFile(d.certA));
    const std::string signer = itself.Output() + ".signer.pem";
    CommandResult verified =
        RunShell("openssl cms -verify -binary -inform DER -in " + ShellQuoted(itself.Output()) + " -CAfile " +
                 ShellQuoted(selfSigned) + " -out /dev/null -signer " + ShellQuoted(signer));
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(ReadFile(signer), ReadFile(selfSigned));
}

// An enveloping signature holds the signed content: saved over the user's
// owner-only file through a link, it lands in that file and stays owner-only.
TEST_F(FileSigningTest, ASignatureSavedThroughALinkOverAnOwnerOnlyFileStaysOwnerOnly)
{
    Devices& d = SharedDevices();
    Signature s{Input("private-report.pdf"), false};
    const std::string folder = d.dir + "/private-signatures", target = folder + "/private-report.pdf.p7m";
    std::filesystem::create_directories(folder);
    WriteFile(target, "an older signature");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::remove(s.Output().c_str());
    ASSERT_EQ(symlink(target.c_str(), s.Output().c_str()), 0);

    SelectDevice(m_window, signing_test::kSerial);
    ExpectPassword(signing_test::kSerial);
    hook().Expect(Dialog("Sign file")
                      .Do([&](wxDialog& dialog) {
                          Pick(dialog, CSignfileDlg::ID_SOURCE_FILE, s.source);
                          Tick(dialog, CSignfileDlg::ID_DETACHED_CHECK, false);
                      })
                      .Press(CSignfileDlg::ID_SIGN_BUTTON)
                      .Press(wxID_CLOSE));
    hook().Expect(
        MessageBox("Overwrite file", "The destination file already exists.\nDo you want to overwrite it?", wxID_YES));
    hook().Expect(MessageBox("Success", kSigned));
    ChooseMenu(m_window, ID_SIGN_FILES_MI);
    EXPECT_TRUE(hook().AllAnswered());

    struct stat link = {}, file = {};
    ASSERT_EQ(lstat(s.Output().c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
    ASSERT_EQ(stat(target.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(signing_test::OpensslSigner(target, "", true), ReadFile(d.certA)) << "the file the link names is signed";
}

struct Failure {
    const char* name;
    std::function<std::function<void(wxDialog&)>(Devices&)> fill;  // the user's choices in the dialog
    std::string message;                                           // the error box's text, or empty for the report
    const std::string* signer = nullptr;          // the report's signer certificate; null: the self signer's
    std::string signature = {}, signedFile = {};  // what the report names
};

TEST_F(FileSigningTest, VerificationFailuresShowTheirText)
{
    Devices& d = SharedDevices();
    // A signature of the device and one of a signer outside any CA.
    Signature device{Input("failures.bin"), true};
    Signature enveloping{Input("enveloping.bin"), false};
    Sign(signing_test::kSerial, {device, enveloping});
    // An S/MIME signature (multipart, its content the file's bytes) and a file
    // that is neither signed content.
    std::string smimeContent = Input("smime.bin");
    std::string smime = smimeContent + ".p7s";
    ASSERT_EQ(signing_test::RunToolLine("openssl cms -sign -binary -in " + ShellQuoted(smimeContent) + " -signer " +
                                        ShellQuoted(d.selfSignedCert) + " -inkey " + ShellQuoted(d.selfSignedKey) +
                                        " -outform SMIME -out " + ShellQuoted(smime))
                  .status,
              0);
    std::string other = d.dir + "/other.bin";
    WriteFile(other, "Signed through the window\nbut not this line");
    auto naming = [](const std::string& file) {
        return [file](wxDialog& dialog) {
            Tick(dialog, CVerifyfileDlg::ID_DETACHED_CHECK, true);
            Pick(dialog, CVerifyfileDlg::ID_SIGNED_FILE, file);
        };
    };
    std::string selfSigned = Input("self.bin") + ".p7s";
    ASSERT_EQ(signing_test::RunToolLine("openssl cms -sign -binary -in " + ShellQuoted(d.dir + "/self.bin") +
                                        " -signer " + ShellQuoted(d.selfSignedCert) + " -inkey " +
                                        ShellQuoted(d.selfSignedKey) + " -outform DER -out " + ShellQuoted(selfSigned))
                  .status,
              0);
    std::string modified = Input("modified.bin");
    std::string modifiedSignature = modified + ".p7s";
    WriteFile(modifiedSignature, ReadFile(device.Output()));
    WriteFile(modified, "changed after signing");
    std::string notSignature = d.dir + "/garbage.p7m";
    WriteFile(notSignature, "this is not a signature\n");
    std::string orphan = d.dir + "/orphan.bin.p7s";  // its signed file is not there
    WriteFile(orphan, ReadFile(device.Output()));

    const std::string failed = "Failed to verify:\n";
    // What every verdict ends with: the files it is about.
    auto files = [](const std::string& signature, const std::string& signedFile) {
        return "\nSignature file: " + signature + "\nSigned file: " + signedFile;
    };
    const Failure failures[] = {
        {"wrong CA", [&](Devices& dv) { return Fill(dv.otherCa, device.Output()); },
         failed +
             "Certificate verification failed: unable to get local issuer certificate.\nSubject: Signer A\n"
             "Issuer: Zerv Test CA" +
             files(device.Output(), device.source)},
        {"self-signed", [&](Devices& dv) { return Fill(dv.caPem, selfSigned); },
         failed +
             "Certificate verification failed: self-signed certificate.\nSubject: Self Signer\n"
             "Issuer: Self Signer" +
             files(selfSigned, d.dir + "/self.bin")},
        {"self-signed accepted", [&](Devices& dv) { return Fill(dv.caPem, selfSigned, true); }, "", nullptr, selfSigned,
         d.dir + "/self.bin"},
        {"modified content", [&](Devices& dv) { return Fill(dv.caPem, modifiedSignature); },
         failed + "Invalid signature." + files(modifiedSignature, modified)},
        {"detached data missing", [&](Devices& dv) { return Fill(dv.caPem, orphan); },
         "A detached signature requires the signed file to be specified."},
        {"detached data not given",
         [&](Devices& dv) {
             return Fill(dv.caPem, device.Output(), false,
                         [](wxDialog& dialog) { Tick(dialog, CVerifyfileDlg::ID_DETACHED_CHECK, false); });
         },
         failed + "Detached signature found but could not open detached file data." +
             files(device.Output(), "none named")},
        {"enveloping, another file named",
         [&](Devices& dv) { return Fill(dv.caPem, enveloping.Output(), false, naming(other)); },
         failed + "The signature holds its own content, which is not the content of the signed file." +
             files(enveloping.Output(), other)},
        {"enveloping, its content named",
         [&](Devices& dv) { return Fill(dv.caPem, enveloping.Output(), false, naming(enveloping.source)); }, "",
         &d.certA, enveloping.Output(), enveloping.source},
        {"s/mime, another file named", [&](Devices& dv) { return Fill(dv.caPem, smime, true, naming(other)); },
         failed + "The signature holds its own content, which is not the content of the signed file." +
             files(smime, other)},
        {"s/mime, its content named", [&](Devices& dv) { return Fill(dv.caPem, smime, true); }, "", nullptr, smime,
         smimeContent},
        {"not a signature", [&](Devices& dv) { return Fill(dv.caPem, notSignature); },
         failed + "Invalid signature file." + files(notSignature, "none named")},
        {"custom CA bundle missing", [&](Devices& dv) { return Fill(dv.dir + "/no-such-ca.pem", device.Output()); },
         "CA bundle file is invalid."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Verify(f.fill(d), f.message.empty()
                              ? Verified(f.signer ? *f.signer : d.selfSignedCert, f.signature, f.signedFile)
                              : MessageBox("Error", f.message));
    }
}

// The detached box ticked, a file named, the box unticked: the signed-file
// field is emptied and greyed, and the verdict is about the content the
// enveloping signature holds, never about the file that was named.
TEST_F(FileSigningTest, AfterUntickingDetachedTheVerdictNamesTheSignaturesOwnContent)
{
    Devices& d = SharedDevices();
    Signature enveloping{Input("shown.bin"), false};
    Sign(signing_test::kSerial, {enveloping});
    std::string other = d.dir + "/unticked.bin";
    WriteFile(other, "a file the user named, then unticked");
    for (const std::string& named : {other, enveloping.source}) {
        SCOPED_TRACE(named);
        std::string fieldAfter = "(not read)";
        bool enabledAfter = true;
        std::function<void(wxDialog&)> fill = Fill(d.caPem, enveloping.Output(), false, [&](wxDialog& dialog) {
            Tick(dialog, CVerifyfileDlg::ID_DETACHED_CHECK, true);
            Pick(dialog, CVerifyfileDlg::ID_SIGNED_FILE, named);
            Tick(dialog, CVerifyfileDlg::ID_DETACHED_CHECK, false);
            fieldAfter = PathOf(dialog, CVerifyfileDlg::ID_SIGNED_FILE);
            enabledAfter = Enabled(dialog, CVerifyfileDlg::ID_SIGNED_FILE);
        });
        std::string report = signing_test::VerifiedReport(d.certA, enveloping.Output(), "");
        // A path named stands on a line of its own.
        EXPECT_FALSE(Contains(report, "\n" + named + "\n")) << report;
        EXPECT_FALSE(Contains(report, "signed file:")) << report;
        Verify(fill, MessageBox("Signature Verified", report));
        EXPECT_EQ(fieldAfter, "");
        EXPECT_FALSE(enabledAfter);
    }
    // Ticked again with the content named: the verdict names that file.
    Verify(Fill(d.caPem, enveloping.Output(), false,
                [&](wxDialog& dialog) {
                    Tick(dialog, CVerifyfileDlg::ID_DETACHED_CHECK, false);
                    Tick(dialog, CVerifyfileDlg::ID_DETACHED_CHECK, true);
                    Pick(dialog, CVerifyfileDlg::ID_SIGNED_FILE, enveloping.source);
                }),
           Verified(d.certA, enveloping.Output(), enveloping.source));
}

// What the pickers and boxes of the two dialogs do before anything is signed
// or verified, and an overwrite declined.
TEST_F(FileSigningTest, TheDialogsFollowTheChosenFiles)
{
    std::string report = Input("report.pdf");
    std::string older = report + ".p7s";
    WriteFile(older, "an older signature");
    std::map<std::string, std::string> seen;
    SelectDevice(m_window, signing_test::kSerial);
    ExpectPassword(signing_test::kSerial);
    hook().Expect(Dialog("Sign file")
                      .Do([&](wxDialog& d) {
                          seen["sign enabled at first"] = Enabled(d, CSignfileDlg::ID_SIGN_BUTTON) ? "yes" : "no";
                          seen["source enabled"] = Enabled(d, CSignfileDlg::ID_SOURCE_FILE) ? "yes" : "no";
                          Pick(d, CSignfileDlg::ID_SOURCE_FILE, report);
                          seen["ticked"] = PathOf(d, CSignfileDlg::ID_DESTINATION_FILE);
                          Tick(d, CSignfileDlg::ID_DETACHED_CHECK, false);
                          seen["unticked"] = PathOf(d, CSignfileDlg::ID_DESTINATION_FILE);
                          Tick(d, CSignfileDlg::ID_DETACHED_CHECK, true);
                          seen["sign enabled"] = Enabled(d, CSignfileDlg::ID_SIGN_BUTTON) ? "yes" : "no";
                      })
                      .Press(CSignfileDlg::ID_SIGN_BUTTON)
                      .Do([&](wxDialog& d) {
                          auto* source = FindControl<wxFilePickerCtrl>(d, CSignfileDlg::ID_SOURCE_FILE);
                          if (source)
                              source->SetPath(wxString::FromUTF8(report + ".gone"));
                          Tick(d, CSignfileDlg::ID_DETACHED_CHECK, false);
                          seen["no such source"] = PathOf(d, CSignfileDlg::ID_DESTINATION_FILE);
                      })
                      .Press(wxID_CLOSE));
    hook().Expect(MessageBox("Overwrite file", "The destination file already exists.\nDo you want to overwrite it?",
                             kPressEnter));
    ChooseMenu(m_window, ID_SIGN_FILES_MI);
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"sign enabled at first", "no"},
                                                        {"source enabled", "yes"},
                                                        {"ticked", report + ".p7s"},
                                                        {"unticked", report + ".p7m"},
                                                        {"sign enabled", "yes"},
                                                        {"no such source", report + ".p7s"}}));
    EXPECT_EQ(ReadFile(older), "an older signature") << "Enter answers No";

    struct PickCase {
        std::string signature;
        bool detached;
        std::string signedFile;
    };
    const std::string dir = SharedDevices().dir;
    const PickCase picks[] = {{dir + "/contract.pdf.p7s", true, dir + "/contract.pdf"},
                              {dir + "/contract.P7M", false, ""},
                              {dir + "/contract.P7S", true, dir + "/contract"}};
    std::vector<std::string> got, wanted;
    hook().Expect(Dialog("Verify file")
                      .Do([&](wxDialog& d) {
                          got.push_back(std::string("verify enabled at first: ") +
                                        (Enabled(d, CVerifyfileDlg::ID_VERIFY_BUTTON) ? "yes" : "no"));
                          for (const PickCase& p : picks) {
                              Pick(d, CVerifyfileDlg::ID_SIGNATURE_FILE, p.signature);
                              auto* box = FindControl<wxCheckBox>(d, CVerifyfileDlg::ID_DETACHED_CHECK);
                              got.push_back(p.signature + ": " + (box && box->GetValue() ? "detached " : "") +
                                            PathOf(d, CVerifyfileDlg::ID_SIGNED_FILE) +
                                            (Enabled(d, CVerifyfileDlg::ID_SIGNED_FILE) ? " enabled" : ""));
                              wanted.push_back(p.signature + ": " + (p.detached ? "detached " : "") + p.signedFile +
                                               (p.detached ? " enabled" : ""));
                          }
                          got.push_back(std::string("CA picker: ") +
                                        (Enabled(d, CVerifyfileDlg::ID_CA_BUNDLE_FILE) ? "enabled" : "disabled"));
                          Tick(d, CVerifyfileDlg::ID_CUSTOM_CA_CHECK, true);
                          got.push_back(std::string("CA picker: ") +
                                        (Enabled(d, CVerifyfileDlg::ID_CA_BUNDLE_FILE) ? "enabled" : "disabled"));
                      })
                      .Press(wxID_CLOSE));
    ChooseMenu(m_window, ID_VERIFY_FILES_MI);
    EXPECT_TRUE(hook().AllAnswered());
    wanted.insert(wanted.begin(), "verify enabled at first: no");
    wanted.push_back("CA picker: disabled");
    wanted.push_back("CA picker: enabled");
    EXPECT_EQ(got, wanted);
}

// Verification needs no device: with none listed, the menu and a file event
// both open the dialog, and a signature verifies.
TEST_F(FileSigningTest, VerificationWorksWithNoDeviceListed)
{
    Devices& d = SharedDevices();
    Signature s{Input("offline.txt"), true};
    Sign(signing_test::kSecondSerial, {s});
    zerv_test::UseHidEmulators({});
    CMainWindow* window = OpenMainWindow();
    EXPECT_TRUE(DeviceSerials(window).empty());

    hook().Expect(
        Dialog("Verify file").Do(Fill(d.caPem, s.Output())).Press(CVerifyfileDlg::ID_VERIFY_BUTTON).Press(wxID_CLOSE));
    hook().Expect(Verified(d.certB, s));
    ChooseMenu(window, ID_VERIFY_FILES_MI);

    // The event names the signature: the detached rules apply before the user acts.
    std::string signedFile;
    hook().Expect(Dialog("Verify file")
                      .Do([&](wxDialog& dialog) {
                          signedFile = PathOf(dialog, CVerifyfileDlg::ID_SIGNED_FILE);
                          Tick(dialog, CVerifyfileDlg::ID_CUSTOM_CA_CHECK, true);
                          Pick(dialog, CVerifyfileDlg::ID_CA_BUNDLE_FILE, d.caPem);
                      })
                      .Press(CVerifyfileDlg::ID_VERIFY_BUTTON)
                      .Press(wxID_CLOSE));
    hook().Expect(Verified(d.certB, s));
    wxCommandEvent fileEvent(wxEVT_BUTTON, ID_FILE_EVENT);
    fileEvent.SetString(wxString::FromUTF8(s.Output()));
    window->GetEventHandler()->ProcessEvent(fileEvent);
    Settle();
    EXPECT_TRUE(hook().AllAnswered());
    EXPECT_EQ(signedFile, s.source);

    zerv_test::UseHidEmulators({d.a.get(), d.b.get()});
}

}  // namespace

int main(int argc, char** argv)
{
    Devices& devices = SharedDevices();
    int result = RunGuiTests(argc, argv, [&devices] {
        signing_test::StartDevices(devices, zerv_test::MakeTempDir("zerv-signing-"));
        return std::string("{}");
    });
    signing_test::StopDevices(devices);
    return result;
}
