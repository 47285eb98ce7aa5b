# The licence, stated once in LICENSE at the root, and the list of libraries
# in zerv-manager/resources/libraries.txt, made into the texts that ship: the
# manager's about box text (Copyright.txt) and each install component's
# copyright file in Debian's machine-readable form
# (share/doc/<component>/copyright), so that the packages made from the
# components install side by side.

file(READ ${CMAKE_SOURCE_DIR}/LICENSE ZERV_LICENCE)
file(READ ${CMAKE_SOURCE_DIR}/zerv-manager/resources/libraries.txt ZERV_LIBRARIES)
string(REGEX REPLACE "\n$" "" ZERV_LIBRARIES "${ZERV_LIBRARIES}")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/zerv-manager/resources/libraries.txt)

# Text as the continuation lines of a field: each line indented by one space,
# an empty line as " ."
function(zerv_copyright_field text out)
  string(REGEX REPLACE "\n$" "" _text "${text}")
  # (Not as a list of lines: the text has semicolons.)
  string(REPLACE "\n" "\n " _field "\n${_text}")
  # Twice, for empty lines one after the other.
  string(REPLACE "\n \n" "\n .\n" _field "${_field}")
  string(REPLACE "\n \n" "\n .\n" _field "${_field}")
  string(REGEX REPLACE "\n $" "\n ." _field "${_field}")
  set(${out} "${_field}" PARENT_SCOPE)
endfunction()

# The licence's terms: LICENSE after its first paragraph, the copyright line.
string(FIND "${ZERV_LICENCE}" "\n\n" _end_of_notice)
math(EXPR _terms_start "${_end_of_notice} + 2")
string(SUBSTRING "${ZERV_LICENCE}" ${_terms_start} -1 _terms)
zerv_copyright_field("${_terms}" ZERV_LICENCE_TERMS)
zerv_copyright_field("${ZERV_LIBRARIES}" ZERV_LIBRARIES_FIELD)

# Installs with `component` its copyright file; `summary` says what the
# component is.
function(zerv_install_copyright component summary)
  set(_file ${CMAKE_BINARY_DIR}/copyright/${component})
  file(WRITE ${_file}.new "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Zerv
Comment: ${summary}
 .
 The Zerv programs use these libraries, each a package of its own under its
 own licence (its own copyright file says which):${ZERV_LIBRARIES_FIELD}

Files: *
Copyright: 2026 The Zerv developers
License: BSD-2-Clause

License: BSD-2-Clause${ZERV_LICENCE_TERMS}
")
  # Rewritten only when it changes, so that a configure rebuilds nothing.
  file(COPY_FILE ${_file}.new ${_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${_file}.new)
  install(FILES ${_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component} RENAME copyright
          COMPONENT ${component})
endfunction()
