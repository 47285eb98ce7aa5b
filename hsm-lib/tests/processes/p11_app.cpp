// A small PKCS#11 application for the multi-process tests: loads the provider
// named first on the command line, as any application would, and runs the
// steps that follow in order, printing what it finds:
//   open            C_Initialize, C_OpenSession (read-write) on slot 0
//   login PIN       C_Login as the user
//   logout          C_Logout
//   private-keys    prints "private-keys N": the private keys it can find
//   sessions        prints "sessions N": the token's session count
//   finalize        C_Finalize
//   exit            ends the process at once, without C_Finalize
// Any failing call prints "failed STEP 0xRV" and ends with status 1.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

CK_FUNCTION_LIST_PTR p11 = nullptr;
CK_SESSION_HANDLE session = 0;
bool initialized = false;

void Check(const char* step, CK_RV rv)
{
    if (rv != CKR_OK) {
        std::printf("failed %s 0x%lx\n", step, rv);
        std::fflush(stdout);
        _exit(1);
    }
}

void Initialize()
{
    if (!initialized)
        Check("C_Initialize", p11->C_Initialize(nullptr));
    initialized = true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: p11_app MODULE STEP...\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::printf("failed dlopen %s\n", dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    Check("C_GetFunctionList", getList ? getList(&p11) : CKR_GENERAL_ERROR);
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "open") {
            Initialize();
            Check("C_OpenSession",
                  p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
        } else if (step == "login" && i + 1 < argc) {
            const char* pin = argv[++i];
            Check("C_Login", p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                          std::strlen(pin)));
        } else if (step == "logout") {
            Check("C_Logout", p11->C_Logout(session));
        } else if (step == "private-keys") {
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
            Check("C_FindObjectsInit", p11->C_FindObjectsInit(session, &tmpl, 1));
            CK_OBJECT_HANDLE found[64];
            CK_ULONG count = 0;
            Check("C_FindObjects", p11->C_FindObjects(session, found, 64, &count));
            Check("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
            std::printf("private-keys %lu\n", count);
        } else if (step == "sessions") {
            Initialize();
            CK_TOKEN_INFO info;
            Check("C_GetTokenInfo", p11->C_GetTokenInfo(0, &info));
            std::printf("sessions %lu\n", info.ulSessionCount);
        } else if (step == "finalize") {
            Check("C_Finalize", p11->C_Finalize(nullptr));
            initialized = false;
        } else if (step == "exit") {
            std::fflush(stdout);
            _exit(0);
        } else {
            std::printf("failed unknown step %s\n", step.c_str());
            return 1;
        }
        std::fflush(stdout);
    }
    return 0;
}
