#pragma once
// Every function the provider exports by name beside the PKCS#11 function
// list, once: the provider's exports and its context's methods, its version
// script (zerv.map, generated from these rows at build time), the manager's
// vendor table and the tests' stub provider all come from this list, so no
// name or signature is written twice.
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
// The CALL and PORT rows are ZERV_BOUND_VENDOR_FUNCTIONS, in a header of
// their own (zerv/bound_vendor_functions.h, which says why their order
// counts); the EXTRA rows are here. A new function the manager does not bind
// is an EXTRA row at the end of ZERV_PROVIDER_ONLY_VENDOR_FUNCTIONS, and
// recompiles nothing of the manager.

#include "zerv/bound_vendor_functions.h"

#define ZERV_PROVIDER_ONLY_VENDOR_FUNCTIONS(EXTRA)                                                             \
    EXTRA(CK_RV, u32, HasBitcoinKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE * key), (session, key))      \
    EXTRA(CK_RV, u32, ImportBitcoinKey, (CK_SESSION_HANDLE session, const uint8_t* key, uint32_t len),         \
          (session, key, len))                                                                                 \
    EXTRA(CK_RV, u32, GetBitcoinPub,                                                                           \
          (CK_SESSION_HANDLE session, uint32_t * path, uint32_t pathLen, uint8_t * pub, uint32_t * pubLen),    \
          (session, path, pathLen, pub, pubLen))                                                               \
    EXTRA(CK_RV, u32, SignBitcoinHash,                                                                         \
          (CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path, uint32_t pathLen, \
           uint8_t* sig, uint32_t* sigLen),                                                                    \
          (session, hash, hashLen, path, pathLen, sig, sigLen))

#define ZERV_VENDOR_FUNCTION_LIST(CALL, PORT, EXTRA) \
    ZERV_BOUND_VENDOR_FUNCTIONS(CALL, PORT) ZERV_PROVIDER_ONLY_VENDOR_FUNCTIONS(EXTRA)
