# Writes the provider's version script OUTPUT from TEMPLATE, with one line
# per row of the vendor function list (the headers in LIST_HEADERS, a
# semicolon-separated list): each row ROW(result, prefix, stem, ...) exports
# <prefix><stem>. Run as a build step, so an edit of the list relinks the
# provider with the names it now holds.
set(_names "")
foreach(_header IN LISTS LIST_HEADERS)
  # Read whole: the rows end in a backslash, which a CMake list of lines
  # would take for an escaped separator.
  file(READ "${_header}" _text)
  string(REGEX MATCHALL "\n *(CALL|PORT|EXTRA)\\([^,\n]+,[^,\n]*,[^,\n]*," _rows "${_text}")
  foreach(_row IN LISTS _rows)
    if(NOT _row MATCHES "^\n *(CALL|PORT|EXTRA)\\([^,]+, *([A-Za-z0-9_]+), *([A-Za-z0-9_]+),$")
      message(FATAL_ERROR "${_header}: a vendor row this script cannot read: ${_row}")
    endif()
    string(APPEND _names "    ${CMAKE_MATCH_2}${CMAKE_MATCH_3};\n")
  endforeach()
endforeach()
if(_names STREQUAL "")
  message(FATAL_ERROR "no vendor rows found in ${LIST_HEADERS}")
endif()
string(REGEX REPLACE "\n$" "" ZERV_VENDOR_EXPORTS "${_names}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
