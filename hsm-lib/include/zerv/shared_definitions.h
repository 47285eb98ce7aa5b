#pragma once
// What the provider, the manager and the device emulator must agree on beyond
// the device messages' schema: the largest message, the token settings record
// that u32GetTokenConfig fills and the vendor result codes. Header-only and
// free of any PKCS#11 header, so each side includes it beside its own.

#include <cstddef>
#include <cstdint>

// The largest device message, a request or an answer, in bytes: the provider
// encodes every request into a buffer of this size and refuses a longer one
// (CKR_DATA_LEN_RANGE) before it is sent, and the device sends no longer answer.
constexpr size_t kMaxDeviceMessage = 2048;

// The device's 8-byte security settings record, as u32GetTokenConfig fills it.
#pragma pack(push, 1)
struct TokenConfigRecord {
    uint8_t version;      // must be 1
    uint8_t size;         // must be 8
    uint8_t userMaxFail;  // user login-failure limit
    uint8_t soMaxFail;    // SO login-failure limit
    uint8_t sessionTimeout;
    uint8_t reserved;
    uint16_t options;  // little-endian option bits, see TokenOption
};
#pragma pack(pop)
static_assert(sizeof(TokenConfigRecord) == 8, "TokenConfigRecord is 8 bytes");

enum TokenOption : uint16_t {
    kOptionButtonForBackup = 1,  // button press required for backup and restore
    kOptionFido2 = 2,            // FIDO2 interface enabled
    kOptionFido = 4,             // FIDO interface enabled
};

// The vendor results, as CK_RV values (CK_RV is unsigned long).
constexpr unsigned long CKR_ZERV_MORE_DATA = 0x90;           // backup: more follows; restore: next chunk
constexpr unsigned long CKR_ZERV_BUTTON_NOT_PRESSED = 0x1B;  // the button was not pressed in time
constexpr unsigned long CKR_ZERV_NO_BITCOIN_KEY = 0x80000001;
constexpr unsigned long CKR_ZERV_BITCOIN_KEY_EXISTS = 0x80000002;
// Restore: the image is sealed to another backup domain than the device's own.
constexpr unsigned long CKR_ZERV_OTHER_BACKUP_DOMAIN = 0x80000003;
// Backup or restore: another program's backup (restore) of the device is in
// progress; the one in progress goes on undisturbed.
constexpr unsigned long CKR_ZERV_BACKUP_IN_PROGRESS = 0x80000004;
