#pragma once
// The backup domain dialog's windowless work: which Zerv devices are plugged
// in, through the provider's vendor functions.

#include <string>

// True when the provider bound the vendor functions that list devices.
bool DeviceListingBound();

// The provider's list of the Zerv devices plugged in now (serial numbers),
// released on every path. Empty when the vendor functions are not bound.
class CDeviceList {
public:
    CDeviceList();
    ~CDeviceList();
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    // 0, 1, or 2 for "more than one": nothing beyond the second entry is read.
    int Count() const;
    const char* First() const { return m_list[0]; }
    // The one device listed beside owner, when the list holds it and at most
    // owner besides; null otherwise. Nothing beyond the third entry is read.
    const char* OnlyOtherThan(const std::string& owner) const;

private:
    char** m_list = nullptr;
};
