#pragma once
// The Zerv device's FIDO2 interface: a CTAP2 authenticator (getInfo,
// clientPIN with PIN protocols one and two, reset) or, in the "u2f" variant,
// a U2F-only one. Its state lives in a JSON file that is read before and
// written whole (temporary file, rename) after every command, so a test reads
// it back and changes the touch control between commands:
//
//   {"variant": "ctap2" | "u2f", "pinHash": "<hex of the first 16 bytes of
//    SHA-256 of the PIN>" (absent: no PIN), "pinRetries": 8,
//    "pinProtocols": [2, 1], "touch": "given" | "withheld" | "timeout",
//    "lastPinProtocol": 0 | 1 | 2, "resets": N, "wrongPinStatus": 49 | 51}
//
// "wrongPinStatus" is the status a wrong current PIN is answered with:
// 0x31 (PIN_INVALID) as the standard has it, or 0x33 (PIN_AUTH_INVALID) as
// some authenticators answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace fido {

// CTAP2 status codes the authenticator answers.
enum Status : uint8_t {
    kOk = 0x00,
    kInvalidCommand = 0x01,
    kInvalidParameter = 0x02,
    kInvalidLength = 0x03,
    kInvalidCbor = 0x12,
    kMissingParameter = 0x14,
    kOperationDenied = 0x27,
    kUserActionTimeout = 0x2F,
    kPinInvalid = 0x31,
    kPinBlocked = 0x32,
    kPinAuthInvalid = 0x33,
    kPinNotSet = 0x35,
    kPinPolicyViolation = 0x37,
    kOther = 0x7F,
};

// How a new state file starts (ignored when the file exists).
struct AuthenticatorSetup {
    bool u2fOnly = false;
    std::string pin;  // non-empty: the authenticator already has this PIN
    std::vector<int> protocols{2, 1};
    std::string touch = "given";
    uint8_t wrongPinStatus = kPinInvalid;
};

class Authenticator {
public:
    Authenticator(std::string statePath, const AuthenticatorSetup& setup);
    ~Authenticator();

    const std::string& statePath() const { return m_path; }
    bool ctap2();  // false: U2F only
    // One CTAP2 command (command byte, then CBOR): status byte, then CBOR.
    // keepalive(2) is called while the authenticator waits for a touch.
    std::string Command(const std::string& request, const std::function<void(uint8_t)>& keepalive);
    // One U2F APDU: the answer with its status word.
    std::string Message(const std::string& apdu);

private:
    struct Crypto;
    nlohmann::json LoadState();
    void SaveState(const nlohmann::json& state);
    std::string ClientPin(const std::string& params, nlohmann::json& state);

    std::string m_path;
    std::unique_ptr<Crypto> m_crypto;  // key agreement key and PIN token of this power-up
};

}  // namespace fido
