// Certificate requests and imports through the Tools menu and their dialogs,
// against the device behind a network daemon and the update-server
// emulator. Requests are checked with openssl and against the device's keys
// as pkcs11-tool reads them; the daemon request by what the server
// recorded; imports by pkcs11-tool's listing and a signature the imported
// key makes on the device, verified with openssl against the original key.

#include "test_world.h"
#include "device_test_support.h"
#include "emulator_process.h"
#include "key_file_fixtures.h"
#include "manager_harness.h"
#include "object_identity_dlg.h"
#include "request_cert_dlg.h"
#include "update_server.h"

#include <nlohmann/json.hpp>
#include <wx/checkbox.h>
#include <wx/statbox.h>
#include <wx/valtext.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

using zerv_test::ReadFile;

using namespace zerv_ui_test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;
// The server's folder outlives it: declared first, removed last.
std::unique_ptr<zerv_test::TempDir> g_pkiDir;
std::unique_ptr<update_emu::UpdateServer> g_server;

const char* const kCertDeviceSerial = "0D0E0F101214";

using zerv_test::Contains;

std::string UserLogin() { return std::string(" --login --pin ") + kUserPin; }

bool HasId(const std::string& block, const std::string& id)
{
    return std::regex_search(block, std::regex("ID: +" + zerv_test::ToHex(id) + "\n"));
}

ExpectedDialog UserPassword() { return Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK); }

// The certificate details dialog filled in as a user does; an empty country
// is left as the dialog shows it.
struct Subject {
    std::string commonName, organization, orgUnit, state, locality, country, email;
};

ExpectedDialog& FillDetails(ExpectedDialog& dialog, const Subject& s)
{
    dialog.Type(CRequestCertDlg::ID_COMMON_NAME, s.commonName)
        .Type(CRequestCertDlg::ID_ORGANIZATION, s.organization)
        .Type(CRequestCertDlg::ID_ORG_UNIT, s.orgUnit)
        .Type(CRequestCertDlg::ID_STATE, s.state)
        .Type(CRequestCertDlg::ID_LOCALITY, s.locality);
    if (!s.country.empty())
        dialog.Type(CRequestCertDlg::ID_COUNTRY, s.country);
    return dialog.Type(CRequestCertDlg::ID_EMAIL, s.email);
}

class CertWindowTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (!g_daemon->running())
            g_daemon->restart();
        ResetDevice(*g_daemon, "certs");
        m_dir = zerv_test::MakeTempDir("zerv-certs-ui-");
        g_server->SetScenario(update_emu::Scenario());
        g_server->ClearFaults();
        g_server->ClearRequests();
        nlohmann::json settings = {{"updateServer", g_server->baseAddress()}, {"updateServerCA", g_server->caFile()}};
        WriteSettings(settings.dump());
        m_window = OpenMainWindow();
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kCertDeviceSerial});
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        fs::remove_all(m_dir);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    CommandResult Openssl(const std::string& arguments)
    {
        CommandResult result = RunShell("openssl " + arguments + " 2>&1");
        EXPECT_EQ(result.status, 0) << arguments << "\n" << result.output;
        return result;
    }

    // The certificate requests the update server received.
    std::vector<nlohmann::json> CertificateRequests()
    {
        std::vector<nlohmann::json> bodies;
        for (const auto& request : g_server->Requests())
            if (Contains(request.path, "certs/request"))
                bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
        return bodies;
    }

    // Tools > Import X509 Certificate... of path as label and id; the
    // "ID in use" question when question is not empty, answered Yes; the
    // result box (a notice when outcome is empty or starts as one).
    void ImportCertificate(const std::string& path, const std::string& label, const std::string& id,
                           const std::string& outcome, const std::string& question = "")
    {
        hook().Expect(Dialog("Object Identity")
                          .Type(CObjectIdentityDlg::ID_LABEL, label)
                          .Type(CObjectIdentityDlg::ID_ID, id)
                          .Press(wxID_OK));
        hook().Expect(FileChooser("Select the certificate PEM file", path));
        if (!question.empty())
            hook().Expect(MessageBox("ID in use", question, wxID_YES));
        const std::string done = "Import completed.";
        if (outcome.empty() || outcome.rfind(done, 0) == 0)
            hook().Expect(MessageBox("", outcome.empty() ? done : outcome));
        else
            hook().Expect(MessageBox("Error", outcome));
        ChooseMenu(m_window, ID_IMPORT_CERT_MI);
        ASSERT_TRUE(hook().AllAnswered());
    }

    // Tools > Import a private key... of path with the key file's password.
    // userPassword: the user password is asked, after the key file's.
    void ImportKey(const std::string& path, const std::string& label, const std::string& id,
                   const std::string& password, const std::string& outcome, bool userPassword = false)
    {
        hook().Expect(FileChooser("Select the key file", path));
        hook().Expect(Dialog("Object Identity")
                          .Do([](wxDialog& dialog) {
                              auto* identity = dynamic_cast<CObjectIdentityDlg*>(&dialog);
                              ASSERT_NE(identity, nullptr);
                              EXPECT_EQ(identity->m_header->GetLabel(), "Enter a label and ID for the imported key.");
                          })
                          .Type(CObjectIdentityDlg::ID_LABEL, label)
                          .Type(CObjectIdentityDlg::ID_ID, id)
                          .Press(wxID_OK));
        hook().Expect(Dialog("Key password").Type(wxID_ANY, password).Press(wxID_OK));
        if (userPassword)
            hook().Expect(UserPassword());
        hook().Expect(outcome.empty() ? MessageBox("", "Import completed.") : MessageBox("Error", outcome));
        ChooseMenu(m_window, ID_IMPORT_PRIVATE_KEY_MI);
        ASSERT_TRUE(hook().AllAnswered());
    }

    std::string m_dir;
    CMainWindow* m_window = nullptr;
};

// ---- requests signed on the device --------------------------------------

struct CsrCase {
    const char* keyType;  // pkcs11-tool's --key-type
    const char* id;
    bool digitalSignature, certSigning, nonRepudiation;
    Subject subject;
    const char* subjectShown;  // openssl's RFC 2253 form
    const char* usageShown;    // nullptr: no key usage extension
};

TEST_F(CertWindowTest, RequestSignedByTheDeviceKeyCarriesTheDialogsSubjectAndUsages)
{
    const CsrCase cases[] = {
        {"rsa:2048",
         "rsa1",
         true,
         true,
         true,
         {"www.example.org", "Zerv Test", "Lab", "Bern", "Ittigen", "CH", "lab@example.org"},
         "emailAddress=lab@example.org,OU=Lab,ST=Bern,L=Ittigen,O=Zerv Test,C=CH,CN=www.example.org",
         "Digital Signature, Non Repudiation, Certificate Sign"},
        {"EC:prime256v1",
         "ec1",
         true,
         false,
         false,
         {"10.0.0.7", "Zerv", "", "", "", "DE", "ops@example.org"},
         "emailAddress=ops@example.org,O=Zerv,C=DE,CN=10.0.0.7",
         "Digital Signature"},
        {"EC:secp384r1",
         "ec2",
         false,
         false,
         false,
         {"no.usage", "Zerv", "", "", "", "US", "a@b"},
         "emailAddress=a@b,O=Zerv,C=US,CN=no.usage",
         nullptr},
    };
    bool first = true;
    for (const CsrCase& c : cases) {
        SCOPED_TRACE(c.id);
        Pkcs11Tool(std::string("--keypairgen --key-type ") + c.keyType + " --id " + zerv_test::ToHex(c.id) +
                   " --label " + c.id + UserLogin());
        std::string csr = Path(std::string(c.id) + ".csr");
        ExpectedDialog details = Dialog("Certificate details");
        details.Do([&c](wxDialog& dialog) {
            auto* request = dynamic_cast<CRequestCertDlg*>(&dialog);
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(request->m_header->GetLabel(), "Please provide the details for the certificate request.");
            EXPECT_TRUE(request->m_emailNote->GetLabel().empty());
            EXPECT_TRUE(request->m_keyUsageBox->IsShown());
            Tick(dialog, CRequestCertDlg::ID_DIGITAL_SIGNATURE, c.digitalSignature);
            Tick(dialog, CRequestCertDlg::ID_CERT_SIGNING, c.certSigning);
            Tick(dialog, CRequestCertDlg::ID_NON_REPUDIATION, c.nonRepudiation);
        });
        FillDetails(details, c.subject).Press(wxID_OK);
        hook().Expect(details);
        hook().Expect(Dialog("Key pair ID").Type(wxID_ANY, c.id).Press(wxID_OK));
        if (first)
            hook().Expect(UserPassword());  // after the dialogs, then cached
        first = false;
        hook().Expect(FileChooser("Save the key CSR file", csr));
        ChooseMenu(m_window, ID_GENERATE_CSR_MI);
        ASSERT_TRUE(hook().AllAnswered());

        EXPECT_TRUE(Contains(Openssl("req -in " + csr + " -noout -verify").output, "verify OK"));
        EXPECT_EQ(Openssl("req -in " + csr + " -noout -subject -nameopt RFC2253").output,
                  std::string("subject=") + c.subjectShown + "\n");
        std::string text = Openssl("req -in " + csr + " -noout -text").output;
        if (c.usageShown)
            EXPECT_TRUE(Contains(text, std::string("X509v3 Key Usage: \n                    ") + c.usageShown + "\n"))
                << text;
        else
            EXPECT_FALSE(Contains(text, "Key Usage")) << text;

        // The request's public key is the device key, as pkcs11-tool reads it.
        std::string requestKey = Openssl("req -in " + csr + " -noout -pubkey").output;
        if (std::string(c.keyType).rfind("rsa", 0) == 0) {
            std::string der = Path(std::string(c.id) + ".der");
            Pkcs11Tool(std::string("--read-object --type pubkey --id ") + zerv_test::ToHex(c.id) + " -o " + der);
            EXPECT_EQ(requestKey, Openssl("pkey -pubin -inform DER -in " + der).output);
        } else {
            // The curve point that pkcs11-tool lists ends the request's key.
            std::string spki = RunShell("openssl req -in " + csr +
                                        " -noout -pubkey | openssl pkey -pubin -outform DER | od -An -v -tx1 | tr "
                                        "-d ' \\n'")
                                   .output;
            std::vector<std::string> blocks = ObjectBlocks("Public Key Object; EC", c.id);
            ASSERT_EQ(blocks.size(), 1u);
            std::smatch point;
            ASSERT_TRUE(
                std::regex_search(blocks[0], point, std::regex("EC_POINT: +04[0-9a-f]{2}(81[0-9a-f]{2})?([0-9a-f]+)")))
                << blocks[0];
            ASSERT_GT(spki.size(), point[2].length());
            EXPECT_EQ(spki.substr(spki.size() - point[2].length()), point[2].str());
        }
    }
}

// A request is made only from one key pair: no key, two pairs under the ID,
// or a public key of another pair is refused with the reason, and no file
// chooser is offered.
TEST_F(CertWindowTest, RequestForAMissingOrAmbiguousKeySaysWhyAndSavesNothing)
{
    Pkcs11Tool("--keypairgen --key-type rsa:1024 --id " + zerv_test::ToHex("two") + " --label two" + UserLogin());
    Pkcs11Tool("--keypairgen --key-type rsa:1024 --id " + zerv_test::ToHex("two") + " --label two" + UserLogin());
    Pkcs11Tool("--keypairgen --key-type EC:prime256v1 --id " + zerv_test::ToHex("swap") + " --label swap" +
               UserLogin());
    Pkcs11Tool("--keypairgen --key-type EC:prime256v1 --id " + zerv_test::ToHex("other") + " --label other" +
               UserLogin());
    Pkcs11Tool("--delete-object --type pubkey --id " + zerv_test::ToHex("swap") + UserLogin());
    Pkcs11Tool("--set-id " + zerv_test::ToHex("swap") + " --type pubkey --id " + zerv_test::ToHex("other") +
               UserLogin());
    const std::string failed = "Failed to generate certificate signing request: ";
    const std::pair<const char*, std::string> cases[] = {
        {"nokey", failed + "No private key found with the supplied ID."},
        {"two", failed + "More than one private key has the ID two: give each key pair an ID of its own."},
        {"swap", failed + "The public key with the ID swap is not the one of its private key."},
    };
    bool first = true;
    for (const auto& [id, message] : cases) {
        SCOPED_TRACE(id);
        ExpectedDialog details = Dialog("Certificate details");
        FillDetails(details, {"www.example.org", "Zerv", "", "", "", "US", "a@example.org"}).Press(wxID_OK);
        hook().Expect(details);
        hook().Expect(Dialog("Key pair ID").Type(wxID_ANY, id).Press(wxID_OK));
        if (first)
            hook().Expect(UserPassword());
        first = false;
        hook().Expect(MessageBox("Error", message));
        ChooseMenu(m_window, ID_GENERATE_CSR_MI);
        ASSERT_TRUE(hook().AllAnswered());
    }
}

// ---- the network daemon's certificate -----------------------------------

TEST_F(CertWindowTest, DaemonRequestSavesTheKeyOwnerOnlyThenReachesTheServer)
{
    const Subject subject = {"daemon.example.org", "Zerv", "", "", "", "CH", "ops@example.org"};
    struct Case {
        const char* name;
        bool granted;
        const char* reply;
    } cases[] = {
        {"granted", true, "Certificate requested. Please check your email."},
        {"refused", false, "Certificate request refused: this device is not entitled to a daemon certificate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update_emu::Scenario scenario;
        scenario.grantCertificates = c.granted;
        g_server->SetScenario(scenario);
        g_server->ClearRequests();
        std::string key = Path(std::string(c.name) + ".pem");
        // No user password: the key is made in software, not on the device.
        ExpectedDialog details = Dialog("Request Zerv Daemon Certificate");
        details.Do([](wxDialog& dialog) {
            auto* request = dynamic_cast<CRequestCertDlg*>(&dialog);
            ASSERT_NE(request, nullptr);
            EXPECT_FALSE(request->m_keyUsageBox->IsShown());
            EXPECT_FALSE(request->m_emailNote->GetLabel().empty());
        });
        FillDetails(details, subject).Press(wxID_OK);
        hook().Expect(details);
        hook().Expect(FileChooser("Save the key PEM file", key));
        hook().Expect(MessageBox("", c.reply));
        ChooseMenu(m_window, ID_REQUEST_CERT_MI);
        WaitForJob(m_window);
        ASSERT_TRUE(hook().AllAnswered());

        struct stat info;
        ASSERT_EQ(stat(key.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::vector<nlohmann::json> requests = CertificateRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].value("deviceSN", ""), kCertDeviceSerial);
        EXPECT_EQ(requests[0].value("email", ""), "ops@example.org");
        std::string csr = Path(std::string(c.name) + ".csr");
        std::ofstream(csr) << requests[0].value("csr", "");
        EXPECT_TRUE(Contains(Openssl("req -in " + csr + " -noout -verify").output, "verify OK"));
        EXPECT_EQ(Openssl("req -in " + csr + " -noout -subject -nameopt RFC2253").output,
                  "subject=emailAddress=ops@example.org,O=Zerv,C=CH,CN=daemon.example.org\n");
        // The request is for the key in the file: 2048 bits, exponent 65537.
        EXPECT_EQ(Openssl("req -in " + csr + " -noout -pubkey").output, Openssl("pkey -in " + key + " -pubout").output);
        std::string text = Openssl("rsa -in " + key + " -noout -text").output;
        EXPECT_TRUE(Contains(text, "2048 bit")) << text;
        EXPECT_TRUE(Contains(text, "publicExponent: 65537")) << text;
    }
    // The key pair is the program's, never the device's.
    EXPECT_TRUE(ObjectBlocks("Private Key Object", ".*").empty());
}

TEST_F(CertWindowTest, DaemonRequestSendsNothingWhenTheKeyIsNotSaved)
{
    const Subject subject = {"daemon.example.org", "Zerv", "", "", "", "CH", "ops@example.org"};
    struct Case {
        const char* name;
        std::string path;  // empty: the chooser is cancelled
        bool refused;
    } cases[] = {
        // Even root cannot make a file there.
        {"folder that takes no files", "/proc/zerv-daemon-key.pem", true},
        {"chooser cancelled", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectedDialog details = Dialog("Request Zerv Daemon Certificate");
        FillDetails(details, subject).Press(wxID_OK);
        hook().Expect(details);
        hook().Expect(FileChooser("Save the key PEM file", c.path));
        if (c.refused)
            hook().Expect(MessageBox(
                "Error", "Unable to save to file.\nCannot create a file in /proc: No such file or directory."));
        ChooseMenu(m_window, ID_REQUEST_CERT_MI);
        EXPECT_FALSE(m_window->JobRunning());
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_TRUE(CertificateRequests().empty());
    }
    EXPECT_FALSE(fs::exists("/proc/zerv-daemon-key.pem"));
}

// ---- imports ------------------------------------------------------------

TEST_F(CertWindowTest, CertificatesOfAPemChainAndADerFileAreStoredWithTheDialogsIdentity)
{
    // A CA and a certificate it issued; the chain file holds the leaf first.
    Openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + Path("ca.key") + " -out " + Path("ca.pem") +
            " -subj /CN=Zerv-Test-CA -days 2");
    Openssl("req -newkey rsa:2048 -nodes -keyout " + Path("leaf.key") + " -out " + Path("leaf.csr") +
            " -subj /CN=leaf.example.org");
    Openssl("x509 -req -in " + Path("leaf.csr") + " -CA " + Path("ca.pem") + " -CAkey " + Path("ca.key") +
            " -CAcreateserial -out " + Path("leaf.pem") + " -days 2");
    std::ofstream(Path("chain.crt")) << ReadFile(Path("leaf.pem")) << ReadFile(Path("ca.pem"));
    Openssl("x509 -in " + Path("ca.pem") + " -outform DER -out " + Path("ca.der"));

    struct Case {
        const char* file;
        const char* label;
        const char* id;
        const char* original;  // the certificate that must be on the device, PEM
        const char* outcome;   // the notice
    } cases[] = {{"chain.crt", "chain", "leaf1", "leaf.pem",
                  "Import completed.\nThe file holds 2 certificates: the first, CN=leaf.example.org, was imported; "
                  "the others were not."},
                 {"ca.der", "rootca", "ca1", "ca.pem", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ImportCertificate(Path(c.file), c.label, c.id, c.outcome);
        std::vector<std::string> blocks = ObjectBlocks("Certificate Object", c.label);
        ASSERT_EQ(blocks.size(), 1u) << "the first certificate of the file, alone";
        EXPECT_TRUE(HasId(blocks[0], c.id)) << blocks[0];
        std::string stored = Path(std::string(c.label) + ".der");
        Pkcs11Tool(std::string("--read-object --type cert --id ") + zerv_test::ToHex(c.id) + " -o " + stored);
        std::string original = Path(std::string(c.label) + ".orig.der");
        Openssl(std::string("x509 -in ") + Path(c.original) + " -outform DER -out " + original);
        EXPECT_EQ(ReadFile(stored), ReadFile(original));
    }
    // A file that is no certificate: nothing stored.
    std::ofstream(Path("junk.pem")) << "not a certificate\n";
    ImportCertificate(Path("junk.pem"), "junk", "junk1",
                      "Import failed: Failed to read certificate file. It holds neither PEM text nor a DER "
                      "certificate that can be read.");
    EXPECT_TRUE(ObjectBlocks("Certificate Object", "junk").empty());
}

TEST_F(CertWindowTest, ImportedRsaKeySignsOnTheDeviceAndOtherKeysAreRefused)
{
    Openssl("genrsa -out " + Path("rsa.pem") + " 2048");
    Openssl("rsa -in " + Path("rsa.pem") + " -pubout -out " + Path("rsa.pub"));
    Openssl("rsa -in " + Path("rsa.pem") + " -aes128 -traditional -passout pass:right-phrase -out " + Path("enc.pem"));
    Openssl("ecparam -name prime256v1 -genkey -noout -out " + Path("ec.pem"));
    // PKCS#8 with PBES2 and AES-256, as OpenSSL writes it by default.
    Openssl("pkey -in " + Path("rsa.pem") + " -aes256 -passout pass:p8-phrase -out " + Path("p8.pem"));
    Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out " + Path("rsa4096.pem"));
    // What a wrong passphrase gives depends on the file's salt: a fixture, legacy PEM as enc.pem.
    zerv_key_fixtures::WriteKeyFile(Path("legacy.pem"), zerv_key_fixtures::kLegacyAes128);

    struct Case {
        const char* name;
        const char* file;
        const char* label;
        const char* password;
        const char* outcome;  // empty: imported
    } cases[] = {
        {"plain RSA", "rsa.pem", "plainrsa", "", ""},
        {"pkcs#8 aes-256", "p8.pem", "p8rsa", "p8-phrase", ""},
        {"pkcs#8 aes-256, wrong passphrase", "p8.pem", "p8wrong", "wrong-phrase",
         "Import failed: Failed to read key from file. The passphrase is wrong."},
        {"4096 bits", "rsa4096.pem", "big", "",
         "Import failed: The key is too large for the device: it imports RSA keys of up to 3344 bits, and this key "
         "has 4096 bits."},
        {"wrong passphrase", "legacy.pem", "wrongpass", zerv_key_fixtures::kLegacyAes128.wrong,
         "Import failed: Failed to read key from file. The passphrase is wrong."},
        {"right passphrase", "enc.pem", "encrsa", "right-phrase", ""},
        {"EC key", "ec.pem", "eckey", "", "Import failed: The key file does not hold an RSA private key."},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked once the key is read, then cached.
        ImportKey(Path(c.file), c.label, c.label, c.password, c.outcome, first);
        first = false;
        std::vector<std::string> privateKeys = ObjectBlocks("Private Key Object", c.label);
        std::vector<std::string> publicKeys = ObjectBlocks("Public Key Object", c.label);
        if (*c.outcome != '\0') {
            EXPECT_TRUE(privateKeys.empty());
            EXPECT_TRUE(publicKeys.empty());
            continue;
        }
        ASSERT_EQ(privateKeys.size(), 1u);
        ASSERT_EQ(publicKeys.size(), 1u);
        EXPECT_TRUE(HasId(privateKeys[0], c.label)) << privateKeys[0];
        EXPECT_TRUE(HasId(publicKeys[0], c.label)) << publicKeys[0];
        EXPECT_TRUE(Contains(privateKeys[0], "sensitive")) << privateKeys[0];

        // The device signs with it; openssl verifies with the original key's public half.
        std::string data = Path("data"), signature = Path(std::string(c.label) + ".sig");
        std::ofstream(data) << "what the imported key signs";
        Pkcs11Tool(UserLogin() + " --sign --id " + zerv_test::ToHex(c.label) + " -m SHA256-RSA-PKCS -i " + data +
                   " -o " + signature);
        EXPECT_TRUE(Contains(
            Openssl("dgst -sha256 -verify " + Path("rsa.pub") + " -signature " + signature + " " + data).output,
            "Verified OK"));
    }
    // Why the refused files were not read is in the manager's log, in the
    // HOME the application started in.
    std::string log;
    for (const auto& entry : fs::directory_iterator(StartHomeDirectory() + "/.Ostrane Device Manager"))
        if (entry.path().filename().string().rfind("zerv-manager-", 0) == 0)
            log += ReadFile(entry.path());
    EXPECT_TRUE(Contains(log, "The key file cannot be read: the passphrase is wrong")) << log;
    EXPECT_TRUE(Contains(log, "The key file cannot be imported: not an RSA key")) << log;
}

// ---- IDs as shown, and what an import may share an ID with ---------------

// A key pair another program made with the one-byte ID 01 is shown as
// "0x01" and found by that text: the request is signed with that pair, a
// certificate the CA made for it, imported under "0x01", gets the bytes 01
// (after the question, as the ID holds the pair), and a key imported under
// it is asked about first and Enter stores nothing.
TEST_F(CertWindowTest, AnIdTypedAsShownIsTheOneAnotherProgramGaveIt)
{
    Pkcs11Tool("--keypairgen --key-type rsa:2048 --id 01 --label tool01" + UserLogin());
    std::string csr = Path("tool01.csr");
    ExpectedDialog details = Dialog("Certificate details");
    FillDetails(details, {"tool01.example.org", "Zerv", "", "", "", "US", "a@example.org"}).Press(wxID_OK);
    hook().Expect(details);
    hook().Expect(Dialog("Key pair ID").Type(wxID_ANY, "0x01").Press(wxID_OK));
    hook().Expect(UserPassword());
    hook().Expect(FileChooser("Save the key CSR file", csr));
    ChooseMenu(m_window, ID_GENERATE_CSR_MI);
    ASSERT_TRUE(hook().AllAnswered());
    EXPECT_TRUE(Contains(Openssl("req -in " + csr + " -noout -verify").output, "verify OK"));
    Pkcs11Tool("--read-object --type pubkey --id 01 -o " + Path("tool01.pub.der"));
    EXPECT_EQ(Openssl("req -in " + csr + " -noout -pubkey").output,
              Openssl("pkey -pubin -inform DER -in " + Path("tool01.pub.der")).output);

    // A CA certifies the request.
    Openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + Path("ca.key") + " -out " + Path("ca.pem") +
            " -subj /CN=Zerv-Test-CA -days 2");
    Openssl("x509 -req -in " + csr + " -CA " + Path("ca.pem") + " -CAkey " + Path("ca.key") + " -CAcreateserial -out " +
            Path("tool01.pem") + " -days 2");
    // The ID holds the certificate's own key pair: nothing is asked.
    ImportCertificate(Path("tool01.pem"), "tool01cert", "0x01", "");
    std::vector<std::string> blocks = ObjectBlocks("Certificate Object", "tool01cert");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(HasId(blocks[0], "\x01")) << blocks[0];
    // p11tool finds the certificate and the private key under one ID.
    std::string module = zerv_test::ProviderPath();
    std::string certificates = RunShell("p11tool --provider '" + module + "' --list-all-certs 'pkcs11:' 2>&1").output;
    std::string keys = RunShell("p11tool --provider '" + module + "' --login --set-pin=" + kUserPin +
                                " --list-privkeys 'pkcs11:' 2>&1")
                           .output;
    EXPECT_TRUE(std::regex_search(certificates, std::regex("Label: tool01cert\n(.*\n)*?\tID: 01\n"))) << certificates;
    EXPECT_TRUE(std::regex_search(keys, std::regex("Label: tool01\n(.*\n)*?\tID: 01\n"))) << keys;

    // A key imported under "0x01" is asked about, naming what the ID holds.
    Openssl("genrsa -out " + Path("other.pem") + " 2048");
    hook().Expect(FileChooser("Select the key file", Path("other.pem")));
    hook().Expect(Dialog("Object Identity")
                      .Type(CObjectIdentityDlg::ID_LABEL, "other")
                      .Type(CObjectIdentityDlg::ID_ID, "0x01")
                      .Press(wxID_OK));
    hook().Expect(Dialog("Key password").Type(wxID_ANY, "").Press(wxID_OK));
    hook().Expect(MessageBox("ID in use",
                             std::string("The ID 0x01 already holds these objects on the device ") + kCertDeviceSerial +
                                 ":\nPrivate key, RSA, label \"tool01\"\nPublic key, RSA, label \"tool01\"\n"
                                 "Certificate, label \"tool01cert\"\n\nImport the key under this ID?",
                             kPressEnter));
    ChooseMenu(m_window, ID_IMPORT_PRIVATE_KEY_MI);
    ASSERT_TRUE(hook().AllAnswered());
    EXPECT_TRUE(ObjectBlocks("Private Key Object", "other").empty());

    // p11tool gives a key it makes the 20-byte key ID of its public key,
    // which p11tool prints as 20 pairs of digits. The request is asked for
    // under that ID as the browser shows it, and the CA's certificate is
    // imported under it typed in capitals: it pairs with the key, no question.
    const std::string login = " --login --set-pin=" + std::string(kUserPin);
    CommandResult made = RunShell("p11tool --provider '" + module + "'" + login +
                                  " --generate-privkey=ecdsa --curve=secp256r1 --label=p11key 'pkcs11:' 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    keys =
        RunShell("p11tool --provider '" + module + "'" + login + " --list-privkeys 'pkcs11:object=p11key' 2>&1").output;
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(keys, listed, std::regex("\tID: ((?:[0-9a-f]{2}:){19}[0-9a-f]{2})\n"))) << keys;
    const std::string p11Id = listed[1];
    std::string digits;
    for (char c : p11Id)
        if (c != ':')
            digits += c;
    std::string capitals = digits;
    for (char& c : capitals)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(capitals, digits) << "the ID holds a digit a to f";
    std::string p11Csr = Path("p11key.csr");
    ExpectedDialog p11Details = Dialog("Certificate details");
    FillDetails(p11Details, {"p11key.example.org", "Zerv", "", "", "", "US", "a@example.org"}).Press(wxID_OK);
    hook().Expect(p11Details);
    hook().Expect(Dialog("Key pair ID").Type(wxID_ANY, "0x" + digits).Press(wxID_OK));
    hook().Expect(FileChooser("Save the key CSR file", p11Csr));
    ChooseMenu(m_window, ID_GENERATE_CSR_MI);
    ASSERT_TRUE(hook().AllAnswered());
    Openssl("x509 -req -in " + p11Csr + " -CA " + Path("ca.pem") + " -CAkey " + Path("ca.key") +
            " -CAcreateserial -out " + Path("p11key.pem") + " -days 2");
    ImportCertificate(Path("p11key.pem"), "p11cert", "0x" + capitals, "");
    certificates = RunShell("p11tool --provider '" + module + "' --list-all-certs 'pkcs11:object=p11cert' 2>&1").output;
    EXPECT_TRUE(Contains(certificates, "\tID: " + p11Id + "\n")) << certificates;
    EXPECT_EQ(Openssl("x509 -in " + Path("p11key.pem") + " -noout -pubkey").output,
              Openssl("req -in " + p11Csr + " -noout -pubkey").output);
}

// What an import refuses, with its reason, storing nothing: files that are no
// certificate, a certificate under the ID of another key pair, and one that
// could not be told from a certificate already there; and the question when
// the ID holds another certificate.
TEST_F(CertWindowTest, ImportRefusalsNameTheirReasonAndStoreNothing)
{
    Openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + Path("ca.key") + " -out " + Path("ca.pem") +
            " -subj /CN=Zerv-Test-CA -days 2");
    Openssl("x509 -in " + Path("ca.pem") + " -outform DER -out " + Path("ca.der"));
    std::ofstream(Path("junk.pem")) << "-----BEGIN CERTIFICATE-----\nMAMCAQ==\n-----END CERTIFICATE-----\n";
    std::ofstream(Path("junk.der")) << std::string("\x30\x03\x02\x01", 4);
    Pkcs11Tool("--keypairgen --key-type EC:prime256v1 --id " + zerv_test::ToHex("pair1") + " --label pair1" +
               UserLogin());
    Pkcs11Tool("--write-object " + Path("ca.der") + " --type cert --id " + zerv_test::ToHex("twin") + " --label twin" +
               UserLogin());
    const std::string heldByTwin = std::string("The ID twin already holds these objects on the device ") +
                                   kCertDeviceSerial +
                                   ":\nCertificate, label \"twin\"\n\nImport the certificate under this ID?";
    struct Case {
        const char* name;
        const char* file;
        const char* label;
        const char* id;
        std::string question;  // answered Yes
        const char* refusal;
        size_t certificatesLabelled;  // afterwards, with the label
    } cases[] = {
        {"PEM text that is no certificate", "junk.pem", "junk", "junk1", "",
         "Import failed: Failed to read PEM file. It holds no certificate that can be read.", 0},
        {"DER bytes that are no certificate", "junk.der", "junk", "junk1", "",
         "Import failed: Failed to read certificate file. It holds neither PEM text nor a DER certificate that can "
         "be read.",
         0},
        {"another key pair's ID, before any question", "ca.pem", "notmine", "pair1", "",
         "Import failed: The ID pair1 holds a key of another key pair: the certificate's public key is not that "
         "key's.",
         0},
        {"an exact twin", "ca.pem", "twin", "twin", "",
         "Import failed: Another object already has this class, ID and label - nothing was made.", 1},
        // Another certificate under the ID is asked about (Yes here).
        {"an ID that holds another certificate", "ca.pem", "second", "twin", heldByTwin, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportCertificate(Path(c.file), c.label, c.id, c.refusal, c.question);
        EXPECT_EQ(ObjectBlocks("Certificate Object", c.label).size(), c.certificatesLabelled);
    }
}

// ---- the dialogs' checks ------------------------------------------------

struct DetailsCase {
    const char* name;
    Subject subject;
    const char* refusal;  // nullptr: accepted; "validator": the toolkit's check refuses
    const char* built;    // the subject of an accepted dialog
};

TEST_F(CertWindowTest, CertificateDetailsDialogChecksItsFields)
{
    const char* const kCountryRefused = "The country code must be two letters, such as US.";
    const std::string longName(256, 'n');
    const std::string longest(255, 'n');
    const DetailsCase cases[] = {
        {"smallest", {"abc", "O", "", "", "", "US", "a@b"}, nullptr, "CN=abc,C=US,O=O,emailAddress=a@b"},
        // The country the dialog opens with is on the screen and is taken.
        {"country as it opens", {"abc", "O", "", "", "", "", "a@b"}, nullptr, "CN=abc,C=US,O=O,emailAddress=a@b"},
        // A country typed in small letters is stored in capitals, as CAs
        // that match the country compare it.
        {"every field, fixed order",
         {"cn.example", "Org", "Unit", "State", "Town", "de", "x@y.z"},
         nullptr,
         "CN=cn.example,C=DE,O=Org,L=Town,ST=State,OU=Unit,emailAddress=x@y.z"},
        {"equals and plus pass",
         {"abc", "a=b+c", "", "", "", "US", "a@b"},
         nullptr,
         "CN=abc,C=US,O=a=b+c,emailAddress=a@b"},
        {"255 bytes", {longest, "O", "", "", "", "US", "a@b"}, nullptr, nullptr},
        {"e-mail of 2", {"abc", "O", "", "", "", "US", "a@"}, "Invalid email address.", nullptr},
        {"e-mail without @", {"abc", "O", "", "", "", "US", "abc.example"}, "Invalid email address.", nullptr},
        {"common name of 2", {"ab", "O", "", "", "", "US", "a@b"}, "Invalid domain.", nullptr},
        {"both short", {"ab", "O", "", "", "", "US", "a"}, "Invalid domain.", nullptr},
        {"comma wins", {"ab", "O", "Unit,Two", "", "", "US", "a"}, "Certificate fields cannot contain \",\".", nullptr},
        {"backslash", {"abc", "Or\\g", "", "", "", "US", "a@b"}, "The O value must not contain a backslash.", nullptr},
        {"256 bytes",
         {longName, "O", "", "", "", "US", "a@b"},
         "The CN value is too long (at most 255 bytes).",
         nullptr},
        // A request tool or CA refuses any country but its two-letter code.
        {"country of three letters", {"abc", "O", "", "", "", "DEU", "a@b"}, kCountryRefused, nullptr},
        {"country with a digit", {"abc", "O", "", "", "", "D3", "a@b"}, kCountryRefused, nullptr},
        {"country of one letter", {"abc", "O", "", "", "", "D", "a@b"}, kCountryRefused, nullptr},
        {"empty organization", {"abc", "", "", "", "", "US", "a@b"}, "validator", nullptr},
        {"country with a hyphen", {"abc", "O", "", "", "", "U-S", "a@b"}, "validator", nullptr},
        {"country with a local letter", {"abc", "O", "", "", "", "\xc3\x9c", "a@b"}, "validator", nullptr},
    };
    for (const DetailsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRequestCertDlg dialog(m_window, kDialogId, "Certificate details", wxDefaultPosition, wxSize(400, 300),
                               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        // Each opening starts from the same values.
        EXPECT_EQ(dialog.m_countryText->GetValue(), "US");
        for (wxCheckBox* box :
             {dialog.m_digitalSignatureCheck, dialog.m_certSigningCheck, dialog.m_nonRepudiationCheck})
            EXPECT_FALSE(box->GetValue());
        ExpectedDialog expected = Dialog("Certificate details");
        FillDetails(expected, c.subject).Press(wxID_OK);
        if (c.refusal)
            expected.Press(wxID_CANCEL);  // the dialog stays open after the refusal
        hook().Expect(expected);
        if (c.refusal && std::string(c.refusal) == "validator") {
            // The toolkit's own text for the first field it refuses.
            wxTextCtrl* refused = c.subject.organization.empty() ? dialog.m_organizationText : dialog.m_countryText;
            auto* validator = dynamic_cast<wxTextValidator*>(refused->GetValidator());
            ASSERT_NE(validator, nullptr);
            std::string value = c.subject.organization.empty() ? c.subject.organization : c.subject.country;
            hook().Expect(MessageBox("Validation conflict",
                                     std::string(validator->IsValid(wxString::FromUTF8(value)).utf8_str())));
        } else if (c.refusal) {
            hook().Expect(MessageBox("Error", std::string("Invalid data entered: ") + c.refusal));
        }
        int answer = dialog.ShowModal();
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_EQ(answer, c.refusal ? wxID_CANCEL : wxID_OK);
        if (c.refusal) {
            // Everything typed is still there.
            EXPECT_EQ(std::string(dialog.m_emailText->GetValue().utf8_str()), c.subject.email);
            continue;
        }
        wxString error;
        std::string built = std::string(dialog.GetSubject(error).utf8_str());
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(built, c.built ? std::string(c.built) : "CN=" + longest + ",C=US,O=O,emailAddress=a@b");
    }
}

TEST_F(CertWindowTest, ObjectIdentityDialogTakesLettersAndDigitsOnly)
{
    const struct {
        const char* text;
        bool allowed;
    } cases[] = {
        {"Key1", true}, {"abcXYZ0189", true},        {"", false},         {"my key", false}, {"key-1", false},
        {"a:b", false}, {"schl\xc3\xbcssel", false}, {"\xd9\xa3", false},
    };
    CObjectIdentityDlg dialog(m_window, kDialogId, "Object Identity", wxDefaultPosition, wxSize(400, 300),
                              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    // The explanation is wrapped: compare its words.
    wxString header = dialog.m_header->GetLabel();
    header.Replace("\n", " ");
    EXPECT_EQ(header, "Provide the label and ID for the X509 certificate. The ID should match the key ID.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (wxTextCtrl* field : {dialog.m_labelText, dialog.m_idText}) {
            auto* validator = dynamic_cast<wxTextValidator*>(field->GetValidator());
            ASSERT_NE(validator, nullptr);
            EXPECT_EQ(validator->IsValid(wxString::FromUTF8(c.text)).empty(), c.allowed);
        }
    }
    // A 33rd character of a label typed is not taken; the ID field takes
    // the longest ID the device stores as shown, and no more.
    for (const auto& [field, longest] :
         {std::make_pair(dialog.m_labelText, size_t(32)), std::make_pair(dialog.m_idText, 2 + 2 * kMaxDeviceMessage)}) {
        field->SetValue(std::string(longest, 'k'));
        field->SetInsertionPointEnd();
        field->WriteText("x");
        EXPECT_EQ(field->GetValue(), std::string(longest, 'k'));
    }
    // Through the window: OK with a refused ID keeps the dialog open.
    hook().Expect(Dialog("Object Identity")
                      .Type(CObjectIdentityDlg::ID_LABEL, "good")
                      .Type(CObjectIdentityDlg::ID_ID, "bad id")
                      .Press(wxID_OK)
                      .Type(CObjectIdentityDlg::ID_ID, "goodid")
                      .Press(wxID_OK));
    auto* validator = dynamic_cast<wxTextValidator*>(dialog.m_idText->GetValidator());
    ASSERT_NE(validator, nullptr);
    hook().Expect(MessageBox("Validation conflict", std::string(validator->IsValid("bad id").utf8_str())));
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.m_labelValue, "good");
    EXPECT_EQ(dialog.m_idValue, "goodid");
}

}  // namespace

int main(int argc, char** argv)
{
    return RunGuiTestsWithDaemon(argc, argv, g_daemon, kCertDeviceSerial, "certs", [] {
        g_pkiDir = std::make_unique<zerv_test::TempDir>("zerv-certs-pki-");
        g_server = std::make_unique<update_emu::UpdateServer>(g_pkiDir->path() + "/pki");
    });
}
