#pragma once
// The provider's vendor exports, as an application binds them by name; both
// these declarations and the definitions in exports.cpp come from calls.h.

#include "calls.h"
#include "pkcs11.h"

#include <cstdint>

struct TokenConfigRecord;

#define ZERV_DECLARE_VENDOR_EXPORT(result, prefix, stem, params, args) result prefix##stem params;

extern "C" {
ZERV_VENDOR_CALLS(ZERV_DECLARE_VENDOR_EXPORT)
}
