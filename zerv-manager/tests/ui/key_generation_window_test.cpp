// The key generation commands through the Tools menu and their dialogs,
// against the device behind a network daemon: each key is read back with
// pkcs11-tool and used, the signature or the cipher text checked with
// openssl. The RSA pair is made by the background job behind its progress
// dialog.

#include "test_world.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "job_progress_dlg.h"
#include "key_generation_dlg.h"
#include "manager_harness.h"
#include "update_server.h"
#include "worker_thread.h"
#include "crypto_utils.h"

#include <nlohmann/json.hpp>
#include <wx/choice.h>
#include <wx/spinctrl.h>
#include <wx/stopwatch.h>
#include <wx/valtext.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

using namespace zerv_ui_test;
namespace fs = std::filesystem;

namespace {

// The daemon behind the device, shared by every test of this program and handed to
// RunGuiTestsWithDaemon in main; SetUp restarts it whenever an earlier test left it stopped.
std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;

// The serial of the only device the window must list; main passes it on, and SaveEcPublicKey picks
// its slot by it.
const char* const kKeyDeviceSerial = "0D0E0F101113";

using zerv_test::Contains;

// The block of pkcs11-tool -O of the object of this kind and label; empty
// when there is none.
std::string ObjectBlock(const std::string& kind, const std::string& label)
{
    // Several blocks can match the same kind and label; the last one listed is taken.
    std::vector<std::string> blocks = ObjectBlocks(kind, label);
    // An empty string stands for no match, so callers can test it with empty() or search it with
    // Contains without a separate check.
    return blocks.empty() ? std::string() : blocks.back();
}

std::vector<wxString> Items(wxChoice* choice)
{
    // Copies the entries in their displayed order so they can be compared with a whole vector at
    // once.
    std::vector<wxString> items;
    for (unsigned i = 0; i < choice->GetCount(); ++i)
        items.push_back(choice->GetString(i));
    return items;
}

// An attribute of the object with this label as the device's state file holds it.
std::string StoredAttribute(const std::string& label, CK_ATTRIBUTE_TYPE type)
{
    // The state file is JSON: "objects" is an array whose "attrs" map the decimal number of an
    // attribute type to its value as a hex string.
    std::ifstream in(g_daemon->stateFile());
    // Parsing with exceptions off gives a discarded value on bad input; is_object() is then false
    // and the "(no state)" text below is returned.
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    // The two failure texts differ from each other and from any hex value, so an assertion message
    // tells which lookup failed.
    if (!state.is_object() || !state["objects"].is_array())
        return "(no state)";
    for (const auto& object : state["objects"]) {
        const auto& attrs = object["attrs"];
        // Labels are kept as hex, so the plain label is converted before the comparison; the first
        // object carrying the label wins.
        if (attrs.value(std::to_string(CKA_LABEL), std::string()) != zerv_test::ToHex(label))
            continue;
        // An object without this attribute gives an empty string.
        return attrs.value(std::to_string(type), std::string());
    }
    return "(no such object)";
}

// The EC public key of this ID as the device gives it out, written as PEM to path.
void SaveEcPublicKey(const std::string& id, const std::string& path)
{
    CProviderScope scope;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    // ASSERT_* in a void helper returns from the helper only; the calling test carries on unless
    // it checks HasFatalFailure.
    ASSERT_TRUE(FindSlotBySerial(kKeyDeviceSerial, slot, info));
    CCryptoUtils utils;
    CSessionGuard session;
    std::string error;
    // Logs in with the user PIN, since the lookup below runs through this logged-in session.
    ASSERT_EQ(utils.OpenSessionAndLogin(session, error, slot, kUserPin, CKU_USER, CKF_SERIAL_SESSION), CKR_OK);
    CK_OBJECT_HANDLE object = 0;
    // count is the room in the array on the way in and the number found on the way out; exactly
    // one public key must carry the ID.
    CK_ULONG count = 1;
    ASSERT_EQ(utils.FindObjectsById(session.m_session, CKO_PUBLIC_KEY, &object, count,
                                    reinterpret_cast<const CK_BYTE*>(id.data()), id.size()),
              CKR_OK);
    ASSERT_EQ(count, 1u);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    EXPECT_EQ(utils.LoadECPublicKey(error, session.m_session, object, pk), CKR_OK) << error;
    // mbedtls writes a NUL-terminated PEM into this zero-filled buffer; 4096 bytes is the room it
    // is given.
    std::string pem(4096, '\0');
    EXPECT_EQ(mbedtls_pk_write_pubkey_pem(&pk, reinterpret_cast<unsigned char*>(&pem[0]), pem.size()), 0);
    // The key context is freed on every path that reaches here, before the file is written.
    mbedtls_pk_free(&pk);
    // Only the text before the first NUL goes to the file, so the unused buffer tail is dropped.
    std::ofstream(path) << pem.substr(0, pem.find('\0'));
}

// Types the user PIN into whichever text field the prompt has, then presses OK.
ExpectedDialog UserPassword() { return Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK); }

// Each test starts from a reset device, a fresh temporary folder and an open main window that
// lists exactly the key device.
class KeyGenerationTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (!g_daemon->running())
            g_daemon->restart();
        // The tests depend on this reset: the cancel test, for example, requires that no key
        // object exists at all.
        ResetDevice(*g_daemon, "keys");
        m_dir = zerv_test::MakeTempDir("zerv-keys-");
        m_window = OpenMainWindow();
        // Every later step talks to this single device, so a different device list stops the test
        // here.
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kKeyDeviceSerial});
    }
    void TearDown() override
    {
        // The base fixture's tear-down runs before the folder holding the tests' files is removed.
        ManagerTest::TearDown();
        fs::remove_all(m_dir);
    }

    // Tools > Generate RSA Key Pair... with these answers; the public key
    // saved to pemPath (empty: the chooser is cancelled). Returns as soon as
    // the job runs.
    void StartRsa(const std::string& label, const std::string& id, int bits, const std::string& pemPath,
                  bool extractable = false, bool passwordCached = false)
    {
        // Expectations are answered in the order they are queued: the key dialog, then the
        // password prompt, then the chooser for the PEM file.
        hook().Expect(Dialog("Generate RSA Key Pair")
                          .Do([bits, extractable](wxDialog& dialog) {
                              auto* spin = FindControl<wxSpinCtrl>(dialog, CGenerateKeyPairDlg::ID_KEY_SIZE);
                              if (spin != nullptr) {
                                  // The default size is checked before it is changed; FindControl
                                  // may give null, and the check is then skipped.
                                  EXPECT_EQ(spin->GetValue(), kRsaDefaultBits);
                              }
                              SetSpin(dialog, CGenerateKeyPairDlg::ID_KEY_SIZE, bits);
                              Tick(dialog, CGenerateKeyPairDlg::ID_EXTRACTABLE, extractable);
                          })
                          .Type(CGenerateKeyPairDlg::ID_LABEL, label)
                          .Type(CGenerateKeyPairDlg::ID_ID, id)
                          .Press(wxID_OK));
        // After a first job has verified the password, no prompt appears, and queuing one would
        // leave it unanswered.
        if (!passwordCached)
            hook().Expect(UserPassword());  // after the dialog
        hook().Expect(FileChooser("Save the public key PEM file", pemPath));
        // The menu command comes last, once every dialog it opens has an answer queued.
        ChooseMenu(m_window, ID_GENERATE_RSA_KEY_PAIR_MI);
    }

    // The device signs data with the private key of this ID; openssl
    // verifies the signature with the public key in publicKeyPath.
    void ExpectDeviceSignatureVerifies(const std::string& id, const std::string& mechanism,
                                       const std::string& publicKeyPath, const std::string& keyForm)
    {
        std::string data = m_dir + "/data", signature = m_dir + "/signature";
        std::ofstream(data) << "the data the device signs";
        // pkcs11-tool takes the ID in hex form; the openssl signature format is the form openssl
        // dgst reads back.
        Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --sign --id " + zerv_test::ToHex(id) + " -m " +
                   mechanism + " --signature-format openssl -i " + data + " -o " + signature);
        // openssl hashes the data with SHA-256 and checks the device's signature against the given
        // public key.
        CommandResult verify = RunShell("openssl dgst -sha256 -keyform " + keyForm + " -verify " + publicKeyPath +
                                        " -signature " + signature + " " + data);
        EXPECT_EQ(verify.status, 0) << verify.output;
        // Both the exit status and the "Verified OK" text are required.
        EXPECT_TRUE(Contains(verify.output, "Verified OK")) << verify.output;
    }

    std::string m_dir;
    CMainWindow* m_window = nullptr;
};

TEST_F(KeyGenerationTest, RsaPairOnTheWorkerIsListedAndSigns)
{
    std::string pem = m_dir + "/public.pem";
    StartRsa("rsa2048", "r1", 2048, pem);
    // While the job runs its progress dialog is open, the device rows are
    // disabled and a refresh is refused.
    if (m_window->JobRunning()) {
        EXPECT_NE(m_window->JobProgressDialog(), nullptr);
        EXPECT_FALSE(m_window->GetMenuBar()->IsEnabled(ID_GENERATE_EC_KEY_PAIR_MI));
        // The refresh is refused, so the device list stays exactly as it was.
        Click(m_window, ID_REFRESH_BUTTON);
        EXPECT_EQ(DeviceSerials(m_window), std::vector<std::string>{kKeyDeviceSerial});
    }
    // Once the job ends, its progress dialog is gone and the menus and window are enabled again.
    WaitForJob(m_window);
    EXPECT_EQ(m_window->JobProgressDialog(), nullptr);
    EXPECT_TRUE(m_window->GetMenuBar()->IsEnabled(ID_GENERATE_EC_KEY_PAIR_MI));
    EXPECT_TRUE(m_window->IsEnabled());

    std::string privateKey = ObjectBlock("Private Key Object; RSA", "rsa2048");
    // On failure the whole object listing is printed to show what the device does hold.
    ASSERT_FALSE(privateKey.empty()) << Pkcs11Tool(std::string("--login --pin ") + kUserPin + " -O");
    // pkcs11-tool shows the ID in hex: "r1" is the bytes 72 and 31, giving 7231.
    EXPECT_TRUE(std::regex_search(privateKey, std::regex("ID: +7231\n"))) << privateKey;
    EXPECT_TRUE(Contains(privateKey, "sign")) << privateKey;
    // StartRsa leaves extractable off by default, so the private key is never extractable.
    EXPECT_TRUE(Contains(privateKey, "never extractable")) << privateKey;
    std::string publicKey = ObjectBlock("Public Key Object; RSA", "rsa2048");
    EXPECT_TRUE(Contains(publicKey, "2048 bits")) << publicKey;

    // The PEM that the chooser saved must hold a 2048-bit key in openssl's reading.
    CommandResult key = RunShell("openssl pkey -pubin -in " + pem + " -noout -text");
    EXPECT_TRUE(Contains(key.output, "2048 bit")) << key.output;
    ExpectDeviceSignatureVerifies("r1", "SHA256-RSA-PKCS", pem, "PEM");
}

TEST_F(KeyGenerationTest, TwoJobsInTurnEachCloseTheirOwnProgressDialog)
{
    // Two jobs run one after the other in the same window, each one waited for before the next
    // starts.
    for (const char* label : {"first", "second"}) {
        SCOPED_TRACE(label);
        // The second job uses the password the first one verified.
        StartRsa(label, label, 1024, m_dir + "/" + label + ".pem", true, std::string(label) == "second");
        // The dialog is taken before waiting; it may already be null if the job finished.
        CJobProgressDlg* own = m_window->JobProgressDialog();
        if (m_window->JobRunning()) {
            EXPECT_NE(own, nullptr);
        }
        WaitForJob(m_window);
        EXPECT_EQ(m_window->JobProgressDialog(), nullptr);
        // Beyond the cleared pointer, no progress dialog may remain among the top-level windows.
        for (wxWindow* top : wxTopLevelWindows)
            EXPECT_EQ(dynamic_cast<CJobProgressDlg*>(top), nullptr);
        std::string block = ObjectBlock("Private Key Object; RSA", label);
        EXPECT_TRUE(Contains(ObjectBlock("Public Key Object; RSA", label), "1024 bits"));
        // Both jobs tick extractable, so their private keys must not be marked never extractable.
        EXPECT_FALSE(Contains(block, "never extractable")) << block;
        EXPECT_TRUE(fs::file_size(m_dir + "/" + label + ".pem") > 0);
    }
}

TEST_F(KeyGenerationTest, ClosingTheWindowDuringA4096BitJobWaitsForIt)
{
    // An empty PEM path cancels the chooser; 4096 bits takes long enough that the job is still
    // running below.
    StartRsa("big", "b4", 4096, "");
    // Drops the expectations still queued, since the job's end is never shown in a window that has
    // closed.
    hook().Clear();  // the window closes before the job's end is shown
    ASSERT_TRUE(m_window->JobRunning());
    // A forced close has to wait for the job to end before the window goes.
    EXPECT_TRUE(m_window->Close(true));
    Settle();
    // After Settle neither the main window nor the progress dialog may be left.
    for (wxWindow* top : wxTopLevelWindows) {
        EXPECT_EQ(dynamic_cast<CMainWindow*>(top), nullptr);
        EXPECT_EQ(dynamic_cast<CJobProgressDlg*>(top), nullptr);
    }
    // The window no longer exists, so the pointer is cleared.
    m_window = nullptr;
    // The job ran to its end before the window went: the key is there.
    std::string block = ObjectBlock("Public Key Object; RSA", "big");
    EXPECT_TRUE(Contains(block, "4096 bits")) << block;
}

TEST_F(KeyGenerationTest, ThreadThatCannotBeCreatedLeavesTheWindowUsable)
{
    // Only the next worker creation fails; the error box below reports it.
    CWorkerThread::RefuseNextCreate();
    hook().Expect(Dialog("Generate RSA Key Pair")
                      .Type(CGenerateKeyPairDlg::ID_LABEL, "none")
                      .Type(CGenerateKeyPairDlg::ID_ID, "n1")
                      .Press(wxID_OK));
    hook().Expect(UserPassword());
    // The error box comes after the dialog and the password, so the key's answers were already
    // given.
    hook().Expect(MessageBox("Error", "Can't create thread!"));
    ChooseMenu(m_window, ID_GENERATE_RSA_KEY_PAIR_MI);
    // A failed creation leaves no job, no busy device and no progress dialog behind, and the menu
    // command stays enabled.
    EXPECT_FALSE(m_window->JobRunning());
    EXPECT_FALSE(m_window->DeviceBusy());
    EXPECT_EQ(m_window->JobProgressDialog(), nullptr);
    EXPECT_TRUE(m_window->GetMenuBar()->IsEnabled(ID_GENERATE_RSA_KEY_PAIR_MI));
    // No key was made under the label.
    EXPECT_TRUE(ObjectBlock("Private Key Object", "none").empty());
}

struct EcCase {
    // family is an index into the curve choice.
    int family;
    // bits is the size as the bits choice shows it.
    wxString bits;
    // label is built from both, e.g. family 1 with size 224 gives "ec1x224", so each case makes
    // distinct objects.
    std::string label;
};

// Every (family, size) the EC dialog offers, read from the dialog itself.
std::vector<EcCase> OfferedCurves(wxWindow* parent)
{
    // The dialog is built directly and never shown; it is only read.
    CGenerateECKeyPairDlg ec(parent, kDialogId, "Generate EC Key Pair", wxDefaultPosition, wxSize(400, 300), wxCAPTION);
    std::vector<EcCase> offered;
    for (unsigned family = 0; family < ec.m_curveChoice->GetCount(); ++family) {
        // SetSelection sends no event, so the choice event is processed by hand to make the dialog
        // fill the size list for this family.
        ec.m_curveChoice->SetSelection(static_cast<int>(family));
        wxCommandEvent chosen(wxEVT_CHOICE, CGenerateECKeyPairDlg::ID_CURVE);
        chosen.SetEventObject(ec.m_curveChoice);
        ec.GetEventHandler()->ProcessEvent(chosen);
        for (const wxString& bits : Items(ec.m_bitsChoice))
            offered.push_back(
                {static_cast<int>(family), bits, "ec" + std::to_string(family) + "x" + std::string(bits.utf8_str())});
    }
    return offered;
}

// The curve as openssl names it in its text form of a key.
std::string OpensslCurveName(int family, const wxString& bits)
{
    // Looks up the table entry whose family matches and whose size, formatted as text, equals the
    // offered one.
    for (size_t i = 0; i < kEcCurveCount; ++i) {
        if (kEcCurves[i].family != family || wxString::Format("%d", kEcCurves[i].bits) != bits)
            continue;
        std::string name = kEcCurves[i].name;
        // openssl prints these two curves under their X9.62 names, so those names are returned
        // instead.
        if (name == "secp192r1")
            return "prime192v1";
        if (name == "secp256r1")
            return "prime256v1";
        return name;
    }
    // A text that never occurs in openssl output, so the OID check fails visibly for an unknown
    // curve.
    return "(not a curve of the table)";
}

TEST_F(KeyGenerationTest, EveryOfferedCurveMakesAPairThatSigns)
{
    // The list comes from the dialog, so a curve it adds or drops is tested without editing this
    // table.
    const std::vector<EcCase> cases = OfferedCurves(m_window);
    // 5 + 3 + 3 sizes over the three families the dialog check test lists gives 11.
    EXPECT_EQ(cases.size(), 11u);
    for (const EcCase& c : cases) {
        SCOPED_TRACE(c.label);
        hook().Expect(Dialog("Generate EC Key Pair")
                          .Do([&c](wxDialog& dialog) {
                              auto* curve = FindControl<wxChoice>(dialog, CGenerateECKeyPairDlg::ID_CURVE);
                              auto* bits = FindControl<wxChoice>(dialog, CGenerateECKeyPairDlg::ID_BITS);
                              if (curve == nullptr || bits == nullptr)
                                  return;
                              // The event carries the index too, since a handler may read it from
                              // the event rather than from the control.
                              curve->SetSelection(c.family);
                              wxCommandEvent chosen(wxEVT_CHOICE, CGenerateECKeyPairDlg::ID_CURVE);
                              chosen.SetEventObject(curve);
                              chosen.SetInt(c.family);
                              curve->GetEventHandler()->ProcessEvent(chosen);
                              // SetStringSelection returns false when the size is not in the list
                              // filled for this family.
                              EXPECT_TRUE(bits->SetStringSelection(c.bits));
                          })
                          .Type(CGenerateECKeyPairDlg::ID_LABEL, c.label)
                          .Type(CGenerateECKeyPairDlg::ID_ID, c.label)
                          .Press(wxID_OK));
        // Only the first curve is asked for the password; it is cached for the rest of the loop.
        if (&c == &cases.front())
            hook().Expect(UserPassword());  // after the dialog, then cached
        hook().Expect(MessageBox("", "EC Key Pair generated."));
        ChooseMenu(m_window, ID_GENERATE_EC_KEY_PAIR_MI);
        // A mismatched dialog stops the loop here, before the device is checked.
        ASSERT_TRUE(hook().AllAnswered());

        std::string block = ObjectBlock("Private Key Object; EC", c.label);
        ASSERT_FALSE(block.empty());
        // The ID is the label itself, so its hex form is expected.
        EXPECT_TRUE(std::regex_search(block, std::regex("ID: +" + zerv_test::ToHex(c.label) + "\n"))) << block;
        EXPECT_TRUE(Contains(block, "sign")) << block;
        EXPECT_TRUE(Contains(block, "never extractable")) << block;

        std::string pem = m_dir + "/" + c.label + ".pem";
        // EC generation saves no PEM, so the public key is read through a session and written out
        // for openssl.
        SaveEcPublicKey(c.label, pem);
        CommandResult text = RunShell("openssl pkey -pubin -in " + pem + " -noout -text");
        // openssl's "ASN1 OID" line names the curve the key was made on.
        EXPECT_TRUE(Contains(text.output, "ASN1 OID: " + OpensslCurveName(c.family, c.bits))) << text.output;
        ExpectDeviceSignatureVerifies(c.label, "ECDSA-SHA256", pem, "PEM");
    }
}

// The start-up version check against a server that holds its answer: it
// takes no job slot, so a key pair is made meanwhile, and the window closes
// at once without waiting for it.
TEST_F(KeyGenerationTest, AHeldVersionCheckBlocksNeitherKeyGenerationNorClosing)
{
    // A newer version, so an answer would raise an update offer.
    update_emu::Scenario scenario;
    scenario.latestVersion = "3.3";  // an answer would offer an update
    update_emu::UpdateServer server(m_dir + "/pki", 0, scenario);
    // The server holds the version request for 120000 ms, the two minutes the closing comment
    // mentions.
    server.InjectFault(update_emu::Fault::Slow, 1, "/updates/version", 120000);
    struct SettingsBack {
        // Writes the settings with no argument on every exit from the test, including an ASSERT's
        // early return.
        ~SettingsBack() { WriteSettings(); }
    } settingsBack;
    // A last check long past makes a check due at start-up, against this server with its own CA.
    WriteSettings(nlohmann::json{{"updatechk", true},
                                 {"lastCheck", "2020-01-01T00:00:00"},
                                 {"updateServer", server.baseAddress()},
                                 {"updateServerCA", server.caFile()}}
                      .dump());
    // A new window is opened so that it reads these settings at start-up.
    m_window = OpenMainWindow();
    wxStopWatch asked;
    // Polls for up to 30 seconds, in 10 ms steps, until the check reaches the server.
    while (server.Requests().empty() && asked.Time() < 30000)
        wxMilliSleep(10);
    ASSERT_EQ(server.Requests().size(), 1u) << "the check did not reach the server";
    // The server is holding the answer, so the check is still running.
    ASSERT_TRUE(m_window->VersionCheckRunning());

    std::string pem = m_dir + "/held.pem";
    StartRsa("held", "h1", 1024, pem);
    WaitForJob(m_window);
    ASSERT_TRUE(hook().AllAnswered());
    std::string saved = zerv_test::ReadFile(pem);
    // rfind with position 0 is a starts-with test: the file must open with the PEM public key
    // header.
    EXPECT_EQ(saved.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << saved;
    EXPECT_FALSE(ObjectBlock("Private Key Object; RSA", "held").empty());
    // The job finished while the server still held the check.
    EXPECT_TRUE(m_window->VersionCheckRunning()) << "the server still holds the check";

    // Closing returns at once, and the check's answer is never shown. Waiting
    // for the check would take the server's two minutes; the bound leaves a
    // loaded machine its margin.
    wxStopWatch closing;
    // Close must not wait for the held check; 30000 ms is far below the server's hold.
    EXPECT_TRUE(m_window->Close());
    EXPECT_LT(closing.Time(), 30000);
    Settle();
    m_window = nullptr;
}

TEST_F(KeyGenerationTest, AesKeyIsListedAndEncrypts)
{
    hook().Expect(Dialog("Generate Symmetric Key")
                      .Do([](wxDialog& dialog) {
                          auto* size = FindControl<wxChoice>(dialog, CGenerateSymmetricKeyDlg::ID_KEY_SIZE);
                          if (size != nullptr) {
                              // 256 is the preselected size; the test keeps it.
                              EXPECT_EQ(size->GetStringSelection(), "256");
                          }
                          // Extractable is ticked, and the state file below must show it.
                          Tick(dialog, CGenerateSymmetricKeyDlg::ID_EXTRACTABLE, true);
                      })
                      .Type(CGenerateSymmetricKeyDlg::ID_LABEL, "aes256")
                      .Type(CGenerateSymmetricKeyDlg::ID_ID, "a1")
                      .Press(wxID_OK));
    hook().Expect(UserPassword());
    hook().Expect(MessageBox("", "Key generated."));
    // The password prompt and then the "Key generated." box follow the dialog in this order.
    ChooseMenu(m_window, ID_GENERATE_SYMMETRIC_KEY_MI);
    ASSERT_TRUE(hook().AllAnswered());

    std::string block = ObjectBlock("Secret Key Object; AES", "aes256");
    ASSERT_FALSE(block.empty()) << Pkcs11Tool(std::string("--login --pin ") + kUserPin + " -O");
    // "a1" in hex is 61 31, which gives 6131.
    EXPECT_TRUE(std::regex_search(block, std::regex("ID: +6131\n"))) << block;
    EXPECT_TRUE(Contains(block, "encrypt")) << block;
    EXPECT_TRUE(Contains(block, "decrypt")) << block;

    // "01" is the hex of the single true byte stored for the attribute.
    EXPECT_EQ(StoredAttribute("aes256", CKA_EXTRACTABLE), "01");

    // What the device encrypted decrypts with openssl under the key's value
    // as the device's state file holds it.
    std::string value = StoredAttribute("aes256", CKA_VALUE);
    // 64 hex digits are 32 bytes, an AES-256 key.
    ASSERT_EQ(value.size(), 64u) << value;
    std::string data = m_dir + "/plain", cipher = m_dir + "/cipher";
    // Exactly 16 bytes, one AES block, so ECB needs no padding and openssl can decrypt with
    // -nopad.
    std::ofstream(data) << "sixteen byte blk";
    Pkcs11Tool(std::string("--login --pin ") + kUserPin + " --encrypt --id 6131 -m AES-ECB -i " + data + " -o " +
               cipher);
    // openssl decrypts with the stored key, given as hex; getting the plain text back shows the
    // device used that key.
    CommandResult plain = RunShell("openssl enc -d -aes-256-ecb -nopad -K " + value + " -in " + cipher);
    EXPECT_EQ(plain.status, 0) << plain.output;
    // The output is compared whole, so any extra byte fails the test.
    EXPECT_EQ(plain.output, "sixteen byte blk");
}

// The keys pkcs11-tool lists under this ID (its hexadecimal form), one
// "kind; type: label" line each, sorted.
std::vector<std::string> KeysWithId(const std::string& idHex)
{
    std::vector<std::string> keys;
    // ".*" as the label matches any label, so every key of each kind is searched for the ID.
    for (const char* kind : {"Private Key Object", "Public Key Object", "Secret Key Object"})
        for (const std::string& block : ObjectBlocks(kind, ".*"))
            if (std::regex_search(block, std::regex("ID: +" + idHex + "\n"))) {
                std::smatch label;
                std::regex_search(block, label, std::regex("label: +([^\n]*)\n"));
                // The kind is the block's text before ';', e.g. "Private Key Object: first".
                keys.push_back(block.substr(0, block.find(';')) + ": " + label[1].str());
            }
    // Sorted, so the result compares with a fixed vector whatever order pkcs11-tool lists in.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A key asked for under an ID that a pair already has: the question names
// the ID, the device and the pair; Enter answers No and nothing is made,
// by the EC command or before the RSA job starts.
TEST_F(KeyGenerationTest, AKeyUnderAnIdInUseAsksFirstAndEnterMakesNothing)
{
    // Every EC key in this test asks for the same ID; only the label changes.
    auto ec = [](const std::string& label) {
        return Dialog("Generate EC Key Pair")
            .Type(CGenerateECKeyPairDlg::ID_LABEL, label)
            .Type(CGenerateECKeyPairDlg::ID_ID, "dup")
            .Press(wxID_OK);
    };
    hook().Expect(ec("first"));
    hook().Expect(UserPassword());
    hook().Expect(MessageBox("", "EC Key Pair generated."));
    ChooseMenu(m_window, ID_GENERATE_EC_KEY_PAIR_MI);
    ASSERT_TRUE(hook().AllAnswered());
    // Already sorted, as KeysWithId returns its lines.
    const std::vector<std::string> pair = {"Private Key Object: first", "Public Key Object: first"};
    ASSERT_EQ(KeysWithId(zerv_test::ToHex("dup")), pair);

    // The question lists the objects already held under the ID, each on its own line, then asks
    // whether to go on.
    const std::string question = std::string("The ID dup already holds these objects on the device ") +
                                 kKeyDeviceSerial +
                                 ":\nPrivate key, EC, label \"first\"\nPublic key, EC, label \"first\"\n\n"
                                 "Generate another key under this ID?";
    hook().Expect(ec("second"));
    // Enter takes the default answer, which is No; the keys under the ID stay the same pair.
    hook().Expect(MessageBox("ID in use", question, kPressEnter));
    ChooseMenu(m_window, ID_GENERATE_EC_KEY_PAIR_MI);
    ASSERT_TRUE(hook().AllAnswered());
    EXPECT_EQ(KeysWithId(zerv_test::ToHex("dup")), pair);

    hook().Expect(Dialog("Generate RSA Key Pair")
                      .Do([](wxDialog& dialog) { SetSpin(dialog, CGenerateKeyPairDlg::ID_KEY_SIZE, 1024); })
                      .Type(CGenerateKeyPairDlg::ID_LABEL, "third")
                      .Type(CGenerateKeyPairDlg::ID_ID, "dup")
                      .Press(wxID_OK));
    // The same question comes before the RSA job would start, and Enter again stops it.
    hook().Expect(MessageBox("ID in use", question, kPressEnter));
    ChooseMenu(m_window, ID_GENERATE_RSA_KEY_PAIR_MI);
    ASSERT_TRUE(hook().AllAnswered());
    // Refusing leaves no job and no progress dialog behind.
    EXPECT_FALSE(m_window->JobRunning());
    EXPECT_EQ(m_window->JobProgressDialog(), nullptr);
    EXPECT_EQ(KeysWithId(zerv_test::ToHex("dup")), pair);
}

// A key pair under an ID typed as the manager shows IDs that are not text
// ("0x0a", the byte 0a, as pkcs11-tool lists it), whose answer the device
// loses on the way back: the error box says that the pair was made after
// all, and it is there.
TEST_F(KeyGenerationTest, ALostAnswerSaysThePairWasMadeUnderTheTypedId)
{
    // The daemon's control answer must begin with "ok" for the fault to be armed.
    ASSERT_EQ(g_daemon->control("fault on 15 1 drop").rfind("ok", 0), 0u);
    hook().Expect(Dialog("Generate EC Key Pair")
                      .Type(CGenerateECKeyPairDlg::ID_LABEL, "lost")
                      .Type(CGenerateECKeyPairDlg::ID_ID, "0x0a")
                      .Press(wxID_OK));
    hook().Expect(UserPassword());
    // The error names the failed call and adds that the pair exists after all.
    hook().Expect(MessageBox("Error",
                             "Failed to generate EC Key Pair: 0x6 CKR_FUNCTION_FAILED: the device could not complete "
                             "the request\nThe key pair was made under this ID nonetheless."));
    ChooseMenu(m_window, ID_GENERATE_EC_KEY_PAIR_MI);
    // The fault is cleared right after the command, before any assertion can return early.
    g_daemon->control("fault none");
    ASSERT_TRUE(hook().AllAnswered());
    // "0x0a" typed in the dialog is the single byte 0a, so pkcs11-tool lists the ID as "0a".
    EXPECT_EQ(KeysWithId("0a"), (std::vector<std::string>{"Private Key Object: lost", "Public Key Object: lost"}));
}

// The user password is asked after the key dialog: a cancelled dialog asks
// none (an unexpected prompt would fail the test), a cancelled prompt after
// the dialog makes nothing.
TEST_F(KeyGenerationTest, CancellingThePasswordOrTheDialogMakesNothing)
{
    hook().Expect(Dialog("Generate Symmetric Key")
                      .Type(CGenerateSymmetricKeyDlg::ID_LABEL, "nopw")
                      .Type(CGenerateSymmetricKeyDlg::ID_ID, "np")
                      .Press(wxID_OK));
    // Cancelling the prompt after an accepted dialog makes nothing.
    hook().Expect(Dialog("User password required").Press(wxID_CANCEL));
    ChooseMenu(m_window, ID_GENERATE_SYMMETRIC_KEY_MI);
    ASSERT_TRUE(hook().AllAnswered());
    // Each command is cancelled at its own dialog; no prompt is queued, so an unexpected one would
    // fail.
    for (int id : {ID_GENERATE_EC_KEY_PAIR_MI, ID_GENERATE_RSA_KEY_PAIR_MI, ID_GENERATE_SYMMETRIC_KEY_MI}) {
        SCOPED_TRACE(id);
        const char* caption = id == ID_GENERATE_EC_KEY_PAIR_MI    ? "Generate EC Key Pair"
                              : id == ID_GENERATE_RSA_KEY_PAIR_MI ? "Generate RSA Key Pair"
                                                                  : "Generate Symmetric Key";
        hook().Expect(Dialog(caption).Press(wxID_CANCEL));
        ChooseMenu(m_window, id);
        ASSERT_TRUE(hook().AllAnswered());
    }
    // No key object of any kind may be listed.
    EXPECT_FALSE(Contains(Pkcs11Tool(std::string("--login --pin ") + kUserPin + " -O"), "Key Object"));
}

// The dialogs' checks, on the dialogs themselves.
struct TextCase {
    const char* text;
    // Only the listed ASCII letters and digits are accepted.
    bool allowedInRsaAndAes;  // the explicit list of letters and digits
    // Any text is accepted except empty.
    bool allowedInEc;         // anything but empty
};

TEST_F(KeyGenerationTest, DialogChecksFollowTheirListsOfAllowedCharacters)
{
    // The non-ASCII cases are UTF-8 bytes, turned into wxString by FromUTF8 in the lambda.
    const TextCase cases[] = {
        {"Key1", true, true},
        {"abcXYZ0189", true, true},
        {"", false, false},
        {"my key", false, true},
        {"key-1", false, true},
        {"key_1", false, true},
        {"schl\xc3\xbcssel", false, true},  // a German letter
        {"\xce\xa9mega", false, true},      // a Greek letter
        {"\xd9\xa3", false, true},          // an Arabic-Indic digit
    };
    // The dialogs are built directly to read their validators and size controls; they are never
    // shown.
    CGenerateKeyPairDlg rsa(m_window, kDialogId, "Generate RSA Key Pair", wxDefaultPosition, wxSize(400, 300),
                            wxCAPTION);
    CGenerateSymmetricKeyDlg aes(m_window, kDialogId, "Generate Symmetric Key", wxDefaultPosition, wxSize(400, 300),
                                 wxCAPTION);
    CGenerateECKeyPairDlg ec(m_window, kDialogId, "Generate EC Key Pair", wxDefaultPosition, wxSize(400, 300),
                             wxCAPTION);
    auto allowed = [](wxTextCtrl* field, const char* text) {
        // A field without a text validator fails the EXPECT and counts as not allowed.
        auto* validator = dynamic_cast<wxTextValidator*>(field->GetValidator());
        EXPECT_NE(validator, nullptr);
        // IsValid returns an empty error message when the text is accepted.
        return validator != nullptr && validator->IsValid(wxString::FromUTF8(text)).empty();
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The RSA and symmetric fields are reached through members, the EC fields by their IDs.
        for (wxTextCtrl* field : {rsa.m_labelText, rsa.m_idText, aes.m_labelText, aes.m_idText})
            EXPECT_EQ(allowed(field, c.text), c.allowedInRsaAndAes);
        for (int id : {CGenerateECKeyPairDlg::ID_LABEL, CGenerateECKeyPairDlg::ID_ID})
            EXPECT_EQ(allowed(FindControl<wxTextCtrl>(ec, id), c.text), c.allowedInEc);
    }

    // RSA sizes: 2048 first, 1024 still selectable.
    EXPECT_EQ(rsa.m_keySizeSpin->GetValue(), 2048);
    // The spin range runs from 1024 to 4096 bits.
    EXPECT_EQ(rsa.m_keySizeSpin->GetMin(), 1024);
    EXPECT_EQ(rsa.m_keySizeSpin->GetMax(), 4096);
    EXPECT_EQ(Items(aes.m_keySizeChoice), (std::vector<wxString>{"128", "256"}));

    // EC: the three families the keys can be written for, each with its sizes.
    const std::vector<std::vector<wxString>> sizes = {
        {"192", "224", "256", "384", "521"}, {"192", "224", "256"}, {"256", "384", "512"}};
    ASSERT_EQ(ec.m_curveChoice->GetCount(), sizes.size());
    for (unsigned family = 0; family < sizes.size(); ++family) {
        // As in OfferedCurves, the choice event is sent by hand after SetSelection.
        ec.m_curveChoice->SetSelection(static_cast<int>(family));
        wxCommandEvent chosen(wxEVT_CHOICE, CGenerateECKeyPairDlg::ID_CURVE);
        chosen.SetEventObject(ec.m_curveChoice);
        ec.GetEventHandler()->ProcessEvent(chosen);
        EXPECT_EQ(Items(ec.m_bitsChoice), sizes[family]);
        // A family change always selects its first size.
        EXPECT_EQ(ec.m_bitsChoice->GetSelection(), 0);
    }
    // These two curve names must not appear in the choice at all.
    for (const char* family : {"CURVE25519", "CURVE448"})
        EXPECT_EQ(ec.m_curveChoice->FindString(family), wxNOT_FOUND);
}

// The start-up version check against the update-server emulator: the
// settings make a check due and point at the emulator.
class VersionCheckTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        m_dir = zerv_test::MakeTempDir("zerv-update-");
        // The window's browser call is replaced for the whole fixture: each address is recorded,
        // reported as opened, and no browser starts.
        CMainWindow::s_openBrowser = [this](const wxString& address) {
            m_opened.push_back(std::string(address.utf8_str()));
            return true;
        };
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        // The settings are rewritten with no argument after the window is gone, and only then is
        // the server stopped.
        WriteSettings();
        m_server.reset();
        fs::remove_all(m_dir);
    }
    // A window opened with a check due against a server of this scenario.
    CMainWindow* OpenWithCheckDue(const update_emu::Scenario& scenario)
    {
        // Each call replaces the server, so a loop can test one scenario per window.
        m_server = std::make_unique<update_emu::UpdateServer>(m_dir + "/pki", 0, scenario);
        nlohmann::json settings = {{"updatechk", true},
                                   {"lastCheck", "2020-01-01T00:00:00"},
                                   {"updateServer", m_server->baseAddress()},
                                   {"updateServerCA", m_server->caFile()}};
        WriteSettings(settings.dump());
        CMainWindow* window = OpenMainWindow();
        // Returns only after the start-up check has finished, so the answers and opened addresses
        // can be checked.
        WaitForVersionCheck(window);
        return window;
    }
    bool VersionAsked()
    {
        // True once any request path naming the version has reached the server.
        for (const auto& request : m_server->Requests())
            if (Contains(request.path, "version"))
                return true;
        return false;
    }
    std::string m_dir;
    std::unique_ptr<update_emu::UpdateServer> m_server;
    std::vector<std::string> m_opened;
};

const char* const kUpdateQuestion =
    "A software update is available - do you want to download and install the new version?";

TEST_F(VersionCheckTest, OnlyAnHttpsAddressOfANewerVersionReachesTheBrowser)
{
    struct Case {
        const char* latest;
        const char* url;
        bool offered;
    } cases[] = {
        {"3.2", "https://downloads.example/zerv-manager.tar.gz", false},  // current
        {"3.3", "https://downloads.example/zerv-manager.tar.gz", true},
        {"3.3", "http://downloads.example/zerv-manager.tar.gz", false},
        {"3.3", "javascript:alert(1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.latest) + " " + c.url);
        m_opened.clear();
        update_emu::Scenario scenario;
        scenario.latestVersion = c.latest;
        scenario.downloadUrl = c.url;
        if (c.offered)
            hook().Expect(MessageBox("Update available", kUpdateQuestion, wxID_YES));
        OpenWithCheckDue(scenario);
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_TRUE(VersionAsked());
        // Only an offered https address reaches the browser, exactly once.
        EXPECT_EQ(m_opened, c.offered ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    }
}

TEST_F(VersionCheckTest, TheWindowHandsOnlyHttpsAddressesToTheBrowser)
{
    // The prefix check is exact: upper case, a leading space and an empty address are all refused.
    const std::pair<const char*, bool> cases[] = {
        {"https://downloads.example/zerv.tar.gz", true},
        {"http://downloads.example/zerv.tar.gz", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://downloads.example/", false},
        {" https://downloads.example/", false},
        {"", false},
    };
    for (const auto& [address, opened] : cases) {
        SCOPED_TRACE(address);
        m_opened.clear();
        // The static call goes through the replaced browser hook, so m_opened counts the addresses
        // handed on.
        EXPECT_EQ(CMainWindow::OpenDownloadAddress(address), opened);
        EXPECT_EQ(m_opened.size(), opened ? 1u : 0u);
    }
}

TEST_F(VersionCheckTest, AThreadThatCannotBeCreatedLeavesTheWindowUsable)
{
    // The version check's worker is the one refused here, so the check never reaches the server.
    CWorkerThread::RefuseNextCreate();
    update_emu::Scenario scenario;
    scenario.latestVersion = "3.3";
    CMainWindow* window = OpenWithCheckDue(scenario);
    EXPECT_FALSE(window->JobRunning());
    EXPECT_FALSE(VersionAsked());
    EXPECT_TRUE(window->IsEnabled());
    EXPECT_TRUE(window->GetMenuBar()->IsEnabled(ID_GENERATE_EC_KEY_PAIR_MI));
    // Nothing reached the browser.
    EXPECT_TRUE(m_opened.empty());
    // The window works: a key command runs to its dialog.
    hook().Expect(Dialog("Generate Symmetric Key").Press(wxID_CANCEL));
    // The window still accepts commands: the symmetric key dialog opens, and its cancel ends the
    // test.
    ChooseMenu(window, ID_GENERATE_SYMMETRIC_KEY_MI);
}

}  // namespace

// Runs this file's tests against the daemon, expecting the key device serial and passing "keys" as
// main's last argument.
int main(int argc, char** argv) { return RunGuiTestsWithDaemon(argc, argv, g_daemon, kKeyDeviceSerial, "keys"); }
