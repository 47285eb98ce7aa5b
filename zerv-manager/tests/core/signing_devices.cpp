/*
 * Builds a small test PKI and two emulated devices with outside command-line tools, and turns
 * openssl's output into the text a verify report is expected to show. StartDevices creates a CA,
 * an unrelated CA and a self-signed signer in the work folder, starts both emulators, then enrols
 * one signer on each. Each signer's certificate is issued by the CA, and its key and certificate
 * are written to the device through pkcs11-tool. The Devices record carries every path and
 * emulator, and SharedDevices hands out one record for the whole program. OpensslSigner reads the
 * CA path from that record, so StartDevices must run before it and StopDevices after everything
 * else.
 */
#include "signing_devices.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace signing_test {

namespace {

// Any nonzero exit status becomes an exception carrying the tool's output, so a failing setup step
// ends StartDevices at once.
void MustRun(const std::string& command)
{
    CommandResult r = RunToolLine(command);
    if (r.status != 0)
        throw std::runtime_error(command + " failed: " + r.output);
}

zerv_test::EmulatorOptions Device(const std::string& serial)
{
    zerv_test::EmulatorOptions o;
    o.serial = serial;
    o.framing = "channel";  // no wait for the plain framing's probe at each open
    o.firmware = "2.0";     // current: the window announces no firmware update
    // The token label is "token " followed by the serial, so the two devices get different labels.
    o.extraArgs = {"--initialize", kSoPin + ":" + kUserPin + ":token " + serial};
    return o;
}

// A signer key and certificate issued by the CA, written onto the device as ID 01.
void EnrolSigner(Devices& d, const zerv_test::EmulatorProcess& device, const std::string& name, std::string& certPath)
{
    std::string key = d.dir + "/" + name + ".key";
    certPath = d.dir + "/" + name + ".pem";
    std::string csr = d.dir + "/" + name + ".csr";
    MustRun("openssl req -newkey rsa:2048 -nodes -keyout " + ShellQuoted(key) + " -out " + ShellQuoted(csr) +
            " -subj " + ShellQuoted("/C=NO/L=Oslo/O=Zerv Test/CN=" + name));
    // Signs with ca.key, which StartDevices creates before any enrolment; certPath is this
    // function's output.
    MustRun("openssl x509 -req -in " + ShellQuoted(csr) + " -CA " + ShellQuoted(d.caPem) + " -CAkey " +
            ShellQuoted(d.dir + "/ca.key") + " -CAcreateserial -days 30 -out " + ShellQuoted(certPath));
    // Only this device is exposed while pkcs11-tool writes, so the objects land on it and not on
    // the other device.
    zerv_test::UseHidEmulators({&device});
    std::string tool = "pkcs11-tool --module " + ShellQuoted(zerv_test::ProviderPath()) + " --login --pin " + kUserPin;
    MustRun(tool + " --write-object " + ShellQuoted(key) + " --type privkey --id 01");
    MustRun(tool + " --write-object " + ShellQuoted(certPath) + " --type cert --id 01 --label " + ShellQuoted(name));
}

}  // namespace

Devices& SharedDevices()
{
    static Devices devices;
    return devices;
}

void StartDevices(Devices& d, const std::string& dir)
{
    d.dir = dir;
    d.caPem = d.dir + "/ca.pem";
    d.otherCa = d.dir + "/other-ca.pem";
    MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuoted(d.dir + "/ca.key") + " -out " +
            ShellQuoted(d.caPem) + " -days 30 -subj '/C=NO/O=Zerv Test/CN=Zerv Test CA'");
    MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuoted(d.dir + "/other-ca.key") + " -out " +
            ShellQuoted(d.otherCa) + " -days 30 -subj '/CN=Other CA'");
    d.selfSignedKey = d.dir + "/self.key";
    d.selfSignedCert = d.dir + "/self.pem";
    MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuoted(d.selfSignedKey) + " -out " +
            ShellQuoted(d.selfSignedCert) + " -days 30 -subj '/CN=Self Signer'");
    d.a = std::make_unique<zerv_test::EmulatorProcess>(Device(kSerial));
    d.b = std::make_unique<zerv_test::EmulatorProcess>(Device(kSecondSerial));
    EnrolSigner(d, *d.a, "Signer A", d.certA);
    EnrolSigner(d, *d.b, "Signer B", d.certB);
    // Each enrolment left the shim on a single device; this exposes both again.
    zerv_test::UseHidEmulators({d.a.get(), d.b.get()});
}

std::string VerifiedReport(const std::string& certPath, const std::string& signature, const std::string& signedFile)
{
    CommandResult printed = RunToolLine(
        "openssl x509 -noout -nameopt RFC2253 -subject -issuer -serial -startdate "
        "-enddate -dateopt iso_8601 -in " +
        ShellQuoted(certPath));
    std::map<std::string, std::string> fields;
    std::istringstream lines(printed.output);
    std::string line;
    // Lines without '=' are skipped, and a line is split at its first '=' only. For example,
    // "subject=CN=Signer A,O=Zerv Test" gives the key "subject" and the value "CN=Signer A,O=Zerv
    // Test".
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // "CN=name,O=..." (names of the test have no escaped commas); a time
    // "2026-12-16 19:26:58Z" as "2026-12-16T19:26:58".
    auto commonName = [](const std::string& name) {
        if (name.rfind("CN=", 0) != 0)
            return std::string("[no certificate CN]");
        // For "CN=Signer A,O=Zerv Test", the comma is at 11, so 8 characters from index 3 give
        // "Signer A".
        return name.substr(3, name.find(',') == std::string::npos ? std::string::npos : name.find(',') - 3);
    };
    auto time = [](std::string t) {
        // Index 10 is the space between the date and the time, and pop_back drops the trailing Z.
        // Any other length passes through unchanged.
        if (t.size() == 20) {
            t[10] = 'T';
            t.pop_back();
        }
        return t;
    };
    std::string verified = signedFile.empty()
                               ? "Successfully verified the content held in the signature file:\n" + signature +
                                     "\nNo separate signed file was verified.\nThe content was signed by:"
                               : "Successfully verified the signed file:\n" + signedFile +
                                     "\nSignature file: " + signature + "\nThe file was signed by:";
    // A field openssl did not print reads as empty here, because the map's operator[] inserts an
    // empty value.
    return verified + "\n\nSigner Common Name: " + commonName(fields["subject"]) +
           "\nCertificate Issuer: " + commonName(fields["issuer"]) + "\nValid Not After: " + time(fields["notAfter"]) +
           "\nValid Not Before: " + time(fields["notBefore"]) + "\nSerial: " + fields["serial"] + "\n";
}

std::string OpensslSigner(const std::string& signature, const std::string& data, bool binary)
{
    std::string signer = signature + ".signer.pem";
    std::string command = "openssl cms -verify -inform DER -in " + ShellQuoted(signature) + " -CAfile " +
                          ShellQuoted(SharedDevices().caPem) + " -out /dev/null -signer " + ShellQuoted(signer);
    if (!data.empty())
        command += " -content " + ShellQuoted(data);
    if (binary)
        command += " -binary";
    // A refused signature yields an empty string, not an exception.
    if (RunToolLine(command).status != 0)
        return std::string();
    return ReadFile(signer);
}

void StopDevices(Devices& d)
{
    // The emulators are stopped before their work folder is removed.
    d.a.reset();
    d.b.reset();
    // The work folder holds the test's private keys: leave nothing behind.
    if (!d.dir.empty() && chdir("/") == 0)
        std::filesystem::remove_all(d.dir);
    // A second call finds dir empty and deletes nothing.
    d.dir.clear();
}

}  // namespace signing_test
