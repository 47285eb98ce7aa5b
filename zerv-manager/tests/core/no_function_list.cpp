// A shared library that is not a PKCS#11 provider: it has no C_GetFunctionList.
extern "C" __attribute__((visibility("default"))) int zerv_fixture_not_a_provider() { return 1; }
