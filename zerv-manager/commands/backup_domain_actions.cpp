/*
 * Holds the provider's list of plugged-in Zerv devices, fetched on construction and freed by the
 * destructor; the readers look only at its first entries.
 */
#include "backup_domain_actions.h"

#include "provider_loader.h"
#include "zerv/usb_ids.h"

bool DeviceListingBound()
{
    // Both functions are required, so any list that is fetched can also be freed.
    return vendorFunctions.count != 0 && vendorFunctions.pListDevices != nullptr &&
           vendorFunctions.vFreeDeviceList != nullptr;
}

CDeviceList::CDeviceList()
{
    if (DeviceListingBound())
        m_list = vendorFunctions.pListDevices(kZervVendorId, kZervProductId);
}

CDeviceList::~CDeviceList()
{
    if (m_list != nullptr)
        vendorFunctions.vFreeDeviceList(m_list);
}

int CDeviceList::Count() const
{
    if (m_list == nullptr || m_list[0] == nullptr)
        return 0;
    return m_list[1] == nullptr ? 1 : 2;
}

const char* CDeviceList::OnlyOtherThan(const std::string& owner) const
{
    if (m_list == nullptr)
        return nullptr;
    const char* other = nullptr;
    for (int i = 0; i < 3 && m_list[i] != nullptr; ++i) {
        if (owner == m_list[i])
            continue;
        // For example, {owner, A} gives A, but {owner, A, B} gives null, as does any third entry
        // that is not owner.
        if (other != nullptr || i == 2)
            return nullptr;
        other = m_list[i];
    }
    return other;
}
