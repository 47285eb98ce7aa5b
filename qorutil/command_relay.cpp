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

using nlohmann::json;

namespace {

constexpr uint16_t kDefaultVid = 0x0483;
constexpr uint16_t kDefaultPid = 0xA2AC;
constexpr int kPortTimeoutMs = 6000;
constexpr size_t kAnswerSize = 512;
constexpr int kReconnectAttempts = 3;
constexpr int kReconnectPauseMs = 3000;

// A lookup that, like the JSON library's operator[], adds nothing to a null
// command object and refuses every other non-object with a type error.
const json* Key(const json& object, const char* key)
{
    if (object.is_null())
        return nullptr;
    if (!object.is_object())
        (void)object.at(key);  // throws the library's type error
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

uint16_t UsbId(const json* value, uint16_t fallback)
{
    if (!value || !value->is_number())
        return fallback;
    // The integer part modulo 65536.
    return static_cast<uint16_t>(static_cast<long long>(value->get<double>()) & 0xFFFF);
}

// A delay is a whole number of milliseconds up to kMaxCommandDelayMs; a
// delay of another JSON type is no delay. Any other number (negative,
// fractional, larger) fails the session: no real session asks for it, and a
// server that does must not hold the client.
bool Delay(const json& entry, const char* key, unsigned long& ms)
{
    const json* value = Key(entry, key);
    if (!value || !value->is_number())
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

// The per-message options of message i: its entry of "cmdMeta" when that is
// an object, else none.
json MetaEntry(const json& meta, unsigned i)
{
    auto entry = meta.find(std::to_string(i));
    return entry != meta.end() && entry->is_object() ? *entry : json::object();
}

void Sleep(unsigned long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Base64(const uint8_t* data, size_t length) { return wxBase64Encode(data, length).utf8_string(); }

}  // namespace

bool ZervRPC::PerformCommands(json& commands, json& results)
{
    results.clear();  // keeps its JSON type: a null stays null
    bool did = false;
    wxLogDebug("Performing commands");

    const json* product = Key(commands, "productString");
    const json* serial = Key(commands, "serialNumber");
    std::string productText = product && product->is_string() ? product->get<std::string>() : std::string();
    std::string serialText = serial && serial->is_string() ? serial->get<std::string>() : std::string();
    const char* productArg = product && product->is_string() ? productText.c_str() : nullptr;
    const char* serialArg = serial && serial->is_string() ? serialText.c_str() : nullptr;
    uint16_t vid = UsbId(Key(commands, "vid"), kDefaultVid);
    uint16_t pid = UsbId(Key(commands, "pid"), kDefaultPid);

    if (vendorFunctions.count != kVendorFunctionCount)
        throw qorutil::Exception(NoVendorFunctionsMessage(), -1);

    const json* list = Key(commands, "listDevices");
    if (list && list->is_boolean() && list->get<bool>()) {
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

    const json* cmds = Key(commands, "deviceCmds");
    if (!cmds || !cmds->is_array())
        return did;

    if (!m_onlyDevice.empty() && (!serialArg || serialText != m_onlyDevice)) {
        wxLogError("Device commands for %s refused in a session about %s", wxString::FromUTF8(serialText),
                   wxString::FromUTF8(m_onlyDevice));
        throw qorutil::Exception(wxString::Format(_("Update failed: the server asked for a device other than %s."),
                                                  wxString::FromUTF8(m_onlyDevice)),
                                 -1);
    }
    // The whole command object is checked before the device is opened: a
    // message that is not a text, or a delay out of bounds, fails the
    // session with nothing sent.
    const json* metaValue = Key(commands, "cmdMeta");
    json meta = metaValue && metaValue->is_object() ? *metaValue : json::object();
    for (unsigned n = 0; n < cmds->size(); ++n) {
        if (!(*cmds)[n].is_string()) {
            wxLogError("Device command %u refused: not a text", n);
            throw qorutil::Exception(_("Update failed: the server sent a device command that is not a text."), -1);
        }
        json entry = MetaEntry(meta, n);
        unsigned long ignored = 0;
        Delay(entry, "delayBefore", ignored);
        Delay(entry, "delayAfter", ignored);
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
            json entry = MetaEntry(meta, i);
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
            const json* reconnect = Key(entry, "reconnectPort");
            if (reconnect && reconnect->is_boolean() && reconnect->get<bool>()) {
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
