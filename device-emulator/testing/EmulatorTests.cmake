# zerv_emulator_test(<gtest target> [LABELS label...] [ENVIRONMENT VAR=value...] [TIMEOUT seconds])
#
# Registers the Google Test cases of <target> with ctest so that each runs with
# the emulator's hidapi shim preloaded (LD_PRELOAD), LANG=C.UTF-8, the given
# extra environment and labels. It also links <target> with
# zerv_emulator_testing (the EmulatorProcess API). Include this file from any
# CMakeLists.txt (it is guarded); the shim and emulator targets may be defined
# later in the tree than the caller.
include_guard(GLOBAL)
include(GoogleTest)

# zerv_sanitizer_preload(<var>): what must come before a shim in LD_PRELOAD
# ("<libasan.so>:" under ZERV_SANITIZE, else empty): AddressSanitizer's
# runtime must be first in the preload list.
function(zerv_sanitizer_preload var)
  set(_preload "")
  if(ZERV_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_asan)
      set(_preload "${_asan}:")
    endif()
  endif()
  set(${var} "${_preload}" PARENT_SCOPE)
endfunction()

function(zerv_emulator_test target)
  cmake_parse_arguments(ZET "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ZET_TIMEOUT)
    set(ZET_TIMEOUT 300)
  endif()
  target_link_libraries(${target} PRIVATE zerv_emulator_testing)
  zerv_sanitizer_preload(_preload)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${ZET_TIMEOUT})
  # gtest_discover_tests cannot pass list values (several variables, several
  # labels): a second include file, run by ctest after the discovered tests are
  # defined, sets them on every test of the target.
  set(_env "LD_PRELOAD=${_preload}$<TARGET_FILE:zerv-hid-emulator>" "LANG=C.UTF-8"
      ${ZET_ENVIRONMENT})
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_emulator_properties.cmake")
  set(_content "if(DEFINED ${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES\n")
  string(APPEND _content "    ENVIRONMENT [==[${_env}]==]\n")
  if(ZET_LABELS)
    string(APPEND _content "    LABELS [==[${ZET_LABELS}]==]\n")
  endif()
  string(APPEND _content "  )\nendif()\n")
  file(GENERATE OUTPUT "${_script}" CONTENT "${_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()
