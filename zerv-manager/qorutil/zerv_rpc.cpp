/*
 * Implements the protocol layer shared by the requests: typed reads of reply fields, the JSON
 * exchange, results posts, progress events and a session's bounds. Exec sends one request through
 * m_transfer and accepts only status 200, the exact JSON content type and a body that ReadJson
 * takes as an object; PostResults is Exec on the base address plus "/results". ReplyField and
 * ReplyFlag throw ReplyFieldError for a wrong type, while InformationalField treats one as absent.
 * BeginSession and EndSession set and lift m_sessionDeadline, which CheckSessionTime,
 * WaitWithinSession and the transfer share, and BeginSession also resets m_rounds for CountRound.
 */
#include "zerv_rpc.h"

#include <sstream>
#include <thread>

#include <wx/intl.h>
#include <wx/log.h>

#include "exception.h"

namespace qorutil {
const char* const kDefaultUpdateServer = "https://update.ostrane.com";
const char* const kProgramVersion = "3.2";
const char* const kJsonContentType = "application/json;charset=UTF-8";
}  // namespace qorutil

using nlohmann::json;
using qorutil::Exception;

namespace {

// The protocol's type of a JSON value; null has none.
bool TypeOf(const json& value, qorutil::JsonType& type)
{
    // The three number kinds collapse into kNumber; null and the library's other kinds fall to
    // default and have no protocol type.
    switch (value.type()) {
    case json::value_t::boolean: type = qorutil::JsonType::kBoolean; return true;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: type = qorutil::JsonType::kNumber; return true;
    case json::value_t::string: type = qorutil::JsonType::kString; return true;
    case json::value_t::array: type = qorutil::JsonType::kArray; return true;
    case json::value_t::object: type = qorutil::JsonType::kObject; return true;
    default: return false;
    }
}

bool HasType(const json& value, qorutil::JsonType type)
{
    qorutil::JsonType actual;
    // Null never matches, so a null field counts as the wrong type, not as absent.
    return TypeOf(value, actual) && actual == type;
}

// A type as the field error names it.
wxString TypeText(qorutil::JsonType type)
{
    switch (type) {
    case qorutil::JsonType::kBoolean: return _("a boolean");
    case qorutil::JsonType::kNumber: return _("a number");
    case qorutil::JsonType::kString: return _("a string");
    case qorutil::JsonType::kArray: return _("an array");
    // kObject leaves the switch and takes the return below it.
    case qorutil::JsonType::kObject: break;
    }
    return _("an object");
}

wxString TypeText(const json& value)
{
    qorutil::JsonType type;
    // A value without a protocol type is named "null".
    return TypeOf(value, type) ? TypeText(type) : _("null");
}

}  // namespace

namespace qorutil {

const json* ReplyField(const json& object, const std::string& key, JsonType type, const std::string& where)
{
    // A null parent gives nullptr, so a read under a parent that was absent yields nothing instead
    // of failing.
    if (object.is_null())
        return nullptr;
    if (!object.is_object()) {
        // Where names the parent: for example where "commands" appears as "\"commands\"", and an
        // empty where appears as "the reply".
        const wxString what = where.empty() ? _("the reply") : "\"" + wxString::FromUTF8(where) + "\"";
        wxLogError("Server reply refused: %s is %s", what, TypeText(object));
        throw ReplyFieldError(
            wxString::Format(_("unable to parse server response: %s is %s, not an object."), what, TypeText(object)));
    }
    // For example key "error" under where "commands" is named "commands.error".
    const wxString name = wxString::FromUTF8(where.empty() ? key : where + "." + key);
    auto field = object.find(key);
    // A missing key is not an error: the caller decides what absence means.
    if (field == object.end())
        return nullptr;
    if (!HasType(*field, type)) {
        wxLogError("Server reply refused: \"%s\" is %s, not %s", name, TypeText(*field), TypeText(type));
        throw ReplyFieldError(wxString::Format(_("unable to parse server response: \"%s\" is %s, not %s."), name,
                                               TypeText(*field), TypeText(type)));
    }
    // The pointer points into object and stays valid only while object lives unchanged.
    return &*field;
}

bool ReplyFlag(const json& object, const std::string& key, const std::string& where)
{
    const json* flag = ReplyField(object, key, JsonType::kBoolean, where);
    // A missing flag reads false; a flag that is present but not a boolean has already thrown.
    return flag != nullptr && flag->get<bool>();
}

const json* InformationalField(const json& object, const std::string& key, JsonType type, const std::string& where)
{
    if (object.is_null())
        return nullptr;
    if (!object.is_object())
        return ReplyField(object, key, type, where);  // throws, naming what it is
    auto field = object.find(key);
    if (field == object.end())
        return nullptr;
    // A wrong type here, null included, is logged only at debug level and reads as absent.
    if (!HasType(*field, type)) {
        wxLogDebug("Server reply: \"%s\" is %s, not %s; taken as absent",
                   wxString::FromUTF8(where.empty() ? key : where + "." + key), TypeText(*field), TypeText(type));
        return nullptr;
    }
    return &*field;
}

}  // namespace qorutil

ZervRPC::ZervRPC(int eventId, const std::string& serverAddress, const std::string& caBundle, int transferTimeoutSeconds)
    : m_serverAddress(serverAddress), m_baseURL(serverAddress), m_version(qorutil::kProgramVersion), m_eventId(eventId)
{
    m_transfer.SetConnectTimeout(15);
    // The connect bound is fixed at 15 seconds; only the transfer bound comes from the caller.
    m_transfer.SetTransferTimeout(transferTimeoutSeconds);
    m_transfer.SetUserAgent("Zerv Tool");
    m_transfer.SetCABundle(caBundle);
}

void ZervRPC::Exec(const std::string& session, const std::string& body, json& reply)
{
    wxLogDebug("RPC Exec...");
    wxMemoryOutputStream stream;
    // With an empty body no post body or content type is set by this call.
    if (!body.empty()) {
        m_transfer.SetPostBody(body.data(), body.size());
        m_transfer.SetRequestHeader("Content-Type", qorutil::kJsonContentType);
    }
    if (!session.empty())
        m_transfer.SetRequestHeader("session", wxString::FromUTF8(session));
    m_transfer.SetRequestHeader("Expect", "");
    CURLcode rc = m_transfer.Get(&stream);
    // An abort at the session deadline becomes the session time-out message, not curl's text.
    if (rc == CURLE_ABORTED_BY_CALLBACK && m_transfer.DeadlinePassed())
        ThrowSessionOver();
    if (rc != CURLE_OK)
        throw Exception(wxString::Format(_("Server connection failed: %s"), m_transfer.GetErrorText(rc)), -1);
    long status = m_transfer.GetResponseCode();
    if (status != 200)
        throw Exception(wxString::Format(_("Server error: %ld"), status), -1);
    // The content type must match exactly: for example "application/json" without the charset is
    // refused.
    if (m_transfer.GetResponseHeader("Content-Type") != qorutil::kJsonContentType)
        throw Exception(_("Cannot parse server response: content type not supported"), -1);
    reply = ReadJson(stream, _("Cannot parse server response: not a JSON object"));
}

json ZervRPC::ReadJson(const wxMemoryOutputStream& body, const wxString& errorText)
{
    std::string text(body.GetSize(), '\0');
    body.CopyTo(text.data(), text.size());
    // Depth is checked on the raw text before parsing; the reason is only logged, and the user
    // sees errorText.
    if (const std::string why = zerv::JsonNestingRefusal(text); !why.empty()) {
        wxLogError("Server reply refused: %s", wxString::FromUTF8(why));
        throw Exception(errorText, -1);
    }
    std::istringstream in(text);
    json value;
    try {
        in >> value;
    } catch (const json::exception&) {
        throw Exception(errorText, -1);
    }
    // Every reply of the server is an object; reading a key of anything
    // else would throw the JSON library's own type error.
    if (!value.is_object())
        throw Exception(errorText, -1);
    return value;
}

void ZervRPC::PostResults(const std::string& session, json& reply, const json& results)
{
    wxLogDebug("Posting results...");
    // The transfer's address stays set to the results address after this call.
    m_transfer.SetURL(wxString::FromUTF8(m_baseURL + "/results"));
    Exec(session, results.dump(), reply);
}

void ZervRPC::SendUpdateEvent(const std::string& messageUtf8)
{
    wxLogDebug("evt msg: %s", wxString::FromUTF8(messageUtf8));
    // Without a target the message goes only to the debug log.
    if (!m_eventTarget)
        return;
    wxThreadEvent event(wxEVT_THREAD, m_eventId);
    event.SetString(wxString::FromUTF8(messageUtf8));
    // QueueEvent takes ownership of the clone, and the target's event loop handles it later.
    m_eventTarget->QueueEvent(event.Clone());
}

void ZervRPC::JsonCommandsToC(json& commands, std::string& message, bool& updateAvailable, bool& error, bool& prompt)
{
    // The outs are cleared first, so a throw below leaves them false.
    updateAvailable = error = prompt = false;
    // Every field is checked before any is taken: a wrong one leaves the
    // outs as they were set above and the message as it was.
    const json* text = qorutil::InformationalField(commands, "message", qorutil::JsonType::kString);
    bool available = qorutil::ReplyFlag(commands, "updateAvailable");
    bool failed = qorutil::ReplyFlag(commands, "error");
    const json* asked = qorutil::InformationalField(commands, "prompt", qorutil::JsonType::kBoolean);
    // A prompt of another type counts as no question.
    bool question = asked != nullptr && asked->get<bool>();
    if (text) {
        message = text->get<std::string>();
        wxLogDebug("msg: %s", wxString::FromUTF8(message));
    }
    updateAvailable = available;
    error = failed;
    // When the object has no message, the warning logs the message the caller passed in.
    if (error)
        wxLogWarning("%s", wxString::FromUTF8(message));
    prompt = question;
}

void ZervRPC::BeginSession()
{
    m_rounds = 0;
    // For example a limit of 600 seconds puts the deadline ten minutes ahead; the transfer aborts
    // at that same point.
    m_sessionDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_sessionLimitSeconds);
    m_transfer.SetDeadline(m_sessionDeadline);
}

void ZervRPC::EndSession()
{
    // The maximum time point means no deadline; CheckSessionTime can then never fire.
    m_sessionDeadline = std::chrono::steady_clock::time_point::max();
    m_transfer.SetDeadline(m_sessionDeadline);
}

void ZervRPC::CheckSessionTime() const
{
    if (std::chrono::steady_clock::now() >= m_sessionDeadline)
        ThrowSessionOver();
}

void ZervRPC::ThrowSessionOver() const
{
    wxLogError("Update session stopped at its time limit of %d seconds", m_sessionLimitSeconds);
    throw Exception(
        wxString::Format(_("Update failed: the session did not end within %d seconds."), m_sessionLimitSeconds), -1);
}

void ZervRPC::WaitWithinSession(unsigned long ms) const
{
    auto wait = std::chrono::milliseconds(ms);
    // Outside a session the wait is never refused. Inside one, a deadline 5 seconds away with ms
    // 8000 throws at once without sleeping.
    if (m_sessionDeadline != std::chrono::steady_clock::time_point::max() &&
        std::chrono::steady_clock::now() + wait > m_sessionDeadline)
        ThrowSessionOver();
    std::this_thread::sleep_for(wait);
}

void ZervRPC::CountRound()
{
    // Rounds 1 to 100 pass and the 101st throws; m_rounds starts at 0 in BeginSession.
    if (++m_rounds <= qorutil::kMaxSessionRounds)
        return;
    wxLogError("Update session stopped after %d rounds of device commands", qorutil::kMaxSessionRounds);
    throw Exception(wxString::Format(_("Update failed: the server sent more than %d rounds of device commands."),
                                     qorutil::kMaxSessionRounds),
                    -1);
}
