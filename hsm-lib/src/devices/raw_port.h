#pragma once
// Raw access to one device for the management program (firmware update,
// device counting): the PORT rows of the one vendor list, declared from it
// (their meanings are written there). The functions never let an exception
// out; failures are their results and a line on the standard error stream.

#include "export.h"
#include "zerv/vendor_function_list.h"

#include <cstdint>

#define ZERV_DECLARE_PORT_EXPORT(result, prefix, stem, params, args) ZERV_EXPORT result prefix##stem params;

extern "C" {
ZERV_VENDOR_FUNCTION_LIST(ZERV_VENDOR_SKIP, ZERV_DECLARE_PORT_EXPORT, ZERV_VENDOR_SKIP)
}

#undef ZERV_DECLARE_PORT_EXPORT
