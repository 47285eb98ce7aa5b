#pragma once
// The USB vendor and product ids of the Zerv HSM: the provider looks for
// devices with them unless its configuration names others ("vid", "pid"), the
// manager lists and updates the devices with them, and the device emulator's
// HID device reports them unless told otherwise (--vid, --pid).

#include <cstdint>

#define ZERV_USB_VENDOR_ID 0x0483
#define ZERV_USB_PRODUCT_ID 0xA2AC
// An id as it is written above, for texts such as a program's help.
#define ZERV_USB_ID_TEXT(id) ZERV_USB_ID_TEXT_AS_WRITTEN(id)
#define ZERV_USB_ID_TEXT_AS_WRITTEN(id) #id

constexpr uint16_t kZervVendorId = ZERV_USB_VENDOR_ID;
constexpr uint16_t kZervProductId = ZERV_USB_PRODUCT_ID;
