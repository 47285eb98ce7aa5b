// The signing devices for a whole test program without windows, with the
// manager's own provider load bound to pFunctionList as the program does.

#include "provider_loader.h"
#include "signing_devices.h"

#include <stdexcept>

namespace signing_test {
namespace {

class DevicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Devices& d = SharedDevices();
        StartDevices(d, zerv_test::PrepareWorkDir());
        if (iLoadLib(&d.provider, &pFunctionList, zerv_test::ProviderPath().c_str()) != kLoadOk)
            throw std::runtime_error("the provider did not load");
    }
    void TearDown() override
    {
        Devices& d = SharedDevices();
        if (d.provider != nullptr)
            vUnloadLib(d.provider);
        pFunctionList = nullptr;
        StopDevices(d);
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new DevicesEnvironment);

}  // namespace
}  // namespace signing_test
