// End to end: libzerv.so (loaded as an application loads it) signing and
// drawing random bytes on the device emulator, through its TLS daemon or
// through the HID shim, beside SoftHSM2 doing the same in the same run; a
// 512 KiB backup and restore; C_Initialize with 1 and 4 emulated HID devices.
// Wall time per call is the iteration time; the CPU column is the whole
// client process's CPU time (the emulator runs in its own process).
//
//   device_bench --link=tls|hid [benchmark flags]
// The HID run needs the shim preloaded (scripts/run-benchmarks.sh does that).

#include "emulator_process.h"
#include "pkcs11.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

// The emulator is started with these PINs through --initialize in main, and SoftHSM2's token gets
// the same pair, so both tokens log in the same way.
const std::string kSoPin = "87654321";
const std::string kUserPin = "12345678";
const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// PKCS#11 takes PINs as non-const UTF-8 pointers with an explicit length, so no terminator is
// needed.
CK_UTF8CHAR_PTR Utf8(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// Any failing setup call ends the process with exit code 1 and prints rv in hex. The sign, random
// and backup loops report through SkipWithError instead.
void Check(CK_RV rv, const char* what)
{
    if (rv != CKR_OK) {
        fprintf(stderr, "%s failed: 0x%lx\n", what, rv);
        exit(1);
    }
}

// One PKCS#11 library with a logged-in session and the two signing keys.
struct Token {
    // Kept after load so vendor entry points such as u32BackupStorage can be looked up with dlsym.
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    // Private-key handles set by generateKeys; SignBench selects one through a pointer to member.
    CK_OBJECT_HANDLE rsa = 0, ec = 0;

    void load(const char* path)
    {
        // RTLD_LOCAL keeps the symbols of zerv and SoftHSM2 apart in one process; everything is
        // reached through the function list returned by C_GetFunctionList.
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            fprintf(stderr, "%s\n", dlerror());
            exit(1);
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        Check(get(&f), "C_GetFunctionList");
        CK_C_INITIALIZE_ARGS args{};
        // CKF_OS_LOCKING_OK without mutex callbacks lets the library use native OS locking.
        args.flags = CKF_OS_LOCKING_OK;
        Check(f->C_Initialize(&args), "C_Initialize");
    }

    // The slot whose token carries `label`; with `initialise`, the first
    // uninitialised slot is given that label first (SoftHSM2 then renumbers).
    void findToken(const std::string& label, bool initialise)
    {
        // Token labels are 32 blank-padded bytes with no terminator, so label must be at most 32
        // bytes.
        CK_UTF8CHAR padded[32];
        memset(padded, ' ', sizeof padded);
        memcpy(padded, label.data(), label.size());
        if (initialise) {
            CK_ULONG count = 0;
            // Two-call pattern: the first call gets the count, the second fills a vector of that
            // size.
            Check(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
            std::vector<CK_SLOT_ID> slots(count);
            Check(f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
            Check(f->C_InitToken(slots.at(0), Utf8(kSoPin), kSoPin.size(), padded), "C_InitToken");
        }
        // The slot list is fetched again instead of reusing the one above, so the search sees the
        // slot IDs as they are after initialisation.
        CK_ULONG count = 0;
        Check(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        Check(f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        for (CK_SLOT_ID id : slots) {
            CK_TOKEN_INFO info;
            // Slots whose token info cannot be read are skipped, and the first label match wins.
            if (f->C_GetTokenInfo(id, &info) == CKR_OK && memcmp(info.label, padded, 32) == 0) {
                slot = id;
                Check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                      "C_OpenSession");
                // A freshly initialised token has no user PIN: the SO logs in to set it and logs
                // out, because the session cannot then log in as user while the SO is logged in.
                if (initialise) {
                    Check(f->C_Login(session, CKU_SO, Utf8(kSoPin), kSoPin.size()), "C_Login SO");
                    Check(f->C_InitPIN(session, Utf8(kUserPin), kUserPin.size()), "C_InitPIN");
                    Check(f->C_Logout(session), "C_Logout");
                }
                // The session stays logged in as user; signing, random generation and
                // FillStorage's object creation rely on that.
                Check(f->C_Login(session, CKU_USER, Utf8(kUserPin), kUserPin.size()), "C_Login");
                return;
            }
        }
        fprintf(stderr, "no token labelled %s\n", label.c_str());
        exit(1);
    }

    // Both key pairs share the private template (sign, private, sensitive). The public handle is
    // overwritten by the second pair, since only the private handles are kept.
    void generateKeys()
    {
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE rsaPub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                 {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                 {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1}};
        CK_OBJECT_HANDLE pub;
        Check(f->C_GenerateKeyPair(session, &rsaGen, rsaPub, 3, priv, 3, &pub, &rsa), "RSA key generation");
        static const uint8_t p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE ecPub[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(p256), sizeof p256}, {CKA_VERIFY, &yes, 1}};
        Check(f->C_GenerateKeyPair(session, &ecGen, ecPub, 2, priv, 3, &pub, &ec), "EC key generation");
    }
};

Token g_zerv, g_softhsm;
std::unique_ptr<EmulatorProcess> g_device;
std::vector<std::unique_ptr<EmulatorProcess>> g_extraDevices;  // for C_Initialize with 4 devices
std::string g_link;

// Each iteration runs C_SignInit and C_Sign, since a single-part C_Sign ends the operation, so the
// timed call includes both requests.
void SignBench(benchmark::State& state, Token* token, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE Token::*key)
{
    uint8_t data[32];
    memset(data, 0x31, sizeof data);
    // 512 bytes covers a 2048-bit RSA signature (256 bytes) and an ECDSA signature.
    uint8_t signature[512];
    CK_MECHANISM mechanism{type, nullptr, 0};
    for (auto _ : state) {
        // Reset every iteration because C_Sign overwrites length with the signature size.
        CK_ULONG length = sizeof signature;
        if (token->f->C_SignInit(token->session, &mechanism, token->*key) != CKR_OK ||
            token->f->C_Sign(token->session, data, sizeof data, signature, &length) != CKR_OK) {
            state.SkipWithError("sign failed");
            break;
        }
    }
    // kIsRate divides the iteration count by the measured time; with UseRealTime that is wall
    // time.
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void RandomBench(benchmark::State& state, Token* token)
{
    // The buffer is sized from the benchmark argument (1024 in Register), and bytes processed is
    // iterations times that size.
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        if (token->f->C_GenerateRandom(token->session, out.data(), out.size()) != CKR_OK) {
            state.SkipWithError("C_GenerateRandom failed");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

using BackupFn = CK_RV (*)(CK_SLOT_ID, uint8_t*, uint32_t*);
using RestoreFn = CK_RV (*)(CK_SLOT_ID, const uint8_t*, uint32_t);

// Token objects until the device is full: its backup image is then the
// largest the device makes (at most 512 KiB).
std::vector<uint8_t> FillStorage()
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    // 1400-byte data objects are created until the library refuses. CKR_DEVICE_MEMORY is the
    // expected end; any other error exits.
    std::vector<uint8_t> value(1400, 0x6B);
    CK_RV rv = CKR_OK;
    while (rv == CKR_OK) {
        CK_ATTRIBUTE object[] = {
            {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE handle;
        rv = g_zerv.f->C_CreateObject(g_zerv.session, object, 3, &handle);
    }
    if (rv != CKR_DEVICE_MEMORY)
        Check(rv, "C_CreateObject");
    // Capacity passed in as length; u32BackupStorage writes back the real size, which the image is
    // trimmed to.
    std::vector<uint8_t> image(512 * 1024);
    uint32_t length = static_cast<uint32_t>(image.size());
    // The backup is taken as SO, then the session returns to the user login the other benchmarks
    // expect.
    Check(g_zerv.f->C_Logout(g_zerv.session), "C_Logout");
    Check(g_zerv.f->C_Login(g_zerv.session, CKU_SO, Utf8(kSoPin), kSoPin.size()), "C_Login SO");
    auto backup = reinterpret_cast<BackupFn>(dlsym(g_zerv.library, "u32BackupStorage"));
    Check(backup(g_zerv.slot, image.data(), &length), "u32BackupStorage");
    Check(g_zerv.f->C_Logout(g_zerv.session), "C_Logout");
    Check(g_zerv.f->C_Login(g_zerv.session, CKU_USER, Utf8(kUserPin), kUserPin.size()), "C_Login");
    image.resize(length);
    return image;
}

void BackupBench(benchmark::State& state, bool restore)
{
    auto backup = reinterpret_cast<BackupFn>(dlsym(g_zerv.library, "u32BackupStorage"));
    auto restoreFn = reinterpret_cast<RestoreFn>(dlsym(g_zerv.library, "u32RestoreStorage"));
    // Static across both backup and restore benchmarks, so storage is filled and imaged only once,
    // by whichever runs first.
    static std::vector<uint8_t> image;
    if (image.empty())
        image = FillStorage();
    // The whole timed loop runs as SO, and the session is left logged in as SO afterwards.
    Check(g_zerv.f->C_Logout(g_zerv.session), "C_Logout");
    Check(g_zerv.f->C_Login(g_zerv.session, CKU_SO, Utf8(kSoPin), kSoPin.size()), "C_Login SO");
    // 4 KiB of headroom over the first image, and length is reset every iteration because the call
    // overwrites it.
    std::vector<uint8_t> buffer(image.size() + 4096);
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        CK_RV rv = restore ? restoreFn(g_zerv.slot, image.data(), static_cast<uint32_t>(image.size()))
                           : backup(g_zerv.slot, buffer.data(), &length);
        if (rv != CKR_OK) {
            state.SkipWithError("backup or restore failed");
            break;
        }
        if (restore) {  // a restore closes every session: log in again, untimed
            state.PauseTiming();
            // The new handle replaces g_zerv.session, so later benchmarks use the reopened
            // session.
            Check(g_zerv.f->C_OpenSession(g_zerv.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                          &g_zerv.session),
                  "C_OpenSession");
            Check(g_zerv.f->C_Login(g_zerv.session, CKU_SO, Utf8(kSoPin), kSoPin.size()), "C_Login SO");
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
    state.counters["image KiB"] = static_cast<double>(image.size()) / 1024;
}

// C_Initialize (which enumerates, opens every device and sends it the time)
// with this many emulated HID devices; C_Finalize is not timed.
void InitializeBench(benchmark::State& state)
{
    // The main device plus range(0) - 1 of the three extra emulators made in main: 1 uses only the
    // main device, 4 uses all of them.
    std::vector<const EmulatorProcess*> devices{g_device.get()};
    for (int64_t i = 1; i < state.range(0); ++i)
        devices.push_back(g_extraDevices.at(static_cast<size_t>(i - 1)).get());
    zerv_test::UseHidEmulators(devices);
    // Finalizing first makes every timed C_Initialize start from an uninitialised library; the
    // slot-count check and the finalize stay outside the timing.
    Check(g_zerv.f->C_Finalize(nullptr), "C_Finalize");
    for (auto _ : state) {
        Check(g_zerv.f->C_Initialize(nullptr), "C_Initialize");
        state.PauseTiming();
        CK_ULONG count = 0;
        g_zerv.f->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (count != static_cast<CK_ULONG>(state.range(0)))
            state.SkipWithError("wrong slot count");
        Check(g_zerv.f->C_Finalize(nullptr), "C_Finalize");
        state.ResumeTiming();
    }
    // Leaves the library initialised, as main expects for its closing C_Finalize.
    Check(g_zerv.f->C_Initialize(nullptr), "C_Initialize");
}

void SetUpSoftHsm()
{
    // mkdtemp fills in the XXXXXX to give a fresh private directory, holding SoftHSM2's token
    // store and config file.
    char pattern[] = "/tmp/zerv-bench-softhsm-XXXXXX";
    std::string dir = mkdtemp(pattern);
    mkdir((dir + "/tokens").c_str(), 0700);
    std::ofstream(dir + "/softhsm2.conf")
        << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n";
    // Set before load, which calls C_Initialize, so SoftHSM2 uses this config and not a system
    // one.
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    g_softhsm.load(kSoftHsm);
    // true here because SoftHSM2 starts with no token; the zerv token is found with false since
    // the emulator already initialised it.
    g_softhsm.findToken("bench", true);
    g_softhsm.generateKeys();
}

void Register()
{
    using benchmark::RegisterBenchmark;
    // Every name ends with the link suffix; SoftHSM2 is added only in the TLS run, and the
    // C_Initialize benchmarks only in the HID run.
    std::string path = g_link == "tls" ? "/zerv TLS" : "/zerv HID";
    std::vector<std::pair<std::string, Token*>> tokens{{path, &g_zerv}};
    if (g_link == "tls")
        tokens.push_back({"/SoftHSM2", &g_softhsm});
    for (auto& [suffix, token] : tokens) {
        // CKM_SHA256_RSA_PKCS hashes on the token; CKM_ECDSA signs the 32 bytes as given.
        RegisterBenchmark(("C_Sign RSA-2048 PKCS" + suffix).c_str(), SignBench, token, CKM_SHA256_RSA_PKCS, &Token::rsa)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->MinTime(1.0);
        RegisterBenchmark(("C_Sign ECDSA P-256" + suffix).c_str(), SignBench, token, CKM_ECDSA, &Token::ec)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->MinTime(1.0);
        RegisterBenchmark(("C_GenerateRandom 1 KiB" + suffix).c_str(), RandomBench, token)
            ->Arg(1024)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->MinTime(1.0);
    }
    // Backup and restore use a fixed 3 iterations, because each call moves the whole image.
    RegisterBenchmark(("u32BackupStorage 512 KiB" + path).c_str(), BackupBench, false)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(3);
    RegisterBenchmark(("u32RestoreStorage 512 KiB" + path).c_str(), BackupBench, true)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(3);
    if (g_link == "hid") {
        RegisterBenchmark("C_Initialize/1 HID device", InitializeBench)
            ->Arg(1)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Iterations(3);
        RegisterBenchmark("C_Initialize/4 HID devices", InitializeBench)
            ->Arg(4)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Iterations(3);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    g_link = "tls";
    std::vector<char*> rest;
    // --link= is removed before benchmark::Initialize sees the arguments; argv[0] stays in rest.
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "--link=", 7) == 0)
            g_link = argv[i] + 7;
        else
            rest.push_back(argv[i]);
    }

    EmulatorOptions options;
    options.hid = g_link == "hid";
    options.tls = g_link == "tls";
    // --initialize gives the emulator a token labelled "bench" with the two PINs, which findToken
    // looks for.
    options.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":bench"};
    g_device = std::make_unique<EmulatorProcess>(options);
    if (g_link == "hid") {
        // Three more HID emulators with distinct serials, started up front for the 4-device
        // C_Initialize run.
        for (int i = 1; i < 4; ++i) {
            EmulatorOptions extra = options;
            extra.serial = "0000000000C" + std::to_string(i);
            g_extraDevices.push_back(std::make_unique<EmulatorProcess>(extra));
        }
        // Only the main emulator is exposed at first; InitializeBench widens the set.
        zerv_test::UseHidEmulators({g_device.get()});
        // The real HID waits, as a provider run by a user waits them.
        zerv_test::PrepareWorkDir(R"({"logging": {"loglevel": 50}, "hidwaits": null})");
    } else {
        zerv_test::PrepareWorkDir(R"({"logging": {"loglevel": 50}, "transport": )" +
                                  zerv_test::TlsTransportConfig(*g_device) + "}");
        SetUpSoftHsm();
    }
    // The emulators and work directory are set up before load, which calls C_Initialize.
    g_zerv.load(zerv_test::ProviderPath().c_str());
    g_zerv.findToken("bench", false);
    g_zerv.generateKeys();

    Register();
    // benchmark::Initialize rewrites the count and array as it removes its own flags, so a copy of
    // the size is passed.
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Returns 0 even when individual benchmarks were skipped with errors.
    g_zerv.f->C_Finalize(nullptr);
    return 0;
}
