/*
 * Prints a failed fuzz check's reason on stderr, then aborts, so the fuzzer reports it as a crash.
 */
#include "fuzz_support.h"

#include <cstdio>

namespace zerv_fuzz {

void Fail(const char* what)
{
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

}  // namespace zerv_fuzz
