# pkcs11-tool -I must show the provider's own description and the project's
# version (VERSION). With
# no device attached it ends by reporting "No slots." and a non-zero status,
# which is right: only the library information is checked here.
execute_process(COMMAND ${TOOL} --module ${MODULE} -I
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT out MATCHES "Cryptoki version 2\\.40")
  message(FATAL_ERROR "wrong Cryptoki version")
endif()
if(NOT out MATCHES "Manufacturer +Ostrane")
  message(FATAL_ERROR "wrong manufacturer")
endif()
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT out MATCHES "Library +Ostrane PKCS11 Library \\(ver ${version_pattern}\\)")
  message(FATAL_ERROR "wrong library description or version")
endif()
