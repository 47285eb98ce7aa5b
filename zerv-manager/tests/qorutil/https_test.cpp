// The client against the update-server emulator over real HTTPS: what each
// request puts on the wire, what each scenario gives the caller, the fault
// texts, the CA setting and the proxy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "connect_proxy.h"
#include "exception.h"
#include "test_support.h"
#include "update_rpc.h"
#include "update_server.h"

using nlohmann::json;
using update_emu::Fault;
using update_emu::RecordedRequest;

namespace {

using zerv_test::kSerial;
const char* const kCsr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

class Https : public ::testing::Test {
protected:
    // One PKI for the suite's servers, in a folder removed after it.
    static void SetUpTestSuite() { s_folder = std::make_unique<zerv_test::TempDir>("update-pki-"); }
    static void TearDownTestSuite() { s_folder.reset(); }

    void SetUp() override
    {
        m_env.ClearProxies();
        m_server = std::make_unique<update_emu::UpdateServer>(s_folder->file("pki"));
    }

    // A client of the emulator; a short transfer time-out keeps the
    // slow-answer fault quick.
    std::unique_ptr<UpdateRPC> Client(int timeoutSeconds = 60)
    {
        return std::make_unique<UpdateRPC>(6000, m_server->baseAddress(), m_server->caFile(), timeoutSeconds);
    }

    RecordedRequest Only()
    {
        auto requests = m_server->Requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest() : requests.back();
    }

    static std::unique_ptr<zerv_test::TempDir> s_folder;
    qorutil_test::ScopedEnv m_env;
    std::unique_ptr<update_emu::UpdateServer> m_server;
};

std::unique_ptr<zerv_test::TempDir> Https::s_folder;

void ExpectClientHeaders(const RecordedRequest& r)
{
    EXPECT_EQ(r.Header("User-Agent"), "Zerv Tool");
    EXPECT_FALSE(r.HasHeader("Expect"));
}

// The message of the client's own exception; anything else that escapes
// the call is reported as such.
template <typename F>
std::string Thrown(F&& call)
{
    try {
        call();
    } catch (const qorutil::Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(not the client's exception) ") + e.what();
    }
    return "(nothing thrown)";
}

}  // namespace

TEST_F(Https, VersionCheckCurrentAndOutdated)
{
    auto rpc = Client();
    std::string url = "unchanged";
    EXPECT_FALSE(rpc->CheckVersion(url));
    EXPECT_EQ(url, "unchanged");
    RecordedRequest r = Only();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/updates/version");
    EXPECT_EQ(r.query, "version=3.2");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_FALSE(r.HasHeader("session"));
    ExpectClientHeaders(r);

    update_emu::Scenario outdated;
    outdated.latestVersion = "3.10";
    outdated.downloadUrl = "https://update.example/zerv-manager-3.10.tar.gz";
    m_server->SetScenario(outdated);
    EXPECT_TRUE(rpc->CheckVersion(url));
    EXPECT_EQ(url, "https://update.example/zerv-manager-3.10.tar.gz");

    outdated.downloadUrl.clear();  // outdated, but nowhere to go
    m_server->SetScenario(outdated);
    EXPECT_EQ(Thrown([&] { rpc->CheckVersion(url); }),
              "Update check failed - error 200 encountered while communicating with the server.");
}

TEST_F(Https, SessionAddressesEscapeTheSerialNumber)
{
    // A server with nothing for the device to do answers at once, without
    // "session": no device command runs, so no device is needed to see each
    // session request's address.
    struct Case {
        const char* name;
        std::function<void(UpdateRPC&, const std::string&, std::string&)> call;
        const char* path;
        const char* extra;
    } cases[] = {
        {"check", [](UpdateRPC& r, const std::string& sn, std::string& m) { r.CheckForUpdate(sn, m); },
         "/updates/update", "&checkOnly=true"},
        {"update", [](UpdateRPC& r, const std::string& sn, std::string& m) { r.UpdateFirmware(sn, m); },
         "/updates/update", "&checkOnly=false"},
        {"create", [](UpdateRPC& r, const std::string& sn, std::string& m) { r.CreateDomain(sn, m); },
         "/updates/createdomain", ""},
        {"join",
         [](UpdateRPC& r, const std::string& sn, std::string& m) {
             std::string session = "old";
             bool prompt = true;
             r.JoinDomain(sn, m, session, prompt);
             EXPECT_EQ(session, "");
             EXPECT_FALSE(prompt);
         },
         "/updates/joindomain", ""},
    };
    for (const Case& c : cases) {
        for (const auto& [serial, escaped] : {std::pair<std::string, std::string>{kSerial, kSerial},
                                              {"01 23&checkOnly=false#", "01%2023%26checkOnly%3Dfalse%23"}}) {
            m_server->ClearRequests();
            update_emu::Scenario answering;
            answering.immediateAnswer = "No update is available for this device.";
            m_server->SetScenario(answering);
            auto rpc = Client();
            std::string message;
            c.call(*rpc, serial, message);
            RecordedRequest r = Only();
            EXPECT_EQ(r.method, "GET") << c.name;
            EXPECT_EQ(r.path, c.path) << c.name;
            EXPECT_EQ(r.query, "version=3.2&sn=" + escaped + c.extra) << c.name;
            EXPECT_EQ(r.body, "") << c.name;
            ExpectClientHeaders(r);
            // The first command object is the outcome: its text comes back.
            EXPECT_EQ(message, "No update is available for this device.") << c.name;
        }
    }
}

TEST_F(Https, CertificateRequestGrantedAndRefused)
{
    auto rpc = Client();
    std::string message;
    EXPECT_TRUE(rpc->GetCert("0123456789AB\n ", "ops@example.org", kCsr, message));
    EXPECT_EQ(message,
              "Certificate request accepted: the certificate for device 0123456789AB will be sent to "
              "ops@example.org.");
    RecordedRequest r = Only();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/certs/request");
    EXPECT_EQ(r.query, "version=3.2");
    EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(r.body, json({{"csr", kCsr}, {"deviceSN", "0123456789AB"}, {"email", "ops@example.org"}}).dump());
    EXPECT_EQ(r.body.find("{\"csr\":"), 0u);  // compact, keys in ascending order
    ExpectClientHeaders(r);

    update_emu::Scenario refusing;
    refusing.grantCertificates = false;
    m_server->SetScenario(refusing);
    EXPECT_FALSE(rpc->GetCert(kSerial, "ops@example.org", kCsr, message));
    EXPECT_EQ(message, "Certificate request refused: this device is not entitled to a daemon certificate.");
}

TEST_F(Https, ACertificateReplyOfTheWrongTypeIsNoGrant)
{
    const std::string unreadable = "Certificate request failed: unable to parse server response: ";
    struct Case {
        json fields;
        std::string text;
    } cases[] = {
        {{{"error", "false"}}, unreadable + "\"commands.error\" is a string, not a boolean."},
        {{{"error", json::array({false})}}, unreadable + "\"commands.error\" is an array, not a boolean."},
        {{{"error", 0}}, unreadable + "\"commands.error\" is a number, not a boolean."},
    };
    auto rpc = Client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        update_emu::Scenario scenario;
        scenario.finalFields = c.fields;
        m_server->SetScenario(scenario);
        std::string message = "unchanged";
        EXPECT_EQ(Thrown([&] { rpc->GetCert(kSerial, "ops@example.org", kCsr, message); }), c.text);
        EXPECT_EQ(message, "unchanged");
    }
    // The message decides nothing: of another type, or null, it is taken as
    // absent, and the reply's "error" alone says whether it is a grant.
    for (const json& text : {json::array({"granted"}), json(nullptr)}) {
        SCOPED_TRACE(text.dump());
        update_emu::Scenario scenario;
        scenario.finalFields = {{"message", text}};
        m_server->SetScenario(scenario);
        std::string message = "unchanged";
        EXPECT_TRUE(rpc->GetCert(kSerial, "ops@example.org", kCsr, message));
        EXPECT_EQ(message, "unchanged");
    }
}

TEST_F(Https, GetAfterPostIsAPlainGet)
{
    auto rpc = Client();
    std::string message, url;
    ASSERT_TRUE(rpc->GetCert(kSerial, "ops@example.org", kCsr, message));
    EXPECT_FALSE(rpc->CheckVersion(url));
    auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
    // Request headers accumulate on the object: the POST's content type stays.
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json;charset=UTF-8");
}

TEST_F(Https, ResultsPostCarriesSessionAndBody)
{
    auto rpc = Client();
    json reply;
    // The emulator knows no such session.
    EXPECT_EQ(Thrown([&] { rpc->PostResults("s-1", reply, json()); }), "Server error: 404");
    RecordedRequest r = Only();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/updates/results");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.Header("session"), "s-1");
    EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(r.body, "null");
    ExpectClientHeaders(r);
}

// The three requests the fault tables send, results ignored.
void version(UpdateRPC& r)
{
    std::string url;
    r.CheckVersion(url);
}
void cert(UpdateRPC& r)
{
    std::string message;
    r.GetCert(kSerial, "ops@example.org", kCsr, message);
}
void check(UpdateRPC& r)
{
    std::string message;
    r.CheckForUpdate(kSerial, message);
}

// A fault on the requests to path, and the text the client's exception carries.
struct FaultCase {
    Fault fault;
    const char* path;
    void (*call)(UpdateRPC&);
    std::string text;
};

TEST_F(Https, InjectedFaultsGiveTheirTexts)
{
    const FaultCase cases[] = {
        {Fault::Redirect, "/updates/version", version,
         "Update check failed - error 302 encountered while communicating with the server."},
        {Fault::Status500, "/updates/version", version,
         "Update check failed - error 500 encountered while communicating with the server."},
        {Fault::Slow, "/updates/version", version, "Update check failed: Connection to server timed out"},
        {Fault::Redirect, "/certs", cert, "Certificate request failed: Server error: 302"},
        {Fault::Status500, "/certs", cert, "Certificate request failed: Server error: 500"},
        {Fault::WrongContentType, "/certs", cert,
         "Certificate request failed: Cannot parse server response: content type not supported"},
        {Fault::MissingCommands, "/certs", cert, "Certificate request failed: unable to parse server response."},
        {Fault::Slow, "/certs", cert,
         "Certificate request failed: Server connection failed: Connection to server timed out"},
        {Fault::Redirect, "/updates/update", check, "Update failed, server error: 302"},
        {Fault::Status500, "/updates/update", check, "Update failed, server error: 500"},
        {Fault::MissingCommands, "/updates/update", check, "Update failed: unable to parse server response."},
        {Fault::Slow, "/updates/update", check, "Update failed: Connection to server timed out"},
    };
    for (const FaultCase& c : cases) {
        m_server->ClearFaults();
        m_server->InjectFault(c.fault, 1, c.path, 2500);
        auto rpc = Client(1);
        EXPECT_EQ(Thrown([&] { c.call(*rpc); }), c.text) << c.path;
    }
}

// The process's resident memory in KiB: its peak since the last reset and now.
long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// How far the resident memory rose while call ran, in MiB.
template <typename F>
long PeakGrowthMiB(F&& call)
{
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    long before = StatusKiB("VmRSS:");
    call();
    return (StatusKiB("VmHWM:") - before) / 1024;
}

TEST_F(Https, RepliesOfTheWrongShapeOrSizeGiveTheClientsException)
{
    const std::string tooLarge = "Server response too large";
    const FaultCase cases[] = {
        {Fault::NotJson, "/updates/version", version, "Update check failed: unable to parse server response."},
        {Fault::JsonArray, "/updates/version", version, "Update check failed: unable to parse server response."},
        {Fault::WrongFieldTypes, "/updates/version", version,
         "Update check failed: unable to parse server response: \"versionOk\" is an array, not a boolean."},
        {Fault::NotJson, "/updates/update", check, "Update failed: unable to parse server response."},
        {Fault::JsonArray, "/updates/update", check, "Update failed: unable to parse server response."},
        {Fault::WrongFieldTypes, "/updates/update", check,
         "Update failed: unable to parse server response: \"commands\" is an array, not an object."},
        {Fault::NotJson, "/certs", cert, "Certificate request failed: Cannot parse server response: not a JSON object"},
        {Fault::JsonArray, "/certs", cert,
         "Certificate request failed: Cannot parse server response: not a JSON object"},
        {Fault::WrongFieldTypes, "/certs", cert,
         "Certificate request failed: unable to parse server response: \"commands\" is an array, not an object."},
        {Fault::Oversized, "/updates/version", version, "Update check failed: " + tooLarge},
        {Fault::Endless, "/updates/version", version, "Update check failed: " + tooLarge},
        {Fault::Oversized, "/updates/update", check, "Update failed: " + tooLarge},
        {Fault::Endless, "/certs", cert, "Certificate request failed: Server connection failed: " + tooLarge},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " fault " + std::to_string(static_cast<int>(c.fault)));
        m_server->ClearFaults();
        m_server->InjectFault(c.fault, 1, c.path);
        auto rpc = Client(20);
        std::string text;
        long growth = PeakGrowthMiB([&] { text = Thrown([&] { c.call(*rpc); }); });
        EXPECT_EQ(text, c.text);
        // The cap is a few MiB; the 100 MiB and the endless reply must not be held.
        EXPECT_LT(growth, 32) << "MiB taken while the reply arrived";
    }
}

TEST_F(Https, OnlyHttpsAddressesAreUsed)
{
    const std::string refused = "Update check failed: the server's download address is not an https address.";
    struct Case {
        const char* downloadUrl;
        bool accepted;
    } cases[] = {
        {"https://update.example/zerv-manager-3.10.tar.gz", true},
        {"HTTPS://update.example/zerv-manager-3.10.tar.gz", true},
        {"http://update.example/zerv-manager-3.10.tar.gz", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://update.example/", false},
        {"https://update.example/\nfile:///etc/passwd", false},
        {"https://", false},
    };
    auto rpc = Client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downloadUrl);
        update_emu::Scenario outdated;
        outdated.latestVersion = "3.10";
        outdated.downloadUrl = c.downloadUrl;
        m_server->SetScenario(outdated);
        std::string url = "unchanged";
        if (c.accepted) {
            EXPECT_TRUE(rpc->CheckVersion(url));
            EXPECT_EQ(url, c.downloadUrl);
        } else {
            EXPECT_EQ(Thrown([&] { rpc->CheckVersion(url); }), refused);
            EXPECT_EQ(url, "unchanged");
        }
    }

    // The update server itself is reached over TLS only.
    for (const std::string& base :
         {"http://localhost:" + std::to_string(m_server->port()), std::string("file:///etc")}) {
        SCOPED_TRACE(base);
        m_server->ClearRequests();
        UpdateRPC plain(6000, base, m_server->caFile());
        std::string url, message;
        EXPECT_EQ(Thrown([&] { plain.CheckVersion(url); }),
                  "Update check failed: The server address is not an https address");
        EXPECT_EQ(Thrown([&] { plain.GetCert(kSerial, "ops@example.org", kCsr, message); }),
                  "Certificate request failed: Server connection failed: The server address is not an https address");
        EXPECT_TRUE(m_server->Requests().empty());
    }
}

TEST_F(Https, UntrustedOrAbsentServer)
{
    // The system trust store does not know the emulator's CA.
    UpdateRPC systemTrust(6000, m_server->baseAddress());
    std::string url;
    EXPECT_EQ(Thrown([&] { systemTrust.CheckVersion(url); }),
              std::string("Update check failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    auto rpc = Client();
    m_server->Stop();
    EXPECT_EQ(Thrown([&] { rpc->CheckVersion(url); }), "Update check failed: Connection to server failed");
    std::string message;
    EXPECT_EQ(Thrown([&] { rpc->GetCert(kSerial, "ops@example.org", kCsr, message); }),
              "Certificate request failed: Server connection failed: Connection to server failed");
}

// A named CA is the client's only anchor. The system's certificate folder is
// replaced, for one client process only, by a folder of the test's own (a
// private mount over /etc/ssl/certs, which the real trust store never sees):
// it trusts the server's CA, so a client on the system store connects, while
// a client that names another CA is refused.
TEST_F(Https, ANamedCaIsTheOnlyAnchor)
{
    using zerv_test::RunProgram;
    if (RunProgram({"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace can be made here (it takes root)";
    zerv_test::TempDir dir("update-system-ca-");
    const std::string certs = dir.file("certs");
    ASSERT_EQ(mkdir(certs.c_str(), 0755), 0);
    // The folder lookup finds a CA by its subject hash; the bundle file of
    // the store holds only the named CA, which is not the server's.
    zerv_test::CommandResult hash = RunProgram({"openssl", "x509", "-hash", "-noout", "-in", m_server->caFile()});
    ASSERT_EQ(hash.status, 0) << hash.output;
    const std::string name = hash.output.substr(0, hash.output.find('\n')) + ".0";
    // The named CA has a name of its own: the store would look for the
    // server's issuer in the folder, were it searched.
    const std::string named = dir.file("named-ca.pem");
    zerv_test::CommandResult made =
        RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=Named Update CA", "-days", "2", "-keyout", dir.file("named-ca.key"), "-out", named});
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(std::system(("cp " + m_server->caFile() + " " + certs + "/" + name).c_str()), 0);
    ASSERT_EQ(std::system(("cp " + named + " " + certs + "/ca-certificates.crt").c_str()), 0);
    auto probe = [&](const std::string& bundle) {
        std::vector<std::string> command = {
            "unshare",
            "-m",
            "sh",
            "-c",
            "mount --make-rprivate / && mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
            certs,
            ZERV_UPDATE_CLIENT_PROBE,
            m_server->baseAddress()};
        if (!bundle.empty())
            command.push_back(bundle);
        return RunProgram(command, zerv_test::StdErr::kInherited);
    };
    zerv_test::CommandResult system = probe("");
    EXPECT_EQ(system.status, 0) << system.output;
    EXPECT_EQ(system.output, "current\n") << "the system folder trusts the server";
    zerv_test::CommandResult refused = probe(named);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_EQ(refused.output,
              std::string("failed: Update check failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + "\n");
}

TEST_F(Https, TheCaBundleIsTheOneReadWhenTheClientWasMade)
{
    // The bundle is read once, by the checked reader, and libcurl gets the
    // bytes: what takes its name later (here a FIFO that nobody writes, which
    // libcurl would wait on) is never opened.
    zerv_test::TempDir dir("update-ca-");
    const std::string bundle = dir.file("ca.pem");
    ASSERT_EQ(std::system(("cp " + m_server->caFile() + " " + bundle).c_str()), 0);
    UpdateRPC rpc(6000, m_server->baseAddress(), bundle);
    ASSERT_EQ(unlink(bundle.c_str()), 0);
    ASSERT_EQ(mkfifo(bundle.c_str(), 0600), 0);
    std::string url;
    EXPECT_FALSE(rpc.CheckVersion(url));
    EXPECT_EQ(m_server->Requests().size(), 1u);

    // A bundle that is missing fails the client before anything is sent,
    // naming the file.
    UpdateRPC missing(6000, m_server->baseAddress(), dir.file("absent.pem"));
    EXPECT_EQ(Thrown([&] { missing.CheckVersion(url); }),
              "Update check failed: The CA bundle is refused: Cannot open " + dir.file("absent.pem") +
                  ": No such file or directory.");
    EXPECT_EQ(m_server->Requests().size(), 1u);
}

TEST_F(Https, BodyStreamThatFailsAbortsTheTransfer)
{
    class FailingStream : public wxOutputStream {
        size_t OnSysWrite(const void*, size_t) override
        {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
    } failing;
    qorutil::CCURLHelper helper;
    helper.SetCABundle(m_server->caFile());
    helper.SetURL(m_server->baseAddress() + "/updates/version?version=3.2");
    EXPECT_EQ(helper.Get(&failing), CURLE_WRITE_ERROR);
}

TEST_F(Https, ThroughConnectProxy)
{
    qorutil_test::ConnectProxy proxy;
    std::string proxyValue = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    m_env.Set("https_proxy", proxyValue.c_str());
    // An address without "localhost" goes through the proxy.
    std::string address = "https://127.0.0.1:" + std::to_string(m_server->port());
    UpdateRPC rpc(6000, address, m_server->caFile());
    std::string url;
    EXPECT_FALSE(rpc.CheckVersion(url));
    EXPECT_TRUE(rpc.Transfer().ProxyUsed());
    ASSERT_EQ(proxy.ConnectLines().size(), 1u);
    EXPECT_EQ(proxy.ConnectLines()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(m_server->port()) + " HTTP/1.1", 0),
              0u);
    ASSERT_EQ(m_server->Requests().size(), 1u);
    EXPECT_EQ(m_server->Requests()[0].query, "version=3.2");

    // "localhost" goes direct even with the proxy set.
    auto direct = Client();
    EXPECT_FALSE(direct->CheckVersion(url));
    EXPECT_FALSE(direct->Transfer().ProxyUsed());
    EXPECT_EQ(proxy.ConnectLines().size(), 1u);
    EXPECT_EQ(m_server->Requests().size(), 2u);
}
