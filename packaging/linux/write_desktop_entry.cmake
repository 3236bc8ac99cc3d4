# Run at install time: writes the desktop entry for the prefix actually
# installed to (cmake --install --prefix) and installs it. Exec names
# <prefix>/bin/quillorbit, quoted and escaped as desktop entries require when
# the path holds a space or another reserved character.
# In: QUILLORBIT_APP_ID, QUILLORBIT_DESKTOP_TEMPLATE, QUILLORBIT_DESKTOP_WORK.

set(_program "${CMAKE_INSTALL_PREFIX}/bin/quillorbit")
if(_program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a line break or tab, which a desktop entry cannot name: ${CMAKE_INSTALL_PREFIX}")
endif()
# Reserved characters of an Exec argument (a percent sign would start a field code).
if(_program MATCHES "[ \"'\\\\><~|&;$*?#()`%=]")
  set(QUILLORBIT_EXEC "${_program}")
  string(REPLACE "\\" "\\\\" QUILLORBIT_EXEC "${QUILLORBIT_EXEC}")
  string(REPLACE "\"" "\\\"" QUILLORBIT_EXEC "${QUILLORBIT_EXEC}")
  string(REPLACE "`" "\\`" QUILLORBIT_EXEC "${QUILLORBIT_EXEC}")
  string(REPLACE "$" "\\$" QUILLORBIT_EXEC "${QUILLORBIT_EXEC}")
  string(REPLACE "%" "%%" QUILLORBIT_EXEC "${QUILLORBIT_EXEC}")
  # The Exec value is itself a string value, whose backslashes are escaped again.
  string(REPLACE "\\" "\\\\" QUILLORBIT_EXEC "\"${QUILLORBIT_EXEC}\"")
else()
  set(QUILLORBIT_EXEC "${_program}")
endif()

# One folder per prefix: installs into several prefixes from the same build
# folder (tests do) never hand each other their entries.
string(MD5 _key "${CMAKE_INSTALL_PREFIX}")
set(_entry "${QUILLORBIT_DESKTOP_WORK}/${_key}/${QUILLORBIT_APP_ID}.desktop")
configure_file("${QUILLORBIT_DESKTOP_TEMPLATE}" "${_entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${_entry}")
