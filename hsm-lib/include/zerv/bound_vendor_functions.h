#pragma once
// The vendor functions the manager binds: the CALL and PORT rows of the one
// vendor function list (zerv/vendor_function_list.h describes the rows and
// their kinds). Written in this header of their own so that the manager,
// which includes only this one, recompiles nothing for a row it does not
// bind (an EXTRA row of the list).
//
// In the order written these rows are the slots of the manager's
// VendorFunctionList: their number is kVendorFunctionCount, and a slot's
// index is what the loader reports of a missing function, so a row put among
// them moves every slot after it. A function the manager binds changes that
// table and goes after vFreeDeviceList.

#include "zerv/shared_definitions.h"

#include <cstdint>

#define ZERV_BOUND_VENDOR_FUNCTIONS(CALL, PORT)                                                                       \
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
    PORT(void, v, FreeDeviceList, (char** list), (list))

// A row this expansion leaves out.
#define ZERV_VENDOR_SKIP(result, prefix, stem, params, args)
