/*
 * Emulates an update server on loopback HTTPS for testing a client. The constructor creates or
 * reuses the certificates, routes every method and path to Handle, and starts a listening thread.
 * Handle records each request, takes the first matching planned fault, and asks Route for a JSON
 * reply under m_mutex. It then reshapes or replaces that reply as the fault says. Route opens
 * sessions (firmware check or update, domain create or join), each stored under a random id. Every
 * results post carrying that id advances the session one step through FirmwareStep or DomainStep.
 * Stop sets m_stopped under the same mutex, which ends slow waits and streamed replies before the
 * thread is joined.
 */
#include "update_server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <strings.h>

#include "device_frames.h"
#include "firmware_image.h"
#include "server_pki.h"

namespace update_emu {

using nlohmann::json;

namespace {

// The exact content type of normal replies; the WrongContentType fault sends plain
// "application/json" instead.
const char* const kJsonType = "application/json;charset=UTF-8";
// Step 4 of a join checks for this rv before the general rv check, so it gets its own message.
constexpr uint32_t kButtonNotPressed = 0x1B;

// Lowercase, two digits per byte, most significant nibble first: bytes 0x01 0xab give "01ab".
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// 16 random bytes give a 32-character hex session id. Failing to get them throws instead of
// handing out a weak id.
std::string RandomId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    return Hex(std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)));
}

// Version(1, 16) gives "1.16".
std::string Version(int major, int minor) { return std::to_string(major) + "." + std::to_string(minor); }

// The final command object of a session: no device work, a text for the user.
json Final(const std::string& message, bool error, bool updateAvailable = false)
{
    return json{{"message", message}, {"error", error}, {"updateAvailable", updateAvailable}};
}

json DeviceCommands(const std::string& serial, std::vector<std::string> frames, const std::string& message)
{
    return json{{"serialNumber", serial}, {"deviceCmds", frames}, {"message", message}};
}

// The device's answers of a results post, decoded.
std::vector<Answer> Answers(const json& results)
{
    std::vector<Answer> out;
    // Without a "deviceCmds" array there are no answers. A non-string entry becomes a default,
    // undecoded Answer, so index i still matches the i-th device command.
    if (!results.is_object() || !results.contains("deviceCmds") || !results["deviceCmds"].is_array())
        return out;
    for (const json& a : results["deviceCmds"])
        out.push_back(a.is_string() ? ReadAnswer(a.get<std::string>()) : Answer());
    return out;
}

// Undecoded answers read "no answer"; otherwise rv is shown in hex, e.g. rv 255 gives "0xff".
std::string RvText(const Answer& a)
{
    if (!a.decoded)
        return "no answer";
    char text[32];
    std::snprintf(text, sizeof(text), "0x%x", a.rv);
    return text;
}

}  // namespace

// Names compare case-insensitively and the first match wins.
std::string RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return std::string();
}

bool RecordedRequest::HasHeader(const std::string& name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// Numbers are parsed between dots and compared in order; a missing part counts as 0. For "1.10"
// against "1.9", 1 equals 1 and then 10 > 9, so the result is 1. "1.2" equals "1.2.0" because the
// trailing 0 meets an empty part.
int CompareVersions(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        unsigned long x = 0, y = 0;
        while (i < a.size() && a[i] != '.')
            x = x * 10 + static_cast<unsigned long>(a[i++] - '0');
        while (j < b.size() && b[j] != '.')
            y = y * 10 + static_cast<unsigned long>(b[j++] - '0');
        if (x != y)
            return x < y ? -1 : 1;
        // Steps over the dot. An index past the end is harmless because both inner loops and the
        // outer loop test against the size.
        ++i;
        ++j;
    }
    return 0;
}

// The certificates must exist before the SSLServer loads them. Every method and path goes to
// Handle, and the server binds only to 127.0.0.1.
UpdateServer::UpdateServer(const std::string& pkiDir, int port, const Scenario& scenario)
    : m_pkiDir(pkiDir), m_scenario(scenario)
{
    std::string error;
    if (!EnsureServerPki(pkiDir, error))
        throw std::runtime_error(error);
    m_server =
        std::make_unique<httplib::SSLServer>((pkiDir + "/server.pem").c_str(), (pkiDir + "/server-key.pem").c_str());
    if (!m_server->is_valid())
        throw std::runtime_error("cannot set up TLS with the certificates of " + pkiDir);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    // With port 0 the library picks a free port and returns it. A failed fixed-port bind leaves
    // m_port at -1.
    if (port == 0)
        m_port = m_server->bind_to_any_port("127.0.0.1");
    else
        m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
    if (m_port <= 0)
        throw std::runtime_error("cannot listen on localhost:" + std::to_string(port));
    // listen_after_bind blocks on this thread until stop. The loop below waits for it, so requests
    // may be sent as soon as the constructor returns.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() { Stop(); }

// m_stopped is set under the lock, so WaitInterruptibly and the streaming callbacks see it, and
// they are woken before the server stops and the thread is joined. The destructor calls this
// again; the join is then skipped because the thread is no longer joinable.
void UpdateServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_stopping.notify_all();
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// Uses "localhost" because that is the DNS name in the server certificate.
std::string UpdateServer::baseAddress() const { return "https://localhost:" + std::to_string(m_port); }

void UpdateServer::SetScenario(const Scenario& scenario)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario = scenario;
}

// Faults are queued in order, and TakeFault uses the earliest one that matches.
void UpdateServer::InjectFault(Fault fault, int count, const std::string& pathPart, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(PlannedFault{fault, count, pathPart, delayMs});
}

void UpdateServer::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

std::vector<RecordedRequest> UpdateServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void UpdateServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void UpdateServer::OnRequest(std::function<void(const RecordedRequest&)> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onRequest = std::move(callback);
}

std::map<std::string, std::string> UpdateServer::CreatedDomains() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_createdDomains;
}

size_t UpdateServer::OpenSessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

// The caller holds m_mutex. An empty pathPart matches every path. Each match uses up one of count
// and removes the fault when none is left, so a fault injected with count 0 or less still applies
// once. The return right after erase keeps the invalidated iterator from being used.
bool UpdateServer::TakeFault(const std::string& path, PlannedFault& out)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (path.find(it->pathPart) == std::string::npos)
            continue;
        out = *it;
        if (--it->count <= 0)
            m_faults.erase(it);
        return true;
    }
    return false;
}

// The lock is released while waiting. Stop ends the wait early, so a long Slow fault does not hold
// up the join.
void UpdateServer::WaitInterruptibly(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopped; });
}

void UpdateServer::Handle(const httplib::Request& req, httplib::Response& res)
{
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos)
        rec.query = req.target.substr(q + 1);
    // These names are the connection addresses the library adds to the headers itself; leaving
    // them out keeps only what the client sent.
    for (const auto& h : req.headers)
        if (h.first != "REMOTE_ADDR" && h.first != "REMOTE_PORT" && h.first != "LOCAL_ADDR" && h.first != "LOCAL_PORT")
            rec.headers.emplace_back(h.first, h.second);
    rec.body = req.body;

    // A placeholder, read only when faulty is true.
    PlannedFault fault{Fault::Slow, 0, "", 0};
    bool faulty = false;
    std::function<void(const RecordedRequest&)> onRequest;
    {
        // The request is recorded before any fault, so redirected and failed requests appear in
        // Requests as well.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(rec);
        faulty = TakeFault(rec.path, fault);
        // The callback is copied under the lock and called outside it, so it may call Requests or
        // other locking members without deadlock.
        onRequest = m_onRequest;
    }
    if (onRequest)
        onRequest(rec);

    if (faulty && fault.fault == Fault::Redirect) {
        res.status = 302;
        // Redirects to the same target; once the fault's count is used up, following the redirect
        // reaches the normal reply.
        res.set_header("Location", req.target);
        return;
    }
    if (faulty && fault.fault == Fault::Status500) {
        res.status = 500;
        res.set_content("Internal server error", "text/plain");
        return;
    }
    // Only delays: the normal reply follows. Route runs after the wait, so it sees a scenario set
    // meanwhile.
    if (faulty && fault.fault == Fault::Slow)
        WaitInterruptibly(fault.delayMs);

    int status = 200;
    json reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Route reads and changes the scenario and sessions, so it runs under the lock.
        reply = Route(rec, req, status);
    }
    // The is_object checks keep error replies that are not objects from being changed.
    if (faulty && fault.fault == Fault::MissingCommands && reply.is_object())
        reply.erase("commands");
    if (faulty && fault.fault == Fault::MissingSession && reply.is_object())
        reply.erase("session");
    res.status = status;
    std::string type = faulty && fault.fault == Fault::WrongContentType ? "application/json" : kJsonType;
    // Each field is wrapped: {"versionOk":true} becomes {"versionOk":[true]}.
    if (faulty && fault.fault == Fault::WrongFieldTypes && reply.is_object())
        for (auto& field : reply.items())
            field.value() = json::array({field.value()});
    if (faulty && fault.fault == Fault::DeepNesting) {
        // Written as text: the library's own value of it would overflow
        // this server's stack as it does a client's.
        std::string nested = "{\"commands\":{\"deviceCmds\":" + std::string(kDeepNesting, '[') +
                             std::string(kDeepNesting, ']') + "},\"session\":\"deep\"}";
        res.set_content(nested, type);
    } else if (faulty && fault.fault == Fault::NotJson)
        res.set_content("<html><body>Service unavailable</body></html>", type);
    else if (faulty && fault.fault == Fault::JsonArray)
        res.set_content(json::array({reply}).dump(), type);
    else if (faulty && (fault.fault == Fault::Oversized || fault.fault == Fault::Endless))
        StreamLargeReply(res, reply.dump(), type, fault.fault == Fault::Endless);
    else
        res.set_content(reply.dump(), type);
}

void UpdateServer::StreamLargeReply(httplib::Response& res, const std::string& reply, const std::string& type,
                                    bool endless)
{
    // Produced piece by piece, so that only the client can hold the whole
    // reply: the reply itself, then blanks (still valid JSON).
    auto piece = std::make_shared<std::string>(64 * 1024, ' ');
    // The lambda outlives this call, so it holds its own reply copy and shares the padding buffer.
    // Each call first checks m_stopped so Stop can end the stream. Offsets inside the reply send
    // reply bytes only up to its end, and later offsets send spaces: a 40-byte reply sends 40
    // bytes at offset 0, then blanks from offset 40.
    auto fill = [this, reply, piece](size_t offset, size_t limit, httplib::DataSink& sink) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped)
                return false;
        }
        if (offset < reply.size())
            return sink.write(reply.data() + offset, std::min(limit, reply.size() - offset));
        return sink.write(piece->data(), std::min(limit, piece->size()));
    };
    if (endless) {
        // A chunked stream with no length: the provider never reports an end, so it runs until the
        // client disconnects or Stop is called.
        res.set_chunked_content_provider(
            type, [fill](size_t offset, httplib::DataSink& sink) { return fill(offset, 64 * 1024, sink); });
    } else {
        // A declared length of kOversizedReply. The library keeps calling with growing offsets
        // until that many bytes have gone out.
        res.set_content_provider(kOversizedReply, type, [fill](size_t offset, size_t length, httplib::DataSink& sink) {
            return fill(offset, length, sink);
        });
    }
}

json UpdateServer::Route(const RecordedRequest& rec, const httplib::Request& req, int& status)
{
    const std::string& path = rec.path;
    // The device serial comes from the "sn" query parameter and is empty when absent.
    std::string serial = req.get_param_value("sn");
    if (rec.method == "GET" && path == "/updates/version") {
        // A client version equal to or above latestVersion is current, and an outdated one is told
        // the download address when there is one.
        bool ok = CompareVersions(req.get_param_value("version"), m_scenario.latestVersion) >= 0;
        json reply = {{"versionOk", ok}};
        if (!ok && !m_scenario.downloadUrl.empty())
            reply["updateUrl"] = m_scenario.downloadUrl;
        return reply;
    }
    if (rec.method == "GET" && path == "/updates/update") {
        // Only the literal "false" starts an update; an absent or other value means a check only.
        bool checkOnly = req.get_param_value("checkOnly") != "false";
        return NewSession(checkOnly ? "check" : "update", serial,
                          FirmwareCommands(serial, {GetTokenInfoFrame()}, "Reading the device's firmware version..."));
    }
    if (rec.method == "GET" && path == "/updates/createdomain")
        return NewSession("create", serial,
                          DeviceCommands(serial, {DomainCreateFrame()}, "Creating a new backup domain..."));
    if (rec.method == "GET" && path == "/updates/joindomain")
        return NewSession("join", serial,
                          DeviceCommands(serial, {DomainGetFrame()}, "Reading the device's backup domain..."));
    if (rec.method == "POST" && (path == "/updates/results" || path == "/certs/request")) {
        // Parsed without exceptions, so a bad body gives a 400 reply rather than a throw.
        json body = json::parse(rec.body, nullptr, false);
        if (body.is_discarded()) {
            status = 400;
            return json{{"error", "the body is not JSON"}};
        }
        if (path == "/certs/request")
            return Certificate(body);
        // The session id is read from the "session" request header.
        return Results(rec.Header("session"), body, status);
    }
    status = 404;
    return json{{"error", "no such address"}};
}

json UpdateServer::FirmwareCommands(const std::string& serial, std::vector<std::string> frames,
                                    const std::string& message) const
{
    // A set, non-empty commandSerial replaces the requested serial. A set but empty one removes
    // "serialNumber" altogether.
    json commands = DeviceCommands(m_scenario.commandSerial.value_or(serial), std::move(frames), message);
    if (m_scenario.commandSerial && m_scenario.commandSerial->empty())
        commands.erase("serialNumber");
    return commands;
}

json UpdateServer::Ending(json commands) const
{
    // update overwrites fields with the same name and adds the others, so a finalFields of
    // {"error":"true"} replaces the boolean.
    if (m_scenario.finalFields.is_object())
        commands.update(m_scenario.finalFields);
    return commands;
}

json UpdateServer::NewSession(const std::string& kind, const std::string& serial, const json& commands)
{
    // Answers at once with no stored session and no "session" field, so OpenSessions does not
    // grow.
    if (m_scenario.immediateAnswer)
        return json{{"commands", Ending(Final(*m_scenario.immediateAnswer, false))}};
    std::string id = RandomId();
    m_sessions[id] = Session{kind, serial, 0, "", ""};
    return json{{"commands", commands}, {"session", id}};
}

json UpdateServer::Results(const std::string& sessionId, const json& results, int& status)
{
    // An unknown id, including that of a session already finished, gives 404.
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) {
        status = 404;
        return json{{"error", "no such session"}};
    }
    bool done = false;
    Session& s = it->second;
    json next = s.kind == "check" || s.kind == "update" ? FirmwareStep(s, results, done) : DomainStep(s, results, done);
    // The step count goes up after the step function, so each function sees how many results posts
    // came before. Erasing after that is harmless because s is not used again.
    ++s.step;
    if (done)
        m_sessions.erase(it);
    // Replies that ask for more device work go out unchanged. Every other reply, including a
    // join's prompt, gets the scenario's finalFields.
    bool deviceWork = (next.contains("listDevices") && next["listDevices"] == true) || next.contains("deviceCmds");
    return deviceWork ? next : Ending(next);
}

json UpdateServer::FirmwareStep(Session& s, const json& results, bool& done)
{
    const Scenario& sc = m_scenario;
    std::string offered = Version(sc.firmwareMajor, sc.firmwareMinor);
    std::vector<Answer> answers = Answers(results);
    // Ending is the default, so each early Final closes the session. Only the paths that ask for
    // more work set done to false.
    done = true;
    // Once a trick is set, the device's answers are ignored and every post gets another version
    // read, in the trick's shape.
    if (sc.trick != SessionTrick::None) {
        done = false;
        json next = FirmwareCommands(s.serial, {GetTokenInfoFrame()}, "Reading the device's firmware version...");
        switch (sc.trick) {
        case SessionTrick::HugeDelay: next["cmdMeta"] = {{"0", {{"delayBefore", 4294967295u}}}}; break;
        case SessionTrick::EndlessRounds:
            // Without a delay the rounds only list the devices, which is
            // quick; with one each reads the device after its delay.
            if (sc.roundDelayMs != 0)
                next["cmdMeta"] = {{"0", {{"delayBefore", sc.roundDelayMs}}}};
            else
                next = json{{"listDevices", true}, {"message", "Looking for the device..."}};
            break;
        case SessionTrick::NumericCommand:
            // The second post ends the session with a success text.
            if (s.step > 0) {
                done = true;
                return Final("The device firmware was updated to " + offered + ".", false);
            }
            // Puts a JSON number after the string frames in deviceCmds.
            next["deviceCmds"].push_back(5);
            break;
        case SessionTrick::ManyMessages:
            next["deviceCmds"] = json::array();
            for (size_t i = 0; i < sc.manyMessages; ++i)
                next["deviceCmds"].push_back(GetTokenInfoFrame());
            break;
        case SessionTrick::None: break;
        }
        return next;
    }
    if (s.step == 0) {
        // Exactly one decoded answer with rv 0 and a non-negative major version is needed.
        if (answers.size() != 1 || !answers[0].decoded || answers[0].rv != 0 || answers[0].fwMajor < 0)
            return Final("The device's firmware version could not be read.", true);
        std::string installed = Version(answers[0].fwMajor, answers[0].fwMinor);
        // For an installed "1.9" against an offered "1.16", 9 < 16, so the update goes ahead. An
        // equal or newer device is reported up to date.
        if (CompareVersions(installed, offered) >= 0)
            return Final("The device firmware " + installed + " is up to date.", false, false);
        if (s.kind == "check")
            return Final("Firmware " + offered + " is available (the device runs " + installed + ").", false, true);
        // The payload is the same on every run: byte i is (i*7+3) mod 256, so bytes 0, 1 and 37
        // are 3, 10 and 6.
        std::vector<uint8_t> payload(sc.firmwareSize);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 3);
        std::vector<std::string> frames;
        // The built image is cut into frames of at most chunkSize bytes each.
        FirmwareChunkFrames(emu::MakeFirmwareImage(sc.firmwareMajor, sc.firmwareMinor, payload), sc.chunkSize, frames);
        done = false;
        return FirmwareCommands(s.serial, frames,
                                "Sending firmware " + offered + " to the device..." + sc.firmwareNotes);
    }
    if (s.step == 1) {
        // Every transfer answer must be decoded with rv 0. The first one that fails is reported by
        // its 1-based position.
        for (size_t i = 0; i < answers.size(); ++i)
            if (!answers[i].decoded || answers[i].rv != 0)
                return Final("Firmware transfer failed: the device answered " + RvText(answers[i]) + " to part " +
                                 std::to_string(i + 1) + ".",
                             true);
        if (answers.empty())
            return Final("Firmware transfer failed: the device did not answer.", true);
        done = false;
        // The device restarts after activation: the port is opened again
        // before the version is read back.
        json next = FirmwareCommands(s.serial, {FirmwareActivateFrame(), GetTokenInfoFrame()},
                                     "Activating firmware " + offered + "...");
        // The "0" key ties this entry to the first device command, the activation.
        next["cmdMeta"] = {{"0", {{"reconnectPort", true}}}};
        return next;
    }
    // The last firmware step expects two answers, for the activation and for the version read
    // back.
    if (answers.size() != 2 || !answers[0].decoded || answers[0].rv != 0)
        return Final(
            "Firmware activation failed: the device answered " + RvText(answers.empty() ? Answer() : answers[0]) + ".",
            true);
    // The version read back must equal the offered one exactly as text.
    if (!answers[1].decoded || Version(answers[1].fwMajor, answers[1].fwMinor) != offered)
        return Final("Firmware activation failed: the device does not report version " + offered + ".", true);
    return Final("The device firmware was updated to " + offered + ".", false);
}

json UpdateServer::DomainStep(Session& s, const json& results, bool& done)
{
    std::vector<Answer> answers = Answers(results);
    done = true;
    // Create takes one post. A single 16-byte domain id is recorded in hex under the device
    // serial, replacing any earlier one.
    if (s.kind == "create") {
        if (answers.size() != 1 || !answers[0].decoded || answers[0].rv != 0 || answers[0].data.size() != 16)
            return Final("The device could not create a backup domain (" +
                             RvText(answers.empty() ? Answer() : answers[0]) + ").",
                         true);
        m_createdDomains[s.serial] = Hex(answers[0].data);
        return Final("New backup domain created.", false);
    }
    switch (s.step) {
    case 0:
        if (answers.size() != 1 || !answers[0].decoded || answers[0].rv != 0 || answers[0].data.size() != 16)
            return Final("The backup domain of device " + s.serial + " could not be read.", true);
        s.domain = answers[0].data;
        done = false;
        // The next post must carry a boolean "promptResponse".
        return json{{"prompt", true}, {"message", m_scenario.joinPrompt}};
    case 1: {
        if (!results.is_object() || !results.contains("promptResponse") || !results["promptResponse"].is_boolean())
            return Final("The join was not answered.", true);
        // Declining ends the session without an error.
        if (!results["promptResponse"].get<bool>())
            return Final("The device was not joined to the backup domain.", false);
        done = false;
        return json{{"listDevices", true}, {"message", "Looking for the device to join..."}};
    }
    case 2: {
        std::vector<std::string> others;
        // Only string serials other than the domain's own device count; exactly one must remain.
        if (results.is_object() && results.contains("devices") && results["devices"].is_array())
            for (const json& d : results["devices"])
                if (d.is_string() && d.get<std::string>() != s.serial)
                    others.push_back(d.get<std::string>());
        if (others.empty())
            return Final("No new device was found - insert the device to join and try again.", true);
        if (others.size() > 1)
            return Final("More than one new device was found - insert only the device to join.", true);
        s.target = others[0];
        done = false;
        return DeviceCommands(s.target, {DomainOfferFrame()},
                              "Joining device " + s.target + " to the backup domain...");
    }
    // The secret goes from the domain's device to the new one sealed to the
    // new one's offer: this server relays it and can read none of it. The
    // two steps belong to the join above and carry no progress text of their own.
    case 3:
        if (answers.size() != 1 || !answers[0].decoded || answers[0].rv != 0 || answers[0].data.empty())
            return Final("Device " + s.target + " could not join the backup domain (" +
                             RvText(answers.empty() ? Answer() : answers[0]) + ").",
                         true);
        done = false;
        // The new device's offer is passed to the domain's own device to seal.
        return json{{"serialNumber", s.serial}, {"deviceCmds", {DomainSealFrame(answers[0].data)}}};
    case 4:
        // This rv is checked before the general one so that an unpressed button gets its own
        // message.
        if (answers.size() == 1 && answers[0].decoded && answers[0].rv == kButtonNotPressed)
            return Final("The button on device " + s.serial + " was not pressed: device " + s.target +
                             " did not join the backup domain.",
                         true);
        if (answers.size() != 1 || !answers[0].decoded || answers[0].rv != 0 || answers[0].data.empty())
            return Final("Device " + s.serial + " could not hand over its backup domain (" +
                             RvText(answers.empty() ? Answer() : answers[0]) + ").",
                         true);
        done = false;
        // The new device's domain is read back after it joined.
        return json{{"serialNumber", s.target}, {"deviceCmds", {DomainJoinFrame(answers[0].data), DomainGetFrame()}}};
    // Step 5: the join answer and then the domain read back, which must equal the domain read at
    // step 0.
    default:
        if (answers.size() != 2 || !answers[0].decoded || answers[0].rv != 0)
            return Final("Device " + s.target + " could not join the backup domain (" +
                             RvText(answers.empty() ? Answer() : answers[0]) + ").",
                         true);
        if (!answers[1].decoded || answers[1].data != s.domain)
            return Final("Device " + s.target + " does not report the backup domain it joined.", true);
        return Final("Device " + s.target + " joined the backup domain.", false);
    }
}

json UpdateServer::Certificate(const json& body)
{
    // A missing or non-string field reads as "".
    auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                               : std::string();
    };
    std::string csr = text("csr"), serial = text("deviceSN"), email = text("email");
    std::string refusal;
    // Checked in order: entitlement, then a PEM request header at the very start of csr, then a
    // serial and an address with '@'. Only the first refusal is reported. No session is made.
    if (!m_scenario.grantCertificates)
        refusal = "Certificate request refused: this device is not entitled to a daemon certificate.";
    else if (csr.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0) != 0)
        refusal = "Certificate request refused: the request is not a PEM certificate request.";
    else if (serial.empty() || email.find('@') == std::string::npos)
        refusal = "Certificate request refused: a device serial number and an e-mail address are required.";
    if (!refusal.empty())
        return json{{"commands", Ending({{"error", true}, {"message", refusal}})}};
    return json{{"commands", Ending({{"error", false},
                                     {"message", "Certificate request accepted: the certificate for device " + serial +
                                                     " will be sent to " + email + "."}})}};
}

}  // namespace update_emu
