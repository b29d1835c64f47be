# Included by cmake -P scripts that run at build time: VESKO_UPDATE_HOST from
# the environment of this build, else the shared default in DEFAULT_HOST_FILE.
file(STRINGS ${DEFAULT_HOST_FILE} VESKO_UPDATE_HOST LIMIT_COUNT 1)
if(DEFINED ENV{VESKO_UPDATE_HOST} AND NOT "$ENV{VESKO_UPDATE_HOST}" STREQUAL "")
  set(VESKO_UPDATE_HOST "$ENV{VESKO_UPDATE_HOST}")
endif()
if(NOT VESKO_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "VESKO_UPDATE_HOST is not a host name: ${VESKO_UPDATE_HOST}")
endif()
