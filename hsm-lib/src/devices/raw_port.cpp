/*
 * Wraps CHIDTransport in plain C calls. pListDevices returns a heap array of heap serial strings
 * ending in a null entry; only vFreeDeviceList should free it. pOpenPort returns an opaque handle
 * to a heap transport that is already open. bWrite and bRead use that handle, and vClosePort
 * destroys it, after which the handle must not be used again.
 */
#include "raw_port.h"

#include "hid_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>

extern "C" {

ZERV_EXPORT char** pListDevices(uint16_t vid, uint16_t pid)
{
    char** list = nullptr;
    try {
        // The set sorts the serials and drops duplicates.
        std::set<std::string> serials = ostra::ListHIDSerials(vid, pid);
        // calloc zeroes every entry, so the last entry is the terminator and any entry not yet
        // filled is null, letting vFreeDeviceList free a partly built list.
        list = static_cast<char**>(calloc(serials.size() + 1, sizeof(char*)));
        if (!list)
            throw std::bad_alloc();
        size_t i = 0;
        for (const std::string& serial : serials) {
            list[i] = strdup(serial.c_str());
            if (!list[i])
                throw std::bad_alloc();
            ++i;
        }
        return list;
    } catch (const std::exception& e) {
        vFreeDeviceList(list);
        fprintf(stderr, "Exception while enumerating HID devices. (%s)", e.what());
        return nullptr;
    }
}

ZERV_EXPORT void vFreeDeviceList(char** list)
{
    if (!list)
        return;
    for (char** entry = list; *entry; ++entry)
        free(*entry);
    free(list);
}

ZERV_EXPORT void* pOpenPort(uint16_t vid, uint16_t pid, int timeoutMs, const char* product, const char* serial)
{
    ostra::CHIDTransport* transport = nullptr;
    try {
        transport = new ostra::CHIDTransport();
        transport->setVidPid(vid, pid);
        if (product)
            transport->setProduct(product);
        if (serial)
            transport->setSerial(serial);
        transport->open();
        transport->setTimeout(timeoutMs);
        return transport;
    } catch (const std::exception& e) {
        fprintf(stderr, "Error opening port: %s\n", e.what());
        // Deleting a null pointer does nothing, so a failed allocation is covered too.
        delete transport;
        return nullptr;
    }
}

ZERV_EXPORT bool bWrite(void* port, const uint8_t* buf, uint32_t len)
{
    if (!port)
        return false;
    try {
        static_cast<ostra::CHIDTransport*>(port)->write(buf, len);
        return true;
    } catch (const std::exception& e) {
        fprintf(stderr, "Error writing to port%s\n", e.what());
        return false;
    }
}

ZERV_EXPORT bool bRead(void* port, uint8_t* buf, uint32_t* len)
{
    if (!port)
        return false;
    try {
        *len = static_cast<uint32_t>(static_cast<ostra::CHIDTransport*>(port)->read(buf, *len));
        return true;
    } catch (const std::exception& e) {
        *len = 0;
        fprintf(stderr, "Error reading from port%s\n", e.what());
        return false;
    }
}

ZERV_EXPORT void vClosePort(void* port)
{
    if (!port)
        return;
    auto* transport = static_cast<ostra::CHIDTransport*>(port);
    try {
        transport->close();
    } catch (const std::exception&) {
    }
    // The transport is deleted even when close throws.
    delete transport;
}
}
