# cmake -P: writes the program's build settings, taking the update host from the
# environment of this build or the shared default.
include(${CMAKE_CURRENT_LIST_DIR}/read_update_host.cmake)
configure_file(${IN} ${OUT} @ONLY)
