#pragma once
// The loaded provider's PKCS#11 function list, for the code that only calls
// it. The loader (provider_loader.h) fills it and keeps the vendor table
// beside it; code that needs neither the loader nor the vendor table includes
// this header alone, so a new vendor function recompiles only what uses one.

#include <p11-kit/pkcs11.h>

// Null while no provider is loaded.
extern CK_FUNCTION_LIST_PTR pFunctionList;
