# zerv_emulator_test(<gtest target> [WHOLE] [LABELS label...] [ENVIRONMENT VAR=value...] [TIMEOUT seconds])
#
# Registers the Google Test cases of <target> with ctest so that each runs with
# the emulator's hidapi shim preloaded (LD_PRELOAD), LANG=C.UTF-8, the given
# extra environment and labels. It also links <target> with
# zerv_emulator_testing (the EmulatorProcess API). Include this file from any
# CMakeLists.txt (it is guarded); the shim and emulator targets may be defined
# later in the tree than the caller. WHOLE registers the target as one test
# that runs all its cases in one process (for suites whose devices are costly
# to set up), instead of one test per case.
#
# The emulators of a test run share one TLS PKI folder (two RSA keys made
# once): the ctest fixture zerv_emulator_pki makes it before the first test
# that needs it, and every test registered here requires that fixture.
include_guard(GLOBAL)
include(GoogleTest)

# (ZERV_EMULATOR_PKI_DIR is set by the top CMakeLists.txt.)
if(ZERV_TESTS)
  add_test(NAME zerv_emulator_pki COMMAND zerv-device-emulator --make-pki ${ZERV_EMULATOR_PKI_DIR})
  set_tests_properties(zerv_emulator_pki PROPERTIES FIXTURES_SETUP zerv_emulator_pki TIMEOUT 120)
endif()

# zerv_sanitizer_preload(<var>): what must come before a shim in LD_PRELOAD
# ("<AddressSanitizer's runtime>:" in the AddressSanitizer builds, else empty):
# the runtime must be first in the preload list.
function(zerv_sanitizer_preload var)
  set(_preload "")
  if(ZERV_SANITIZER_RUNTIME)
    set(_preload "${ZERV_SANITIZER_RUNTIME}:")
  endif()
  set(${var} "${_preload}" PARENT_SCOPE)
endfunction()

function(zerv_emulator_test target)
  cmake_parse_arguments(ZET "WHOLE" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ZET_TIMEOUT)
    set(ZET_TIMEOUT 300)
  endif()
  target_link_libraries(${target} PRIVATE zerv_emulator_testing)
  zerv_sanitizer_preload(_preload)
  # gtest_discover_tests cannot pass list values (several variables, several
  # labels): a second include file, run by ctest after the discovered tests are
  # defined, sets them on every test of the target.
  set(_env "LD_PRELOAD=${_preload}$<TARGET_FILE:zerv-hid-emulator>" "LANG=C.UTF-8"
      "ZERV_EMULATOR_PKI=${ZERV_EMULATOR_PKI_DIR}" ${ZET_ENVIRONMENT})
  if(ZET_WHOLE)
    add_test(NAME ${target} COMMAND ${target} --gtest_shuffle)
    set_tests_properties(${target} PROPERTIES TIMEOUT ${ZET_TIMEOUT} ENVIRONMENT "${_env}" LABELS "${ZET_LABELS}"
                         FIXTURES_REQUIRED zerv_emulator_pki)
    return()
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${ZET_TIMEOUT})
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_emulator_properties.cmake")
  set(_content "if(DEFINED ${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES\n")
  string(APPEND _content "    ENVIRONMENT [==[${_env}]==]\n")
  string(APPEND _content "    FIXTURES_REQUIRED zerv_emulator_pki\n")
  if(ZET_LABELS)
    string(APPEND _content "    LABELS [==[${ZET_LABELS}]==]\n")
  endif()
  string(APPEND _content "  )\nendif()\n")
  file(GENERATE OUTPUT "${_script}" CONTENT "${_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()
