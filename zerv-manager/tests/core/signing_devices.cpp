#include "signing_devices.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace signing_test {

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

void MustRun(const std::string& command) {
    CommandResult r = RunCommand(command);
    if (r.status != 0) throw std::runtime_error(command + " failed: " + r.output);
}

zerv_test::EmulatorOptions Device(const std::string& serial) {
    zerv_test::EmulatorOptions o;
    o.serial = serial;
    o.framing = "channel";  // no wait for the plain framing's probe at each open
    o.extraArgs = {"--initialize", std::string("12345678:") + kUserPin + ":token " + serial};
    return o;
}

// A signer key and certificate issued by the CA, written onto the device as ID 01.
void EnrolSigner(Devices& d, const zerv_test::EmulatorProcess& device, const std::string& name,
                 std::string& certPath) {
    std::string key = d.dir + "/" + name + ".key";
    certPath = d.dir + "/" + name + ".pem";
    std::string csr = d.dir + "/" + name + ".csr";
    MustRun("openssl req -newkey rsa:2048 -nodes -keyout " + Quote(key) + " -out " + Quote(csr) +
            " -subj " + Quote("/C=NO/L=Oslo/O=Zerv Test/CN=" + name));
    MustRun("openssl x509 -req -in " + Quote(csr) + " -CA " + Quote(d.caPem) + " -CAkey " +
            Quote(d.dir + "/ca.key") + " -CAcreateserial -days 30 -out " + Quote(certPath));
    zerv_test::UseHidEmulators({&device});
    std::string tool = "pkcs11-tool --module " + Quote(zerv_test::ProviderPath()) + " --login --pin " + kUserPin;
    MustRun(tool + " --write-object " + Quote(key) + " --type privkey --id 01");
    MustRun(tool + " --write-object " + Quote(certPath) + " --type cert --id 01");
}

class DevicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Devices& d = SharedDevices();
        d.dir = zerv_test::PrepareWorkDir();
        d.caPem = d.dir + "/ca.pem";
        d.otherCa = d.dir + "/other-ca.pem";
        MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(d.dir + "/ca.key") + " -out " +
                Quote(d.caPem) + " -days 30 -subj '/C=NO/O=Zerv Test/CN=Zerv Test CA'");
        MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(d.dir + "/other-ca.key") +
                " -out " + Quote(d.otherCa) + " -days 30 -subj '/CN=Other CA'");
        d.selfSignedKey = d.dir + "/self.key";
        d.selfSignedCert = d.dir + "/self.pem";
        MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(d.selfSignedKey) + " -out " +
                Quote(d.selfSignedCert) + " -days 30 -subj '/CN=Self Signer'");
        d.a = std::make_unique<zerv_test::EmulatorProcess>(Device(kSerialA));
        d.b = std::make_unique<zerv_test::EmulatorProcess>(Device(kSerialB));
        EnrolSigner(d, *d.a, "Signer A", d.certA);
        EnrolSigner(d, *d.b, "Signer B", d.certB);
        zerv_test::UseHidEmulators({d.a.get(), d.b.get()});
        if (iLoadLib(&d.provider, &pFunctionList, zerv_test::ProviderPath().c_str()) != kLoadOk)
            throw std::runtime_error("the provider did not load");
    }
    void TearDown() override {
        Devices& d = SharedDevices();
        if (d.provider != nullptr) vUnloadLib(d.provider);
        pFunctionList = nullptr;
        d.a.reset();
        d.b.reset();
        // The work folder holds the test's private keys: leave nothing behind.
        if (!d.dir.empty() && chdir("/") == 0) std::filesystem::remove_all(d.dir);
        d.dir.clear();
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new DevicesEnvironment);

}  // namespace

Devices& SharedDevices() {
    static Devices devices;
    return devices;
}

}  // namespace signing_test
