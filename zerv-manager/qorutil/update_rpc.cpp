/*
 * Carries out the update server's requests on top of ZervRPC. Each public request sets the
 * transfer address, then runs its private Once body inside Guarded, so that the caller sees
 * qorutil::Exception only. The session requests (firmware check and update, domain create and
 * join) go through RunSession. It holds a SessionScope, reads the first command object and, when
 * the reply names a session, runs CommandLoop until a command object does nothing. JsonCommandsToC
 * then turns the last object into the out values. SendPromptResponse resumes a session by posting
 * the answer first, and GetCert calls Exec directly with its own error texts.
 */
#include "update_rpc.h"

#include <cctype>

#include <wx/intl.h>
#include <wx/log.h>

#include "exception.h"
#include "function_list.h"

using nlohmann::json;
using qorutil::Exception;

namespace {

// Runs one request so that only qorutil::Exception leaves it: a reply of an
// unexpected shape that slipped past the checks below, or any other library
// failure, becomes the request's own text. The callers run on worker threads,
// where anything else would end the program.
template <typename F>
auto Guarded(const wxString& failed, F&& request) -> decltype(request())
{
    // The order of the handlers matters. ReplyFieldError derives from Exception, so it must come
    // first to get the request's prefix; any other Exception already carries its full text and is
    // rethrown as it is.
    try {
        return request();
    } catch (const qorutil::ReplyFieldError& e) {
        throw Exception(failed + wxString::FromUTF8(e.what()), -1);
    } catch (const Exception&) {
        throw;
    } catch (const json::exception&) {
        // This handler comes before std::exception because the JSON library's exceptions derive
        // from it; their text is replaced by the request's generic parse message.
        throw Exception(failed + _("unable to parse server response."), -1);
    } catch (const std::exception& e) {
        throw Exception(failed + wxString::FromUTF8(e.what()), -1);
    }
}

// Only a TLS address may reach the browser; the scheme is case-insensitive,
// and no blank or control character may hide another address behind it.
bool IsHttpsAddress(const std::string& url)
{
    const std::string scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    // The scan covers the whole address, scheme included: bytes 0x00 to 0x20 and 0x7F fail, and
    // bytes above 0x7F pass.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

// Whether a command object asks for device work (a round of the session).
bool HasDeviceWork(const json& commands)
{
    // A deviceCmds field that is not an array, or a listDevices field that is not a boolean,
    // throws ReplyFieldError. An empty array counts as no device work.
    const json* cmds = qorutil::ReplyField(commands, "deviceCmds", qorutil::JsonType::kArray);
    return qorutil::ReplyFlag(commands, "listDevices") || (cmds && !cmds->empty());
}

}  // namespace

UpdateRPC::UpdateRPC(int eventId, const std::string& serverAddress, const std::string& caBundle,
                     int transferTimeoutSeconds)
    : ZervRPC(eventId, serverAddress, caBundle, transferTimeoutSeconds)
{
    // PostResults appends "/results" to this base, and SetSessionURL builds every session address
    // on it.
    m_baseURL = m_serverAddress + "/updates";
    m_transfer.SetUserAgent("Zerv Tool");
}

void UpdateRPC::SetSessionURL(const char* request, const std::string& serial, const char* extra)
{
    // The serial number comes from the device: escaped, it cannot add keys
    // to the query or change the address.
    char* escaped = curl_easy_escape(m_transfer.GetHandle(), serial.data(), static_cast<int>(serial.size()));
    // When the escape fails the serial is sent empty, never raw; curl_free does nothing with a
    // null pointer.
    std::string sn = escaped ? escaped : "";
    curl_free(escaped);
    // For example "/update", serial "AB 1" and "&checkOnly=true" give the base +
    // "/update?version=3.2&sn=AB%201&checkOnly=true".
    m_transfer.SetURL(wxString::FromUTF8(m_baseURL + request + "?version=" + m_version + "&sn=" + sn + extra));
}

bool UpdateRPC::CheckVersion(std::string& downloadUrl)
{
    return Guarded(_("Update check failed: "), [&] { return CheckVersionOnce(downloadUrl); });
}

bool UpdateRPC::CheckVersionOnce(std::string& downloadUrl)
{
    // The version address carries no serial, only the program's version.
    m_transfer.SetURL(wxString::FromUTF8(m_baseURL + "/version?version=" + m_version));
    m_transfer.SetRequestHeader("Expect", "");
    wxMemoryOutputStream stream;
    CURLcode rc = m_transfer.Get(&stream);
    if (rc != CURLE_OK)
        throw Exception(wxString::Format(_("Update check failed: %s"), m_transfer.GetErrorText(rc)), -1);
    long status = m_transfer.GetResponseCode();
    // Only a 200 reply with a body is read. Any other status, an empty body, or an outdated answer
    // without updateUrl reaches the throw at the end, which then reports "error 200".
    if (status == 200 && stream.GetSize() > 0) {
        const wxString unreadable = _("Update check failed: unable to parse server response.");
        json reply = ReadJson(stream, unreadable);
        const json* ok = qorutil::ReplyField(reply, "versionOk", qorutil::JsonType::kBoolean);
        // A missing versionOk and true both mean up to date, so the method returns false without
        // looking for an address; only an explicit false goes on.
        if (!ok || ok->get<bool>())
            return false;
        // An updateUrl that is not a string throws ReplyFieldError, which Guarded prefixes with
        // the request's text.
        if (const json* url = qorutil::ReplyField(reply, "updateUrl", qorutil::JsonType::kString)) {
            std::string address = url->get<std::string>();
            if (!IsHttpsAddress(address))
                throw Exception(_("Update check failed: the server's download address is not an https address."), -1);
            // downloadUrl is written only after the address has passed the check.
            downloadUrl = address;
            return true;
        }
    }
    throw Exception(
        wxString::Format(_("Update check failed - error %ld encountered while communicating with the server."), status),
        -1);
}

void UpdateRPC::CommandLoop(const std::string& session, json& commands, json& results)
{
    for (;;) {
        // Time is checked before each object. A round is counted only for device work, so an
        // object that carries only a message uses none.
        CheckSessionTime();
        if (HasDeviceWork(commands))
            CountRound();
        // When nothing was done the loop stops before posting, so commands remains the final
        // object for JsonCommandsToC.
        if (!PerformCommands(commands, results))
            break;
        if (const json* message = qorutil::InformationalField(commands, "message", qorutil::JsonType::kString))
            SendUpdateEvent(message->get<std::string>());
        // PostResults replaces commands with the server's next object.
        PostResults(session, commands, results);
    }
}

void UpdateRPC::RunSession(std::string& session, std::string& message, bool& updateAvailable, bool& error, bool& prompt)
{
    Guarded(_("Update failed: "), [&] { RunSessionOnce(session, message, updateAvailable, error, prompt); });
}

void UpdateRPC::RunSessionOnce(std::string& session, std::string& message, bool& updateAvailable, bool& error,
                               bool& prompt)
{
    // The deadline and round count start here; the destructor lifts them on every way out,
    // exceptions included.
    SessionScope bounds(*this);
    m_transfer.SetRequestHeader("Expect", "");
    prompt = false;
    session.clear();
    wxMemoryOutputStream stream;
    CURLcode rc = m_transfer.Get(&stream);
    // An abort at the session deadline reports the time-out message rather than curl's abort text,
    // so it is tested before the general error.
    if (rc == CURLE_ABORTED_BY_CALLBACK && m_transfer.DeadlinePassed())
        ThrowSessionOver();
    if (rc != CURLE_OK)
        throw Exception(wxString::Format(_("Update failed: %s"), m_transfer.GetErrorText(rc)), -1);
    long status = m_transfer.GetResponseCode();
    if (status != 200)
        throw Exception(wxString::Format(_("Update failed, server error: %ld"), status), -1);
    json reply = ReadJson(stream, _("Update failed: unable to parse server response."));
    const json* first = qorutil::ReplyField(reply, "commands", qorutil::JsonType::kObject);
    // A missing commands field throws this generic text; one of the wrong type has already thrown
    // ReplyFieldError.
    if (!first)
        throw Exception(_("Update failed: unable to parse server response."), -1);
    // The object is copied because CommandLoop overwrites it with each reply.
    json commands = *first;
    const json* named = qorutil::ReplyField(reply, "session", qorutil::JsonType::kString);
    // An empty session name counts as no session.
    if (named && !named->get_ref<const std::string&>().empty()) {
        session = named->get<std::string>();
        // The provider lets go of the device so that the raw port can open it.
        if (pFunctionList)
            pFunctionList->C_Finalize(nullptr);
        json results;
        CommandLoop(session, commands, results);
    } else if (HasDeviceWork(commands)) {
        // Without a session the results could not be posted: the first
        // object is no final answer ("no update") but a broken reply.
        wxLogError("Update session refused: device commands without a session");
        throw Exception(_("Update failed: the server sent device commands without a session."), -1);
    }
    // The outcome comes from the first object when there was no session and no device work,
    // otherwise from the last object of CommandLoop.
    JsonCommandsToC(commands, message, updateAvailable, error, prompt);
}

bool UpdateRPC::CheckForUpdate(const std::string& serial, std::string& message)
{
    // Device commands naming any other serial are refused for this session.
    KeepToDevice(serial);
    SetSessionURL("/update", serial, "&checkOnly=true");
    std::string session;
    bool updateAvailable = false, error = false, prompt = false;
    RunSession(session, message, updateAvailable, error, prompt);
    // The result is the reply's updateAvailable flag.
    return updateAvailable;
}

bool UpdateRPC::UpdateFirmware(const std::string& serial, std::string& message)
{
    KeepToDevice(serial);
    SetSessionURL("/update", serial, "&checkOnly=false");
    std::string session;
    bool updateAvailable = false, error = false, prompt = false;
    RunSession(session, message, updateAvailable, error, prompt);
    return !error;
}

bool UpdateRPC::CreateDomain(const std::string& serial, std::string& message)
{
    KeepToDevice(serial);
    SetSessionURL("/createdomain", serial);
    std::string session;
    bool updateAvailable = false, error = false, prompt = false;
    RunSession(session, message, updateAvailable, error, prompt);
    return !error;
}

bool UpdateRPC::JoinDomain(const std::string& serial, std::string& message, std::string& session, bool& prompt)
{
    // The join reaches the device that joins, which the server finds.
    KeepToDevice(std::string());
    // The caller keeps session and prompt: when prompt comes back true, it passes that session to
    // SendPromptResponse with the user's answer.
    SetSessionURL("/joindomain", serial);
    bool updateAvailable = false, error = false;
    RunSession(session, message, updateAvailable, error, prompt);
    return !error;
}

bool UpdateRPC::SendPromptResponse(const std::string& session, std::string& message, bool answer)
{
    return Guarded(_("Update failed: "), [&] { return SendPromptResponseOnce(session, message, answer); });
}

bool UpdateRPC::SendPromptResponseOnce(const std::string& session, std::string& message, bool answer)
{
    // The answer starts fresh session bounds of its own.
    SessionScope bounds(*this);
    // For example a yes gives {"promptResponse":true}; the server's reply to this post becomes the
    // first object of the loop.
    json results = {{"promptResponse", answer}};
    json reply;
    PostResults(session, reply, results);
    CommandLoop(session, reply, results);
    bool updateAvailable = false, error = false, prompt = false;
    JsonCommandsToC(reply, message, updateAvailable, error, prompt);
    return !error;
}

bool UpdateRPC::GetCert(const std::string& serial, const std::string& email, const std::string& csr,
                        std::string& message)
{
    wxLogDebug("Getting cert...");
    // The certificate address hangs off the server address, not the "/updates" base, and no
    // session header is sent.
    m_transfer.SetURL(wxString::FromUTF8(m_serverAddress + "/certs/request?version=" + m_version));
    try {
        std::string sn = serial;
        // Only trailing blanks are trimmed: "AB12\r\n" becomes "AB12", while leading ones stay.
        while (!sn.empty() && (sn.back() == ' ' || sn.back() == '\n' || sn.back() == '\r' || sn.back() == '\t'))
            sn.pop_back();
        json body = {{"csr", csr}, {"deviceSN", sn}, {"email", email}};
        json reply;
        Exec(std::string(), body.dump(), reply);
        // A reply without "commands" says nothing about the request: it is
        // no grant.
        const json* commands = qorutil::ReplyField(reply, "commands", qorutil::JsonType::kObject);
        if (!commands)
            throw Exception(_("unable to parse server response."), -1);
        // The "commands" argument makes a wrong type read as "commands.error" in the error text.
        bool error = qorutil::ReplyFlag(*commands, "error", "commands");
        if (const json* text =
                qorutil::InformationalField(*commands, "message", qorutil::JsonType::kString, "commands"))
            message = text->get<std::string>();
        return !error;
    } catch (const json::exception&) {
        throw Exception(_("Certificate request failed: unable to parse server response."), -1);
    } catch (const std::exception& e) {
        // A ReplyFieldError lands here, and so does an Exception from Exec; both get the
        // certificate prefix.
        throw Exception(wxString::Format(_("Certificate request failed: %s"), wxString::FromUTF8(e.what())), -1);
    }
}
