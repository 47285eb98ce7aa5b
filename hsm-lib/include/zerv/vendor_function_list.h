#pragma once
// Every function the provider exports by name beside the PKCS#11 function
// list, once: the provider's exports and its context's methods, the
// manager's vendor table and the tests' stub provider all come from this
// list, so no signature is written twice.
//
// Each row is ROW(result, prefix, stem, params, args): the export is named
// <prefix><stem>, params is its parameter list and args the names forwarded.
// The types are those of PKCS#11 (the includer brings its own pkcs11.h),
// <cstdint> and TokenConfigRecord. The rows are of three kinds:
//
//   CALL    forwards to CContext::<stem>; the manager binds it in its table
//   PORT    a raw port function, written out in the provider's raw_port.cpp
//           (it reaches no context); the manager binds it in its table
//   EXTRA   forwards to CContext::<stem>; exported for other applications,
//           the manager does not bind it
//
// The CALL and PORT rows, in the order written, are the slots of the
// manager's VendorFunctionList: their number is kVendorFunctionCount, and a
// slot's index is what the loader reports of a missing function, so a row
// put among them moves every slot after it. A new function the manager does
// not bind is an EXTRA row at the end; one it binds changes that table and
// goes after vFreeDeviceList.

#include "zerv/shared_definitions.h"

#include <cstdint>

#define ZERV_VENDOR_FUNCTION_LIST(CALL, PORT, EXTRA)                                                                  \
    CALL(CK_RV, u32, GetTokenConfig, (CK_SLOT_ID slot, TokenConfigRecord * cfg), (slot, cfg))                         \
    CALL(CK_RV, u32, SetMaxLoginFailCnt, (CK_SLOT_ID slot, CK_USER_TYPE user, uint32_t count), (slot, user, count))   \
    CALL(CK_RV, u32, SetSessionTimeout, (CK_SLOT_ID slot, uint32_t timeout), (slot, timeout))                         \
    CALL(CK_RV, u32, SetPasswordLengths, (CK_SLOT_ID slot, uint32_t minLen, uint32_t maxLen), (slot, minLen, maxLen)) \
    CALL(CK_RV, u32, SetBitOptions, (CK_SLOT_ID slot, uint32_t options), (slot, options))                             \
    CALL(CK_RV, u32, FactoryReset, (CK_SLOT_ID slot), (slot))                                                         \
    CALL(CK_RV, u32, BackupStorage, (CK_SLOT_ID slot, uint8_t * buf, uint32_t * len), (slot, buf, len))               \
    CALL(CK_RV, u32, RestoreStorage, (CK_SLOT_ID slot, const uint8_t* buf, uint32_t len), (slot, buf, len))           \
    CALL(bool, b, ReadLogEntries, (CK_SLOT_ID slot, uint8_t * buf, uint32_t * len), (slot, buf, len))                 \
    /* Opens one device's HID transport; product and serial filters may be null. */                                   \
    PORT(void*, p, OpenPort, (uint16_t vid, uint16_t pid, int timeoutMs, const char* product, const char* serial),    \
         (vid, pid, timeoutMs, product, serial))                                                                      \
    PORT(void, v, ClosePort, (void* port), (port))                                                                    \
    PORT(bool, b, Write, (void* port, const uint8_t* buf, uint32_t len), (port, buf, len))                            \
    /* *len: buffer size in, bytes read out (0 after a timeout, still true). */                                       \
    PORT(bool, b, Read, (void* port, uint8_t* buf, uint32_t* len), (port, buf, len))                                  \
    /* Serial numbers of the connected devices (vendor/product id 0 = any), sorted */                                 \
    /* and unique, ending in a null entry; null on failure. Free with vFreeDeviceList. */                             \
    PORT(char**, p, ListDevices, (uint16_t vid, uint16_t pid), (vid, pid))                                            \
    PORT(void, v, FreeDeviceList, (char** list), (list))                                                              \
    EXTRA(CK_RV, u32, HasBitcoinKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE * key), (session, key))             \
    EXTRA(CK_RV, u32, ImportBitcoinKey, (CK_SESSION_HANDLE session, const uint8_t* key, uint32_t len),                \
          (session, key, len))                                                                                        \
    EXTRA(CK_RV, u32, GetBitcoinPub,                                                                                  \
          (CK_SESSION_HANDLE session, uint32_t * path, uint32_t pathLen, uint8_t * pub, uint32_t * pubLen),           \
          (session, path, pathLen, pub, pubLen))                                                                      \
    EXTRA(CK_RV, u32, SignBitcoinHash,                                                                                \
          (CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path, uint32_t pathLen,        \
           uint8_t* sig, uint32_t* sigLen),                                                                           \
          (session, hash, hashLen, path, pathLen, sig, sigLen))

// A row this expansion leaves out.
#define ZERV_VENDOR_SKIP(result, prefix, stem, params, args)
