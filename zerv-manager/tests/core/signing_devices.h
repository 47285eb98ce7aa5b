#pragma once
// Two emulated devices for the signing and one-time-code tests, each holding a
// signing key and its certificate under the same ID (01), both issued by a CA
// that the test makes with openssl. A program without windows links
// signing_environment.cpp, which starts them for the whole program.

#include "crypto_utils.h"
#include "emulator_process.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace signing_test {

using zerv_test::CommandResult;
using zerv_test::kSecondSerial;
using zerv_test::kSerial;
using zerv_test::kSoPin;
using zerv_test::kUserPin;
using zerv_test::ReadFile;
using zerv_test::ShellQuoted;
// A command line of an outside tool (openssl, pkcs11-tool, oathtool), run as
// RunShell runs it but with the leak report off: the tools inherit the
// sanitizer build's preload, and their own leaks at exit are not this
// program's to report.
inline CommandResult RunToolLine(const std::string& command)
{
    return zerv_test::RunShell("ASAN_OPTIONS=detect_leaks=0 " + command);
}

struct Devices {
    std::unique_ptr<zerv_test::EmulatorProcess> a, b;
    std::string dir;                            // the PKI and the test's files
    std::string caPem;                          // the CA that issued both signers
    std::string otherCa;                        // a CA that issued neither
    std::string certA, certB;                   // the signers' certificates (PEM)
    std::string selfSignedCert, selfSignedKey;  // a signer outside any CA, on disk
    wxDllType provider = nullptr;
};

// Started once for the test program, stopped at its end.
Devices& SharedDevices();

// The PKI made in dir and both devices started, each with its signer
// enrolled; the HID shim is pointed at both. Throws when a step fails.
void StartDevices(Devices& d, const std::string& dir);
// The verify dialog's report of a signature by this signer alone (a PEM
// certificate), made from what `openssl x509` prints of it: the report names
// signedFile, or when that is empty the content the signature file holds.
std::string VerifiedReport(const std::string& certPath, const std::string& signature, const std::string& signedFile);
// The certificate (PEM) of the signer of a DER signature that `openssl cms
// -verify` accepts against the test's CA; empty when it refuses it. data is
// the signed file of a detached signature (else empty); binary: no
// canonical text form.
std::string OpensslSigner(const std::string& signature, const std::string& data, bool binary);
// Both devices stopped and the work folder, with its private keys, removed.
void StopDevices(Devices& d);

// The ID of both signing keys.
const unsigned char kKeyId[] = {0x01};

}  // namespace signing_test
