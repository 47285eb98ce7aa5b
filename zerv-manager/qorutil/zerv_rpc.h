#pragma once
// The update server's JSON command protocol: requests with the session
// header, well-formed JSON replies only, results posts, the device command
// relay and progress events to a window.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include <wx/event.h>
#include <wx/mstream.h>

#include "curl_helper.h"
#include "zerv/json_depth.h"

namespace qorutil {

// The maker's update server; the manager's settings may name another.
extern const char* const kDefaultUpdateServer;
// The program's own version, sent as the query key "version".
extern const char* const kProgramVersion;
// The content type of every JSON body, both ways.
extern const char* const kJsonContentType;

// What an update server may ask of the client. Each bound is far beyond what
// a real session needs; together they keep a server from crashing the
// program or holding the window, and a session that goes past one fails
// with a message.
// Arrays and objects nested in one reply: zerv::kMaxJsonDepth, checked
// before the reply is parsed.
// One "delayBefore" or "delayAfter" of a device message, in milliseconds.
constexpr unsigned long kMaxCommandDelayMs = 30000;
// Command objects with device work in one session.
constexpr int kMaxSessionRounds = 100;
// Device messages in one command object, checked before the first is sent.
// The largest firmware image a device takes (1 MiB) is 1024 messages of the
// server's 1 KiB chunks; this bound leaves room for chunks a quarter that
// size. The answers of that many messages, each at most 512 bytes and sent
// back in base64, stay well within the 4 MiB a results post may hold.
constexpr size_t kMaxCommandMessages = 4096;
// One whole session: every exchange with the server, device message and
// delay included.
constexpr int kSessionTimeLimitSeconds = 600;

// The JSON types of the fields of the server's replies.
enum class JsonType { kBoolean, kNumber, kString, kArray, kObject };

// The one typed read of every field of the server's replies that decides
// what happens next (the session, "error", the flags, the commands): the field key
// of object when it is there, nullptr when it is not (or object is null). A
// field of another type, null included, is never taken for a missing one:
// it throws ReplyFieldError naming the field, with where (the fields it sits
// in, as "cmdMeta.0"; empty for a reply's own) in front of its key. An
// object that is not an object or null throws the same.
const nlohmann::json* ReplyField(const nlohmann::json& object, const std::string& key, JsonType type,
                                 const std::string& where = std::string());
// The boolean field key of object; false when it is not there.
bool ReplyFlag(const nlohmann::json& object, const std::string& key, const std::string& where = std::string());
// An informational field, one that decides nothing ("message", "prompt"):
// the field when it has the type, nullptr when it is not there or is of
// another type, null included, as the server's contract has it. An object
// that is not an object or null still throws as ReplyField does.
const nlohmann::json* InformationalField(const nlohmann::json& object, const std::string& key, JsonType type,
                                         const std::string& where = std::string());

}  // namespace qorutil

class ZervRPC {
public:
    // serverAddress: the update server's base address (https, no trailing
    // slash); caBundle: the CA bundle its certificate must chain to, empty for
    // the system trust store. Throws qorutil::Exception "failed to init curl".
    explicit ZervRPC(int eventId, const std::string& serverAddress = qorutil::kDefaultUpdateServer,
                     const std::string& caBundle = std::string(), int transferTimeoutSeconds = 60);
    ZervRPC(const ZervRPC&) = delete;
    ZervRPC& operator=(const ZervRPC&) = delete;

    virtual void Exec(const std::string& session, const std::string& body, nlohmann::json& reply);
    // One command object of the server carried out on the device; true when
    // something was done. Throws qorutil::Exception when the port cannot be
    // opened or a field has the wrong type (before anything is sent).
    virtual bool PerformCommands(nlohmann::json& commands, nlohmann::json& results);
    virtual void PostResults(const std::string& session, nlohmann::json& reply, const nlohmann::json& results);
    virtual void SendUpdateEvent(const std::string& messageUtf8);
    // The outcome of a command object; a field of the wrong type throws
    // qorutil::ReplyFieldError.
    virtual void JsonCommandsToC(nlohmann::json& commands, std::string& message, bool& updateAvailable, bool& error,
                                 bool& prompt);

    void SetEventTarget(wxEvtHandler* target) { m_eventTarget = target; }
    // The time bound of the sessions that follow (kSessionTimeLimitSeconds
    // unless a test makes it shorter).
    void SetSessionTimeLimit(int seconds) { m_sessionLimitSeconds = seconds; }
    // A session about one device: device commands the server names for any
    // other (or for none, which would open whichever device comes first)
    // are refused. Empty: the server chooses (a join reaches a second device).
    void KeepToDevice(const std::string& serial) { m_onlyDevice = serial; }
    qorutil::CCURLHelper& Transfer() { return m_transfer; }
    const std::string& BaseURL() const { return m_baseURL; }

    ~ZervRPC() = default;

protected:
    // The body as one JSON object; what follows it is ignored. A body that
    // is not JSON, or JSON that is not an object, throws qorutil::Exception
    // with errorText.
    static nlohmann::json ReadJson(const wxMemoryOutputStream& body, const wxString& errorText);

    // A session's bounds: its deadline starts now, its rounds at 0; the
    // transfers of the session stop at the deadline. EndSession lifts them.
    void BeginSession();
    void EndSession();
    // The bounds of one session for the scope's life, lifted on every way out.
    class SessionScope {
    public:
        explicit SessionScope(ZervRPC& rpc) : m_rpc(rpc) { m_rpc.BeginSession(); }
        ~SessionScope() { m_rpc.EndSession(); }
        SessionScope(const SessionScope&) = delete;
        SessionScope& operator=(const SessionScope&) = delete;

    private:
        ZervRPC& m_rpc;
    };
    // Throws the session's time-out message once its deadline has passed.
    void CheckSessionTime() const;
    [[noreturn]] void ThrowSessionOver() const;
    // Sleeps ms within the session; a wait that would end past its deadline
    // fails at once.
    void WaitWithinSession(unsigned long ms) const;
    // Counts one round of device work; throws beyond kMaxSessionRounds.
    void CountRound();

    qorutil::CCURLHelper m_transfer;
    std::string m_serverAddress;  // B
    std::string m_baseURL;        // where "/results" is posted
    std::string m_version;
    wxEvtHandler* m_eventTarget = nullptr;
    std::string m_onlyDevice;
    int m_eventId;
    int m_sessionLimitSeconds = qorutil::kSessionTimeLimitSeconds;
    std::chrono::steady_clock::time_point m_sessionDeadline = std::chrono::steady_clock::time_point::max();
    int m_rounds = 0;
};
