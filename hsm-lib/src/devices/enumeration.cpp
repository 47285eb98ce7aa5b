/*
 * Turns the maker's HID devices into slot ids and back, and supplies the single network slot.
 * EnumerateHIDSlots packs each valid serial number into a 48-bit id, and CreateHIDTransport writes
 * that id back out as the same upper-case serial, so the two must keep one byte order.
 * OpenTransports then opens many transports at once, one thread each.
 */
#include "enumeration.h"

#include "context.h"
#include "hid_transport.h"
#include "raw_port.h"
#include "tcp_transport.h"

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// A digit of the upper-case hexadecimal serial number, or -1.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<uint64_t> EnumerateHIDSlots(CContext* context)
{
    // Without a context, the maker's default vendor and product ids are used.
    uint16_t vid = context ? context->VendorId() : kZervVendorId;
    uint16_t pid = context ? context->ProductId() : kZervProductId;
    std::vector<uint64_t> ids;
    char** list = pListDevices(vid, pid);
    // A failed listing gives a null list, which yields no slots and is still safe to free below.
    for (char** entry = list; entry && *entry; ++entry) {
        const char* serial = *entry;
        if (strlen(serial) != 12)
            continue;
        // The slot's transport looks for the serial number written back in
        // upper-case hexadecimal: any other serial would make a slot whose
        // every open fails, so it gets no slot.
        uint64_t id = 0;
        bool hex = true;
        for (int i = 0; i < 12 && hex; ++i) {
            int digit = HexValue(serial[i]);
            hex = digit >= 0;
            // Each character pair becomes one byte, first pair lowest: "0123456789AB" gives
            // 0xAB8967452301, which CreateHIDTransport turns back into "0123456789AB".
            id |= static_cast<uint64_t>(hex ? digit : 0) << (8 * (i / 2) + (i % 2 ? 0 : 4));
        }
        if (!hex) {
            if (context)
                context->logf(ostra::LOG_INFO,
                              "Device %s gets no slot: its serial number is not upper-case hexadecimal", serial);
            continue;
        }
        ids.push_back(id);
    }
    vFreeDeviceList(list);
    return ids;
}

ostra::CTransport* CreateHIDTransport(uint64_t deviceId, CContext* context)
{
    static const char kDigits[] = "0123456789ABCDEF";
    char serial[13];
    for (int i = 0; i < 6; ++i) {
        uint8_t byte = static_cast<uint8_t>(deviceId >> (8 * i));
        serial[2 * i] = kDigits[byte >> 4];
        serial[2 * i + 1] = kDigits[byte & 0xF];
    }
    serial[12] = '\0';
    auto* transport = new ostra::CHIDTransport();
    transport->setLogTarget(context);
    transport->setTimeout(10000);
    transport->setSerial(serial);
    // Without a context, the transport keeps its own usage page and waits.
    if (context) {
        transport->setUsagePage(context->UsagePage());
        transport->setWaits(context->HidSettleMs(), context->HidProbeMs());
    }
    return transport;
}

void OpenTransports(const std::vector<ostra::CTransport*>& transports)
{
    if (transports.size() < 2)
        return;
    std::vector<std::thread> openers;
    for (ostra::CTransport* transport : transports) {
        try {
            openers.emplace_back([transport] {
                // An exception leaving a thread function would end the process, so a failed open
                // is swallowed here.
                try {
                    transport->open();
                } catch (const std::exception&) {
                }
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the rest open at their first exchange
        }
    }
    // Every started thread is joined, including after the break above, because destroying a
    // joinable std::thread ends the process.
    for (std::thread& opener : openers)
        opener.join();
}

std::vector<uint64_t> EnumerateIPSlots(CContext*) { return {0}; }

ostra::CTransport* CreateIPTransport(uint64_t deviceId, CContext* context)
{
    // Only id 0 exists, and a null context has no daemon settings.
    if (deviceId != 0 || !context)
        return nullptr;
    return new ostra::TCPTransport(context->DaemonAddress(), context->DaemonPort(), context->CaBundlePath(), context);
}
