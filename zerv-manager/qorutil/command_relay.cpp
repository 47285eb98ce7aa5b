// The device command relay: the server's base64 device messages written to
// the device unchanged through the provider's raw port functions, the
// answers collected at the same index.
#include <chrono>
#include <cstdio>
#include <thread>

#include <wx/base64.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "exception.h"
#include "provider_loader.h"
#include "zerv_rpc.h"
#include "zerv/usb_ids.h"

using nlohmann::json;

namespace {

constexpr int kPortTimeoutMs = 6000;
constexpr size_t kAnswerSize = 512;
constexpr int kReconnectAttempts = 3;
constexpr int kReconnectPauseMs = 3000;

// The results of a whole command object, each answer in base64 between
// quotes and a comma, fit in what a post may carry.
static_assert(qorutil::kMaxCommandMessages * ((kAnswerSize + 2) / 3 * 4 + 3) < qorutil::kMaxResponseSize,
              "the results of the most device messages a command object may hold stay within the reply bound");

using qorutil::JsonType;
using qorutil::ReplyField;

uint16_t UsbId(const json* value, uint16_t fallback)
{
    if (!value)
        return fallback;
    // The integer part modulo 65536.
    return static_cast<uint16_t>(static_cast<long long>(value->get<double>()) & 0xFFFF);
}

// The per-message options of message i, as "cmdMeta.i" names them.
struct MessageMeta {
    std::string where;
    json entry = json::object();
};

MessageMeta MetaEntry(const json* meta, unsigned i)
{
    MessageMeta m;
    m.where = "cmdMeta." + std::to_string(i);
    if (meta)
        if (const json* entry = ReplyField(*meta, std::to_string(i), JsonType::kObject, "cmdMeta"))
            m.entry = *entry;
    return m;
}

// A delay is a whole number of milliseconds up to kMaxCommandDelayMs. Any
// other number (negative, fractional, larger) fails the session: no real
// session asks for it, and a server that does must not hold the client.
bool Delay(const MessageMeta& meta, const char* key, unsigned long& ms)
{
    const json* value = ReplyField(meta.entry, key, JsonType::kNumber, meta.where);
    if (!value)
        return false;
    bool fits = false;
    if (value->is_number_unsigned())
        fits = value->get<unsigned long long>() <= qorutil::kMaxCommandDelayMs;
    else if (value->is_number_integer())
        fits = value->get<long long>() >= 0 &&
               value->get<long long>() <= static_cast<long long>(qorutil::kMaxCommandDelayMs);
    if (!fits) {
        wxLogError("Device command refused: %s of %s ms", key, wxString::FromUTF8(value->dump()));
        throw qorutil::Exception(wxString::Format(_("Update failed: the server asked for a delay of %s ms; at "
                                                    "most %lu ms are allowed."),
                                                  wxString::FromUTF8(value->dump()), qorutil::kMaxCommandDelayMs),
                                 -1);
    }
    ms = value->get<unsigned long>();
    return true;
}

void Sleep(unsigned long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Base64(const uint8_t* data, size_t length) { return wxBase64Encode(data, length).utf8_string(); }

}  // namespace

bool ZervRPC::PerformCommands(json& commands, json& results)
{
    results.clear();  // keeps its JSON type: a null stays null
    bool did = false;
    wxLogDebug("Performing commands");

    // Every field is read, and its type checked, before anything is done.
    const json* product = ReplyField(commands, "productString", JsonType::kString);
    const json* serial = ReplyField(commands, "serialNumber", JsonType::kString);
    std::string productText = product ? product->get<std::string>() : std::string();
    std::string serialText = serial ? serial->get<std::string>() : std::string();
    const char* productArg = product ? productText.c_str() : nullptr;
    const char* serialArg = serial ? serialText.c_str() : nullptr;
    uint16_t vid = UsbId(ReplyField(commands, "vid", JsonType::kNumber), kZervVendorId);
    uint16_t pid = UsbId(ReplyField(commands, "pid", JsonType::kNumber), kZervProductId);
    const bool listDevices = qorutil::ReplyFlag(commands, "listDevices");
    const json* cmds = ReplyField(commands, "deviceCmds", JsonType::kArray);
    const json* meta = ReplyField(commands, "cmdMeta", JsonType::kObject);

    if (vendorFunctions.count != kVendorFunctionCount)
        throw qorutil::Exception(NoVendorFunctionsMessage(), -1);

    if (listDevices) {
        did = true;
        wxLogDebug("Listing %x:%x devices", vid, pid);
        json devices = json::array();
        char** found = vendorFunctions.pListDevices(vid, pid);
        for (char** entry = found; entry && *entry; ++entry)
            devices.push_back(*entry);
        if (found)
            vendorFunctions.vFreeDeviceList(found);
        results["devices"] = devices;
    }

    if (!cmds)
        return did;

    if (!m_onlyDevice.empty() && (!serialArg || serialText != m_onlyDevice)) {
        wxLogError("Device commands for %s refused in a session about %s", wxString::FromUTF8(serialText),
                   wxString::FromUTF8(m_onlyDevice));
        throw qorutil::Exception(wxString::Format(_("Update failed: the server asked for a device other than %s."),
                                                  wxString::FromUTF8(m_onlyDevice)),
                                 -1);
    }
    // The whole command object is checked before the device is opened: too
    // many messages, a message that is not a text, an option of the wrong
    // type or a delay out of bounds fails the session with nothing sent.
    if (cmds->size() > qorutil::kMaxCommandMessages) {
        wxLogError("Device commands refused: %zu messages in one command object", cmds->size());
        throw qorutil::Exception(wxString::Format(_("Update failed: the server sent %zu device messages at once; at "
                                                    "most %zu are allowed."),
                                                  cmds->size(), qorutil::kMaxCommandMessages),
                                 -1);
    }
    for (unsigned n = 0; n < cmds->size(); ++n) {
        if (!(*cmds)[n].is_string()) {
            wxLogError("Device command %u refused: not a text", n);
            throw qorutil::Exception(_("Update failed: the server sent a device command that is not a text."), -1);
        }
        MessageMeta entry = MetaEntry(meta, n);
        unsigned long ignored = 0;
        Delay(entry, "delayBefore", ignored);
        Delay(entry, "delayAfter", ignored);
        qorutil::ReplyFlag(entry.entry, "reconnectPort", entry.where);
    }

    wxLogDebug("Opening port %x:%x %s", vid, pid, wxString::FromUTF8(serialText));
    void* port = vendorFunctions.pOpenPort(vid, pid, kPortTimeoutMs, productArg, serialArg);
    if (!port) {
        // Returning "nothing done" here would end the session as if the
        // server's commands had run.
        wxLogError("Cannot open the device port %x:%x %s", vid, pid, wxString::FromUTF8(serialText));
        if (serialText.empty())
            throw qorutil::Exception(_("Cannot open the device."), -1);
        throw qorutil::Exception(wxString::Format(_("Cannot open the device %s."), wxString::FromUTF8(serialText)), -1);
    }

    json out = json::array();
    uint8_t answer[kAnswerSize];
    unsigned i = 0;
    try {
        for (const json& element : *cmds) {
            did = true;
            CheckSessionTime();
            MessageMeta entry = MetaEntry(meta, i);
            unsigned long delay = 0;
            if (Delay(entry, "delayBefore", delay)) {
                wxLogDebug("%d Delay before %lu ms...", i, delay);
                WaitWithinSession(delay);
            }
            const std::string& text = element.get_ref<const std::string&>();
            wxMemoryBuffer bytes = wxBase64Decode(text.data(), text.size(), wxBase64DecodeMode_Strict);
            uint32_t length = static_cast<uint32_t>(bytes.GetDataLen());
            wxLogDebug("%d Writing %u bytes...", i, length);
            wxLogDebug("%d %s", i, wxString::FromUTF8(text));
            if (!vendorFunctions.bWrite(port, static_cast<const uint8_t*>(bytes.GetData()), length)) {
                wxLogError("Write of cmd %d, %u bytes failed", i, length);
            } else {
                uint32_t got = kAnswerSize;
                if (!vendorFunctions.bRead(port, answer, &got)) {
                    wxLogError("Failed to read response for command %d", i);
                    got = 0;
                } else {
                    wxLogDebug("%d Read %u bytes", i, got);
                    wxLogDebug("%d %s", i, wxString::FromUTF8(Base64(answer, got)));
                }
                out[i] = Base64(answer, got);
            }
            if (Delay(entry, "delayAfter", delay)) {
                wxLogDebug("%d Delay after %lu ms...", i, delay);
                WaitWithinSession(delay);
            }
            if (qorutil::ReplyFlag(entry.entry, "reconnectPort", entry.where)) {
                wxLogDebug("Re-connecting to port...");
                vendorFunctions.vClosePort(port);
                port = nullptr;
                for (int attempt = 0; attempt < kReconnectAttempts && !port; ++attempt) {
                    port = vendorFunctions.pOpenPort(vid, pid, kPortTimeoutMs, productArg, serialArg);
                    if (!port)
                        Sleep(kReconnectPauseMs);
                }
            }
            ++i;
        }
        wxLogDebug("%d commands performed", i);
        results["deviceCmds"] = out;
    } catch (const qorutil::Exception&) {
        // A bound of the session: it fails, the port closed.
        if (port)
            vendorFunctions.vClosePort(port);
        throw;
    } catch (const std::exception& e) {
        std::fputs(e.what(), stderr);
        wxLogError("Exception while performing command %s", wxString::FromUTF8(e.what()));
    }
    if (port)
        vendorFunctions.vClosePort(port);
    return did;
}
