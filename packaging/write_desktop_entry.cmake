# Writes the desktop entry at install time, under DESTDIR, and lists it among
# the installed files. In: VESKO_APP_ID, VESKO_PRODUCT, VESKO_PROGRAM (the
# program's installed path), VESKO_ENTRY_DIR (relative to the prefix).
if(VESKO_PROGRAM MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix holds a line break")
endif()
# Exec's own quoting: an argument with a reserved character is double-quoted,
# with ", `, $ and \ escaped inside; "%" is doubled. Then the whole value is
# escaped as a text value, which doubles every backslash again.
string(REPLACE "%" "%%" exec "${VESKO_PROGRAM}")
if(NOT exec MATCHES "^[A-Za-z0-9_./+,@:=%-]+$")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")

set(dir "${CMAKE_INSTALL_PREFIX}/${VESKO_ENTRY_DIR}")
set(entry "${dir}/${VESKO_APP_ID}.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${entry}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
file(WRITE "$ENV{DESTDIR}${entry}" "[Desktop Entry]
Type=Application
Name=${VESKO_PRODUCT}
Exec=${exec}
Icon=${VESKO_APP_ID}
Terminal=false
")
file(CHMOD "$ENV{DESTDIR}${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
