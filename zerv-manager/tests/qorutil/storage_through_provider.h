#pragma once
// A device's whole storage backed up and restored through the provider's own
// functions, as the manager's "Backup device..." and "Restore device..." do:
// the device alone plugged in, one provider scope around the call.

#include <cstdint>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "provider_loader.h"

namespace zerv_test {

inline CK_RV BackupStorage(const EmulatorProcess& device, std::string& image)
{
    UseHidEmulators({&device});
    std::vector<uint8_t> buffer(512 * 1024);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv == CKR_OK)
        rv = vendorFunctions.u32BackupStorage(0, buffer.data(), &length);
    pFunctionList->C_Finalize(nullptr);
    image.assign(reinterpret_cast<const char*>(buffer.data()), rv == CKR_OK ? length : 0);
    return rv;
}

inline CK_RV RestoreStorage(const EmulatorProcess& device, const std::string& image)
{
    UseHidEmulators({&device});
    CK_RV rv = pFunctionList->C_Initialize(nullptr);
    if (rv == CKR_OK)
        rv = vendorFunctions.u32RestoreStorage(0, reinterpret_cast<const uint8_t*>(image.data()),
                                               static_cast<uint32_t>(image.size()));
    pFunctionList->C_Finalize(nullptr);
    return rv;
}

}  // namespace zerv_test
