#pragma once
// The provider's vendor exports, as an application binds them by name. The
// definitions in exports.cpp include this file, so the two cannot drift apart.

#include "pkcs11.h"

#include <cstdint>

struct TokenConfigRecord;

extern "C" {
CK_RV u32GetTokenConfig(CK_SLOT_ID slot, TokenConfigRecord* cfg);
CK_RV u32SetMaxLoginFailCnt(CK_SLOT_ID slot, CK_USER_TYPE user, uint32_t count);
CK_RV u32SetSessionTimeout(CK_SLOT_ID slot, uint32_t timeout);
CK_RV u32SetPasswordLengths(CK_SLOT_ID slot, uint32_t minLen, uint32_t maxLen);
CK_RV u32SetBitOptions(CK_SLOT_ID slot, uint32_t options);
CK_RV u32FactoryReset(CK_SLOT_ID slot);
CK_RV u32BackupStorage(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len);
CK_RV u32RestoreStorage(CK_SLOT_ID slot, const uint8_t* buf, uint32_t len);
bool bReadLogEntries(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len);
CK_RV u32HasBitcoinKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key);
CK_RV u32ImportBitcoinKey(CK_SESSION_HANDLE session, const uint8_t* key, uint32_t len);
CK_RV u32GetBitcoinPub(CK_SESSION_HANDLE session, uint32_t* path, uint32_t pathLen, uint8_t* pub, uint32_t* pubLen);
CK_RV u32SignBitcoinHash(CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path,
                         uint32_t pathLen, uint8_t* sig, uint32_t* sigLen);
}
