#include "fido_devices.h"

#include <fido.h>

#include <wx/log.h>

#include <mutex>

void FidoInitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { fido_init(0); });
}

void EnumFIDO(std::vector<std::string>& paths, std::vector<std::string>& names)
{
    constexpr size_t kMaxDevices = 64;
    FidoInitOnce();
    fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
    if (list == nullptr) {
        wxLogError("fido_dev_info_new");
        return;
    }
    size_t found = 0;
    int rc = fido_dev_info_manifest(list, kMaxDevices, &found);
    if (rc != FIDO_OK)
        wxLogWarning("fido_dev_info_manifest: %s (0x%x)", fido_strerr(rc), rc);
    for (size_t i = 0; i < found; ++i) {
        const fido_dev_info_t* entry = fido_dev_info_ptr(list, i);
        const char* path = fido_dev_info_path(entry);
        const char* product = fido_dev_info_product_string(entry);
        paths.emplace_back(path ? path : "");
        names.emplace_back(product ? product : "");
    }
    fido_dev_info_free(&list, found);
}
