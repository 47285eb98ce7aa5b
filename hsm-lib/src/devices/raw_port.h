#pragma once
// Raw access to one device for the management program (firmware update,
// device counting). The functions never let an exception out; failures are
// their results and a line on the standard error stream.

#include "export.h"

#include <cstdint>

extern "C" {

// Serial numbers of the connected devices (vendor/product id 0 = any), sorted
// and unique, ending in a null entry; null on failure. Free with vFreeDeviceList.
ZERV_EXPORT char** pListDevices(uint16_t vid, uint16_t pid);
ZERV_EXPORT void vFreeDeviceList(char** list);

// Opens one device's HID transport; product and serial filters may be null.
ZERV_EXPORT void* pOpenPort(uint16_t vid, uint16_t pid, int timeoutMs, const char* product, const char* serial);
ZERV_EXPORT bool bWrite(void* port, const uint8_t* buf, uint32_t len);
// *len: buffer size in, bytes read out (0 after a timeout, still true).
ZERV_EXPORT bool bRead(void* port, uint8_t* buf, uint32_t* len);
ZERV_EXPORT void vClosePort(void* port);
}
