// The certificate request and import bodies without windows, run as the
// runner runs them (one provider scope, the slot found by the serial number)
// against the emulated device behind its network daemon and the
// update-server emulator, with a scripted user. What they made is read back
// with pkcs11-tool and openssl, and from the server's record.

#include "cert_request_commands.h"
#include "test_world.h"
#include "command_list.h"
#include "crypto_utils.h"
#include "import_commands.h"
#include "daemon_environment.h"
#include "emulator_process.h"
#include "scripted_user_interface.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>

using zerv_test::ReadFile;
using zerv_test::CommandResult;
using zerv_test::RunShell;

namespace fs = std::filesystem;

namespace {

const char* const kCertDeviceSerial = "0C0000000122";
using zerv_test::kSoPin;
using zerv_test::kUserPin;

const auto* const g_environment = AddDaemonEnvironment(kCertDeviceSerial, kSoPin, kUserPin, "certs");

using zerv_test::Contains;

CommandResult Tool(const std::string& arguments)
{
    CommandResult out = RunShell(std::string("pkcs11-tool --module '") + ZERV_PROVIDER + "' --login --pin " + kUserPin +
                                 " " + arguments);
    EXPECT_EQ(out.status, 0) << arguments << "\n" << out.output;
    return out;
}

CommandResult Openssl(const std::string& arguments)
{
    CommandResult out = RunShell("openssl " + arguments);
    EXPECT_EQ(out.status, 0) << arguments << "\n" << out.output;
    return out;
}

// A user who fills in the certificate, identity and ID dialogs from the script.
class CertUser : public ScriptedUserInterface, public CertificateDetailsDialog, public ObjectIdentityDialog {
public:
    CertUser()
    {
        dialogs.Provide<CertificateDetailsDialog>(*this);
        dialogs.Provide<ObjectIdentityDialog>(*this);
    }
    std::deque<CertificateDetails> details;  // none left: cancelled
    std::deque<std::pair<std::string, std::string>> identities;
    std::deque<std::string> ids;
    std::vector<bool> usageOffered;

    bool AskCertificateDetails(CertificateDetails& answer) override
    {
        usageOffered.push_back(answer.keyUsage);
        if (details.empty())
            return false;
        CertificateDetails given = details.front();
        details.pop_front();
        given.keyUsage = answer.keyUsage;
        answer = given;
        return true;
    }
    bool AskObjectIdentity(const wxString&, std::string& label, std::string& id) override
    {
        if (identities.empty())
            return false;
        label = identities.front().first;
        id = identities.front().second;
        identities.pop_front();
        return true;
    }
    bool AskAlphanumeric(const wxString&, const wxString&, std::string& text) override
    {
        if (ids.empty())
            return false;
        text = ids.front();
        ids.pop_front();
        return true;
    }
};

CertificateDetails Details(const std::string& commonName, const std::string& email, unsigned int usage = 0)
{
    CertificateDetails d;
    d.fields.commonName = commonName;
    d.fields.organization = "Zerv";
    d.fields.country = "CH";
    d.fields.email = email;
    d.usage = usage;
    return d;
}

class CertCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pki = zerv_test::MakeTempDir("zerv-certcmd-pki-");
        s_server = std::make_unique<update_emu::UpdateServer>(s_pki);
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        fs::remove_all(s_pki);
    }
    void SetUp() override
    {
        g_device->control("sessions close");
        s_server->SetScenario(update_emu::Scenario());
        s_server->ClearRequests();
        m_dir = zerv_test::MakeTempDir("zerv-certcmd-");
    }
    void TearDown() override
    {
        s_server->OnRequest(nullptr);
        fs::remove_all(m_dir);
    }

    // The body as the runner runs it; its user password step gives pin.
    std::vector<std::string> Run(void (*body)(CommandContext&), CertUser& ui, const std::string& pin = kUserPin,
                                 bool* refused = nullptr)
    {
        CommandContext context(ui);
        context.serial = kCertDeviceSerial;
        ui.userPassword = pin;
        context.updateServer = s_server->baseAddress();
        context.updateServerCA = s_server->caFile();
        RunInProviderScope(context, body);
        if (refused)
            *refused = context.userPasswordRefused;
        return ui.shown;
    }

    std::vector<nlohmann::json> CertificateRequests()
    {
        std::vector<nlohmann::json> bodies;
        for (const auto& request : s_server->Requests())
            if (Contains(request.path, "certs/request"))
                bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
        return bodies;
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    static std::string s_pki;
    static std::unique_ptr<update_emu::UpdateServer> s_server;
    std::string m_dir;
};

std::string CertCommandsTest::s_pki;
std::unique_ptr<update_emu::UpdateServer> CertCommandsTest::s_server;

TEST_F(CertCommandsTest, CsrOfADeviceKeyIsSavedVerifiedAndCarriesItsPublicKey)
{
    const struct {
        const char* keyType;
        const char* id;
        unsigned int usage;
        const char* usageShown;
    } cases[] = {
        {"rsa:2048", "bodyrsa", CCryptoUtils::kUsageCertSigning, "Certificate Sign"},
        {"EC:prime256v1", "bodyec", CCryptoUtils::kUsageDigitalSignature | CCryptoUtils::kUsageNonRepudiation,
         "Digital Signature, Non Repudiation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Tool(std::string("--keypairgen --key-type ") + c.keyType + " --id " + zerv_test::ToHex(c.id) + " --label " +
             c.id);
        CertUser ui;
        ui.details.push_back(Details("host.example.org", "pki@example.org", c.usage));
        ui.ids.push_back(c.id);
        std::string csr = Path(std::string(c.id) + ".csr");
        ui.files.push_back(csr);
        EXPECT_TRUE(Run(RunGenerateCsr, ui).empty());
        EXPECT_EQ(ui.usageOffered, std::vector<bool>{true});

        EXPECT_TRUE(Contains(Openssl("req -in " + csr + " -noout -verify").output, "verify OK"));
        EXPECT_EQ(Openssl("req -in " + csr + " -noout -subject -nameopt RFC2253").output,
                  "subject=emailAddress=pki@example.org,O=Zerv,C=CH,CN=host.example.org\n");
        std::string text = Openssl("req -in " + csr + " -noout -text").output;
        EXPECT_TRUE(Contains(text, std::string("X509v3 Key Usage: \n                    ") + c.usageShown + "\n"))
            << text;
        // The same public key as the device's, as pkcs11-tool reads it.
        std::string spki =
            RunShell("openssl req -in " + csr +
                     " -noout -pubkey | openssl pkey -pubin -outform DER | od -An -v -tx1 | tr -d ' \\n'")
                .output;
        if (std::string(c.keyType).rfind("rsa", 0) == 0) {
            std::string der = Path(std::string(c.id) + ".pub.der");
            Tool(std::string("--read-object --type pubkey --id ") + zerv_test::ToHex(c.id) + " -o " + der);
            EXPECT_EQ(spki, RunShell("openssl pkey -pubin -inform DER -in " + der +
                                     " -outform DER | od -An -v -tx1 | tr -d ' \\n'")
                                .output);
        } else {
            // pkcs11-tool lists an EC key's point (a DER OCTET STRING): the
            // request's key ends with its content. Its listing is not narrowed
            // by --id, and other tests leave keys on the device: the block of
            // this key is the one with its ID.
            std::string listing = Tool("-O --type pubkey").output, block;
            std::smatch found;
            std::regex blockPattern("(^|\n)(Public Key Object[^\n]*\n(  [^\n]*\n)*)");
            for (auto at = listing.cbegin(); std::regex_search(at, listing.cend(), found, blockPattern);
                 at = found[0].second)
                if (std::regex_search(found[2].str(), std::regex("ID: +" + zerv_test::ToHex(c.id) + "\n")))
                    block = found[2].str();
            std::smatch point;
            ASSERT_TRUE(
                std::regex_search(block, point, std::regex("EC_POINT: +04[0-9a-f]{2}(81[0-9a-f]{2})?([0-9a-f]+)")))
                << listing;
            ASSERT_GT(spki.size(), point[2].length());
            EXPECT_EQ(spki.substr(spki.size() - point[2].length()), point[2].str());
        }
    }
}

TEST_F(CertCommandsTest, CsrRefusalsSayWhyAndWriteNothing)
{
    struct Case {
        const char* name;
        CertificateDetails details;
        const char* id;
        std::string pin;
        const char* shown;
        bool passwordRefused;
    } cases[] = {
        {"subject the writer cannot encode", Details("host\\name", "a@b"), "x", kUserPin,
         "Error: The CN value must not contain a backslash.", false},
        {"no key with the id", Details("host.example.org", "a@b"), "missing", kUserPin,
         "Error: Failed to generate certificate signing request: No private key found with the supplied ID.", false},
        {"refused password", Details("host.example.org", "a@b"), "missing", "999999", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertUser ui;
        ui.details.push_back(c.details);
        ui.ids.push_back(c.id);
        ui.files.push_back(Path("never.csr"));
        bool refused = false;
        std::vector<std::string> shown = Run(RunGenerateCsr, ui, c.pin, &refused);
        ASSERT_EQ(shown.size(), 1u);
        if (c.shown) {
            EXPECT_EQ(shown[0], c.shown);
        }
        EXPECT_EQ(refused, c.passwordRefused);
        EXPECT_FALSE(fs::exists(Path("never.csr")));
        EXPECT_EQ(ui.files.size(), 1u) << "no file was asked for";
    }
}

// The request's user password comes after its two dialogs; cancelling either
// asks none, and two key pairs under one ID are refused with the ID named.
TEST_F(CertCommandsTest, CsrPasswordAfterTheDialogsAndOnePairPerId)
{
    for (int answered = 0; answered < 2; ++answered) {
        SCOPED_TRACE(answered);
        CertUser cancels;
        if (answered > 0)
            cancels.details.push_back(Details("host.example.org", "a@b"));
        EXPECT_TRUE(Run(RunGenerateCsr, cancels).empty());
        EXPECT_TRUE(cancels.passwordPrompts.empty());
    }
    Tool("--keypairgen --key-type EC:prime256v1 --id " + zerv_test::ToHex("pair2") + " --label first");
    Tool("--keypairgen --key-type EC:prime256v1 --id " + zerv_test::ToHex("pair2") + " --label second");
    CertUser ui;
    ui.details.push_back(Details("host.example.org", "a@b"));
    ui.ids.push_back("pair2");
    ui.files.push_back(Path("pair2.csr"));
    EXPECT_EQ(Run(RunGenerateCsr, ui),
              std::vector<std::string>{"Error: Failed to generate certificate signing request: More than one private "
                                       "key has the ID pair2: give each key pair an ID of its own."});
    EXPECT_EQ(ui.passwordPrompts, std::vector<std::string>{"user password"});
    EXPECT_FALSE(fs::exists(Path("pair2.csr")));
}

TEST_F(CertCommandsTest, DaemonKeyIsOnDiskOwnerOnlyBeforeTheServerHearsOfIt)
{
    std::string key = Path("daemon.pem");
    // What the key file was when the request arrived.
    std::mutex mutex;
    int modeAtRequest = -1;
    std::string keyAtRequest;
    s_server->OnRequest([&](const update_emu::RecordedRequest& request) {
        if (!Contains(request.path, "certs/request"))
            return;
        struct stat info;
        std::lock_guard<std::mutex> lock(mutex);
        if (stat(key.c_str(), &info) == 0)
            modeAtRequest = static_cast<int>(info.st_mode & 0777);
        keyAtRequest = ReadFile(key);
    });
    CertUser ui;
    ui.details.push_back(Details("daemon.example.org", "ops@example.org"));
    ui.files.push_back(key);
    std::vector<std::string> shown = Run(RunRequestDaemonCertificate, ui);
    EXPECT_EQ(shown, std::vector<std::string>{"Notice (): Certificate requested. Please check your email."});
    EXPECT_EQ(ui.usageOffered, std::vector<bool>{false});
    std::vector<nlohmann::json> requests = CertificateRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].value("deviceSN", ""), kCertDeviceSerial);
    EXPECT_EQ(requests[0].value("email", ""), "ops@example.org");
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(modeAtRequest, 0600);
        EXPECT_TRUE(Contains(keyAtRequest, "-----BEGIN RSA PRIVATE KEY-----"));
    }
    std::string csr = Path("daemon.csr");
    std::ofstream(csr) << requests[0].value("csr", "");
    EXPECT_EQ(Openssl("req -in " + csr + " -noout -pubkey").output, Openssl("pkey -in " + key + " -pubout").output);
    // Nothing of the key was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 2);
}

TEST_F(CertCommandsTest, DaemonRequestIsNeverSentWhenTheKeyIsNotSaved)
{
    fs::create_directory(Path("a-folder"));
    struct Case {
        const char* name;
        CertificateDetails details;
        std::string path;
        std::string shown;  // empty: nothing shown
    } cases[] = {
        {"path is a folder", Details("daemon.example.org", "ops@example.org"), Path("a-folder"),
         "Error: Unable to save to file.\nCannot write " + Path("a-folder") + ": it is a folder, not a file."},
        {"folder missing", Details("daemon.example.org", "ops@example.org"), Path("gone/key.pem"),
         "Error: Unable to save to file.\nCannot create a file in " + Path("gone") + ": No such file or directory."},
        {"chooser cancelled", Details("daemon.example.org", "ops@example.org"), "", ""},
        {"invalid e-mail", Details("daemon.example.org", "nobody"), Path("key.pem"), "Error: Invalid email address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertUser ui;
        ui.details.push_back(c.details);
        ui.files.push_back(c.path);
        std::vector<std::string> shown = Run(RunRequestDaemonCertificate, ui);
        EXPECT_EQ(shown, c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown});
        EXPECT_TRUE(CertificateRequests().empty());
        EXPECT_FALSE(fs::exists(Path("key.pem")));
    }
    // The folder chosen as the key file is untouched and empty.
    EXPECT_TRUE(fs::is_directory(Path("a-folder")));
    EXPECT_TRUE(fs::is_empty(Path("a-folder")));
}

TEST_F(CertCommandsTest, ImportsLandWithTheIdentityTheUserGave)
{
    Openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + Path("cert.key") + " -out " + Path("cert.pem") +
            " -subj /CN=imported.example.org -days 2");
    CertUser certificate;
    certificate.identities.push_back({"bodycert", "cert7"});
    certificate.files.push_back(Path("cert.pem"));
    EXPECT_EQ(Run(RunImportCertificate, certificate), std::vector<std::string>{"Notice (): Import completed."});
    std::string stored = Path("stored.der");
    Tool("--read-object --type cert --id " + zerv_test::ToHex("cert7") + " -o " + stored);
    EXPECT_EQ(Openssl("x509 -inform DER -in " + stored + " -noout -subject").output,
              "subject=CN = imported.example.org\n");

    // The key of that certificate: asked about first, as the ID holds the
    // certificate; its private half then signs on the device.
    CertUser key;
    key.files.push_back(Path("cert.key"));
    key.identities.push_back({"bodykey", "cert7"});
    key.passwords.push_back("");
    key.answers.push_back(true);
    EXPECT_EQ(Run(RunImportPrivateKey, key), std::vector<std::string>{"Notice (): Import completed."});
    ASSERT_EQ(key.questions.size(), 1u);
    EXPECT_TRUE(Contains(key.questions[0], "already holds these objects on the device")) << key.questions[0];
    EXPECT_TRUE(Contains(key.questions[0], "\nCertificate, label \"bodycert\"\n\nImport the key under this ID?"))
        << key.questions[0];
    std::string listing = Tool("-O").output;
    EXPECT_TRUE(Contains(listing, "label:      bodykey")) << listing;
    std::ofstream(Path("data")) << "signed by the imported key";
    Tool("--sign --id " + zerv_test::ToHex("cert7") + " -m SHA256-RSA-PKCS -i " + Path("data") + " -o " + Path("sig"));
    Openssl("x509 -in " + Path("cert.pem") + " -noout -pubkey -out " + Path("cert.pub"));
    EXPECT_TRUE(Contains(
        Openssl("dgst -sha256 -verify " + Path("cert.pub") + " -signature " + Path("sig") + " " + Path("data")).output,
        "Verified OK"));

    // The key file's passphrase is asked first, the user password last.
    EXPECT_EQ(key.passwordPrompts, (std::vector<std::string>{"Key password", "user password"}));

    // Cancelling any of the key's questions imports nothing, and before the
    // last one no user password is asked.
    for (int answered = 0; answered < 4; ++answered) {
        SCOPED_TRACE(answered);
        CertUser cancels;
        cancels.files.push_back(answered > 0 ? Path("cert.key") : "");
        if (answered > 1)
            cancels.identities.push_back({"cancelled", "c0"});
        if (answered > 2)
            cancels.passwords.push_back("");
        EXPECT_TRUE(Run(RunImportPrivateKey, cancels, answered > 2 ? "" : kUserPin).empty());
        EXPECT_EQ(cancels.passwordPrompts.size(), static_cast<size_t>(std::max(0, answered - 1)));
    }
    EXPECT_FALSE(Contains(Tool("-O").output, "cancelled"));
}

// A refusal of the device is shown with its code's name and meaning, as the
// other commands show codes.
TEST_F(CertCommandsTest, ImportRefusedByTheDeviceNamesTheCode)
{
    Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Path("plain.key"));
    CertUser key;
    key.files.push_back(Path("plain.key"));
    key.identities.push_back({"refusedkey", "k9"});
    key.passwords.push_back("");
    EXPECT_EQ(Run(RunImportPrivateKey, key, "not-the-pin"),
              std::vector<std::string>{
                  "Error: Import failed: Zerv Login failed.\nThe device counted this wrong password. (error code: 0xa0 "
                  "CKR_PIN_INCORRECT: wrong password)"});
    EXPECT_FALSE(Contains(Tool("-O").output, "refusedkey"));
}

// What is no regular file, and a file larger than its reader takes, is
// refused by name before anything is read or sent to the device.
TEST_F(CertCommandsTest, ImportsRefuseWhatIsNoFileAtOnce)
{
    mkfifo(Path("pipe.pem").c_str(), 0600);
    fs::create_directory(Path("folder.pem"));
    std::ofstream(Path("large.pem")) << std::string(1024 * 1024 + 1, 'x');
    std::ofstream(Path("large.key")) << std::string(64 * 1024 + 1, 'x');
    struct Case {
        bool key;  // the private key import, else the certificate import
        std::string file;
        std::string why;
    };
    const Case cases[] = {
        {false, Path("pipe.pem"), " is a pipe (FIFO), not a file."},
        {false, Path("folder.pem"), " is a folder, not a file."},
        {false, Path("large.pem"), " is larger than 1 MiB."},
        {true, Path("pipe.pem"), " is a pipe (FIFO), not a file."},
        {true, Path("folder.pem"), " is a folder, not a file."},
        {true, Path("large.key"), " is larger than 64 KiB."},
    };
    const std::string before = Tool("-O").output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CertUser ui;
        ui.files.push_back(c.file);
        ui.identities.push_back({"refused", "r1"});
        ui.passwords.push_back("");
        std::vector<std::string> shown = Run(c.key ? RunImportPrivateKey : RunImportCertificate, ui);
        ASSERT_EQ(shown.size(), 1u);
        const std::string reading = c.key ? "Failed to read key from file. " : "Failed to read certificate file. ";
        // Refused here: the reason alone, no device code.
        EXPECT_EQ(shown[0], "Error: Import failed: " + reading + c.file + c.why);
    }
    EXPECT_EQ(Tool("-O").output, before) << "nothing reached the device";
}

}  // namespace
