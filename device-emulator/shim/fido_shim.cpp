// libzerv-fido-emulator.so: adds the emulated FIDO2 authenticators named in
// ZERV_FIDO_AUTHENTICATORS to what libfido2 lists, and opens them through
// libfido2's custom I/O functions, so that libfido2's own CTAPHID framing,
// CBOR and PIN protocol cryptography talk to them. Preload it into a client
// process: LD_PRELOAD=.../libzerv-fido-emulator.so
//
// ZERV_FIDO_AUTHENTICATORS (read at every listing and opening) is a list of
// authenticators separated by ';', each a state file path followed by options
// separated by ',' that apply when the state file is created:
//   u2f             a U2F-only authenticator (no CTAP2)
//   pin=PIN         it already has this PIN
//   protocols=2+1   the PIN protocols it offers (default 2+1)
//   touch=withheld  a reset waits for a touch that never comes (also
//                   "timeout"; the state file's "touch" changes it later)
//   product=TEXT    its product string
//   wrongpin=33     a wrong current PIN is answered with 0x33
//                   (PIN_AUTH_INVALID) instead of 0x31 (PIN_INVALID)
#include "ctaphid.h"

#include <dlfcn.h>
#include <fido.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kPathPrefix[] = "zerv-fido-emulator:";
const char kManufacturer[] = "Ostrane";

struct Entry {
    std::string state, product;
    fido::AuthenticatorSetup setup;
};

std::vector<Entry> Configured()
{
    std::vector<Entry> entries;
    const char* value = std::getenv("ZERV_FIDO_AUTHENTICATORS");
    std::stringstream list(value ? value : "");
    std::string item;
    while (std::getline(list, item, ';')) {
        std::stringstream fields(item);
        std::string field;
        Entry entry;
        std::getline(fields, entry.state, ',');
        if (entry.state.empty())
            continue;
        while (std::getline(fields, field, ',')) {
            size_t eq = field.find('=');
            std::string key = field.substr(0, eq), arg = eq == std::string::npos ? "" : field.substr(eq + 1);
            if (key == "u2f")
                entry.setup.u2fOnly = true;
            else if (key == "pin")
                entry.setup.pin = arg;
            else if (key == "touch")
                entry.setup.touch = arg;
            else if (key == "product")
                entry.product = arg;
            else if (key == "wrongpin")
                entry.setup.wrongPinStatus = arg == "33" ? fido::kPinAuthInvalid : fido::kPinInvalid;
            else if (key == "protocols") {
                entry.setup.protocols.clear();
                std::stringstream numbers(arg);
                std::string n;
                while (std::getline(numbers, n, '+'))
                    entry.setup.protocols.push_back(std::atoi(n.c_str()));
            }
        }
        if (entry.product.empty())
            entry.product = entry.setup.u2fOnly ? "Zerv U2F" : "Zerv FIDO2";
        entries.push_back(entry);
    }
    return entries;
}

std::mutex g_mutex;
// One authenticator per state file for the life of the process (its key
// agreement key and PIN token are those of one power-up).
std::map<std::string, std::shared_ptr<fido::Authenticator>> g_authenticators;
// Devices made by fido_dev_new_with_info for an emulated entry, and its path.
std::map<const fido_dev_t*, std::string> g_withInfo;

bool IsEmulated(const char* path) { return path && std::strncmp(path, kPathPrefix, sizeof kPathPrefix - 1) == 0; }

std::shared_ptr<fido::Authenticator> Find(const std::string& state)
{
    for (const Entry& entry : Configured()) {
        if (entry.state != state)
            continue;
        auto& slot = g_authenticators[state];
        if (!slot)
            slot = std::make_shared<fido::Authenticator>(state, entry.setup);
        return slot;
    }
    return nullptr;
}

void* IoOpen(const char* path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!IsEmulated(path))
        return nullptr;
    try {
        auto authenticator = Find(path + sizeof kPathPrefix - 1);
        return authenticator ? new fido::CtapHidDevice(authenticator) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void IoClose(void* handle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    delete static_cast<fido::CtapHidDevice*>(handle);
}

// Reports go out with the report id (0) first and come in without it.
int IoWrite(void* handle, const unsigned char* buf, size_t len)
{
    if (len < 1 || len > 65)
        return -1;
    fido::CtapHidDevice::Report report{};
    std::memcpy(report.data(), buf + 1, len - 1);
    std::lock_guard<std::mutex> lock(g_mutex);
    static_cast<fido::CtapHidDevice*>(handle)->Write(report);
    return static_cast<int>(len);
}

// The answer is ready once the request is written: nothing waiting is a
// timeout at once.
int IoRead(void* handle, unsigned char* buf, size_t len, int /*ms*/)
{
    fido::CtapHidDevice::Report report;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!static_cast<fido::CtapHidDevice*>(handle)->Read(report))
        return -1;
    size_t n = std::min(len, report.size());
    std::memcpy(buf, report.data(), n);
    return static_cast<int>(n);
}

const fido_dev_io_t kIo = {IoOpen, IoClose, IoRead, IoWrite};

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

SHIM_EXPORT int fido_dev_info_manifest(fido_dev_info_t* list, size_t ilen, size_t* olen)
{
    static auto real = Next<int (*)(fido_dev_info_t*, size_t, size_t*)>("fido_dev_info_manifest");
    int rc = real(list, ilen, olen);
    if (rc != FIDO_OK)
        *olen = 0;
    size_t hardware = *olen;
    // libfido2 refuses entries without transport functions; empty ones keep
    // its own framing.
    const fido_dev_transport_t transport = {nullptr, nullptr};
    for (const Entry& entry : Configured()) {
        if (*olen >= ilen)
            break;
        try {  // an attached authenticator has its state from the first listing on
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!Find(entry.state))
                continue;
        } catch (const std::exception&) {
            continue;
        }
        std::string path = kPathPrefix + entry.state;
        if (fido_dev_info_set(list, *olen, path.c_str(), kManufacturer, entry.product.c_str(), &kIo, &transport) ==
            FIDO_OK)
            ++*olen;
    }
    return *olen > hardware ? FIDO_OK : rc;
}

SHIM_EXPORT int fido_dev_open(fido_dev_t* dev, const char* path)
{
    static auto real = Next<int (*)(fido_dev_t*, const char*)>("fido_dev_open");
    if (IsEmulated(path)) {
        int rc = fido_dev_set_io_functions(dev, &kIo);
        if (rc != FIDO_OK)
            return rc;
    }
    return real(dev, path);
}

SHIM_EXPORT fido_dev_t* fido_dev_new_with_info(const fido_dev_info_t* info)
{
    static auto real = Next<fido_dev_t* (*)(const fido_dev_info_t*)>("fido_dev_new_with_info");
    const char* path = fido_dev_info_path(info);
    if (!IsEmulated(path))
        return real(info);
    fido_dev_t* dev = fido_dev_new();
    if (dev) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_withInfo[dev] = path;
    }
    return dev;
}

SHIM_EXPORT int fido_dev_open_with_info(fido_dev_t* dev)
{
    static auto real = Next<int (*)(fido_dev_t*)>("fido_dev_open_with_info");
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto found = g_withInfo.find(dev);
        if (found == g_withInfo.end())
            return real(dev);
        path = found->second;
    }
    return fido_dev_open(dev, path.c_str());
}

SHIM_EXPORT void fido_dev_free(fido_dev_t** dev)
{
    static auto real = Next<void (*)(fido_dev_t**)>("fido_dev_free");
    if (dev && *dev) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_withInfo.erase(*dev);
    }
    real(dev);
}
