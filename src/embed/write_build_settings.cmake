# cmake -P: writes the program's build settings, taking the update host from the
# environment of this build or the shared default.
file(STRINGS ${DEFAULT_HOST_FILE} VESKO_UPDATE_HOST LIMIT_COUNT 1)
if(DEFINED ENV{VESKO_UPDATE_HOST} AND NOT "$ENV{VESKO_UPDATE_HOST}" STREQUAL "")
  set(VESKO_UPDATE_HOST "$ENV{VESKO_UPDATE_HOST}")
endif()
if(NOT VESKO_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "VESKO_UPDATE_HOST is not a host name: ${VESKO_UPDATE_HOST}")
endif()
configure_file(${IN} ${OUT} @ONLY)
