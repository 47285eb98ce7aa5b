#pragma once
// The update server's side, on loopback over HTTPS: version check, firmware
// update check and update, backup-domain create and join with its yes/no
// prompt, results posts and certificate requests. Scripted by a Scenario,
// with injected faults and a record of every request.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace update_emu {

// How a firmware session (check or update) misbehaves once the device's
// version has been read, to try the client's bounds.
enum class SessionTrick {
    None,
    HugeDelay,       // a device command with "delayBefore" 4294967295 ms
    EndlessRounds,   // device work again at every results post (a device list, or with
                     // roundDelayMs a device message after that delay), never a final answer
    NumericCommand,  // a number among the device commands; then reports the firmware updated
    ManyMessages,    // one command object of manyMessages device messages
};

struct Scenario {
    // Program versions below this one are outdated.
    std::string latestVersion = "3.2";
    // Empty: an outdated version gets no "updateUrl".
    std::string downloadUrl = "https://update.ostrane.com/download/zerv-manager-latest.tar.gz";
    // The firmware the server offers; a device below it has an update
    // available. 1.16 is the first the manager counts as current, so its
    // firmware notice ends once a device has it.
    int firmwareMajor = 1;
    int firmwareMinor = 16;
    size_t firmwareSize = 5000;  // payload bytes of the image
    size_t chunkSize = 1024;     // image bytes per device message
    // Set: the firmware sessions' device commands name this device instead
    // of the one asked about (empty: they name none).
    std::optional<std::string> commandSerial;
    // Appended to the text of the image transfer (as a server's release notes would be).
    std::string firmwareNotes;
    SessionTrick trick = SessionTrick::None;
    // EndlessRounds: the "delayBefore" of each round's command (0: none).
    unsigned roundDelayMs = 0;
    // ManyMessages: how many (300,000 short ones make a reply of 3.3 MB,
    // within the client's reply bound).
    size_t manyMessages = 300000;
    bool grantCertificates = true;
    std::string joinPrompt = "Insert the device that is to join the backup domain, then answer Yes to join it.";
    // Set: every session request is answered at once with a final command
    // object holding this message: no device work, no "session".
    std::optional<std::string> immediateAnswer;
    // An object: its fields replace those of every command object that ends
    // a request (a session's final answer, the join's question, a
    // certificate reply's "commands"), as a server whose fields have the
    // wrong type ({"error": "true"}) would send.
    nlohmann::json finalFields;
};

enum class Fault {
    Redirect,          // 302 to the same address
    Status500,         // 500 with a text body
    WrongContentType,  // "application/json" instead of the exact JSON content type
    NotJson,           // the body is not JSON
    MissingCommands,   // the reply lacks "commands"
    MissingSession,    // the reply lacks "session"
    Slow,              // the answer comes after delayMs
    JsonArray,         // the reply wrapped in a JSON array
    WrongFieldTypes,   // each field of the reply holds its value wrapped in an array
    Oversized,         // a valid reply padded to kOversizedReply bytes
    Endless,           // a chunked reply that never ends
    DeepNesting,       // a session reply whose device commands are arrays nested kDeepNesting levels deep
};

// The nesting of the DeepNesting fault's reply.
constexpr size_t kDeepNesting = 100000;

// The size of the Oversized fault's reply.
constexpr size_t kOversizedReply = 100u * 1024 * 1024;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // as sent, undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of the first header of that name (any case), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class UpdateServer {
public:
    // Listens on 127.0.0.1:port (0: a free port) with the certificates of
    // pkiDir (created when missing). Throws std::runtime_error on failure.
    explicit UpdateServer(const std::string& pkiDir, int port = 0, const Scenario& scenario = Scenario());
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    int port() const { return m_port; }
    std::string caFile() const { return m_pkiDir + "/ca.pem"; }
    // "https://localhost:PORT", the client's base address.
    std::string baseAddress() const;

    void SetScenario(const Scenario& scenario);
    // The next `count` requests whose path contains pathPart get the fault.
    void InjectFault(Fault fault, int count = 1, const std::string& pathPart = "", int delayMs = 0);
    void ClearFaults();

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // Each request is also handed to this callback (the program prints it).
    void OnRequest(std::function<void(const RecordedRequest&)> callback);

    // Backup domains the server saw created, by device serial number (hex id).
    std::map<std::string, std::string> CreatedDomains() const;
    size_t OpenSessions() const;

    void Stop();

private:
    struct PlannedFault {
        Fault fault;
        int count;
        std::string pathPart;
        int delayMs;
    };
    struct Session {
        std::string kind;  // "check", "update", "create", "join"
        std::string serial;
        int step = 0;
        std::string domain;  // join: the domain id read from the first device, checked on the new one
        std::string target;  // join: the device that joins
    };

    void Handle(const httplib::Request& req, httplib::Response& res);
    nlohmann::json Route(const RecordedRequest& rec, const httplib::Request& req, int& status);
    // A firmware session's device commands, addressed as the scenario says.
    nlohmann::json FirmwareCommands(const std::string& serial, std::vector<std::string> frames,
                                    const std::string& message) const;
    nlohmann::json NewSession(const std::string& kind, const std::string& serial, const nlohmann::json& commands);
    // A command object that ends a request, with the scenario's finalFields.
    nlohmann::json Ending(nlohmann::json commands) const;
    nlohmann::json Results(const std::string& sessionId, const nlohmann::json& results, int& status);
    nlohmann::json FirmwareStep(Session& s, const nlohmann::json& results, bool& done);
    nlohmann::json DomainStep(Session& s, const nlohmann::json& results, bool& done);
    nlohmann::json Certificate(const nlohmann::json& body);
    bool TakeFault(const std::string& path, PlannedFault& out);
    void StreamLargeReply(httplib::Response& res, const std::string& reply, const std::string& type, bool endless);
    void WaitInterruptibly(int ms);

    std::string m_pkiDir;
    int m_port = 0;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stopped = false;
    Scenario m_scenario;
    std::deque<PlannedFault> m_faults;
    std::vector<RecordedRequest> m_requests;
    std::function<void(const RecordedRequest&)> m_onRequest;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, std::string> m_createdDomains;
    uint64_t m_nextSession = 1;
};

// "1.10" > "1.9": versions compare number by number.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace update_emu
