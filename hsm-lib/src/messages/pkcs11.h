#pragma once
// The platform's PKCS#11 v2.40 header, with the standard upper-case names.
#include <p11-kit/pkcs11.h>
