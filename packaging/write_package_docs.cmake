# cmake -P, at every build: the documents the installed program comes with, in
# OUT_DIR, each rewritten only when it changed.
#   copyright: machine-readable (DEP-5); the program's own paragraph and its
#     header libraries' (copyright.in), then one paragraph for each npm package
#     the page's build put into its bundles (PACKAGES, written by that build),
#     with its licence text;
#   changelog.gz and vesko-studio.1.gz: the changelog and the manual page.
# In: SOURCE_DIR (packaging/), OUT_DIR, PACKAGES, EMBED_DIR (src/embed/),
# VESKO_PRODUCT, VESKO_VERSION, VESKO_AUTHORS.
set(DEFAULT_HOST_FILE ${EMBED_DIR}/default-update-host)
include(${EMBED_DIR}/read_update_host.cmake)

function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}.new" "${text}")
  file(RENAME "${file}.new" "${file}")
endfunction()

# A text as a DEP-5 field's continuation lines: each line indented by a space,
# an empty one written " .".
function(continuation_lines out text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  string(REGEX REPLACE "^\n+" "" text "${text}")
  string(REGEX REPLACE "[ \t\n]+$" "" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${PACKAGES}")
  message(FATAL_ERROR "no ${PACKAGES}: the page's build writes it; build the page first (scripts/build)")
endif()
file(READ "${SOURCE_DIR}/copyright.in" copyright)
string(CONFIGURE "${copyright}" copyright @ONLY)
file(READ "${PACKAGES}" packages)
string(JSON count LENGTH "${packages}")
if(count EQUAL 0)
  message(FATAL_ERROR "${PACKAGES} names no package: the page's bundles hold at least React")
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  foreach(key name version license source licenseText)
    string(JSON ${key} GET "${packages}" ${i} ${key})
  endforeach()
  string(JSON notices LENGTH "${packages}" ${i} copyright)
  math(EXPR last_notice "${notices} - 1")
  set(holders "")
  foreach(n RANGE ${last_notice})
    string(JSON notice GET "${packages}" ${i} copyright ${n})
    string(REGEX REPLACE "^(Copyright|\\(c\\)|©)[ ]*(\\(c\\)|©)?[ ]*" "" notice "${notice}")
    string(APPEND holders "\n ${notice}")
  endforeach()
  string(REGEX REPLACE "^\n " "" holders "${holders}")
  continuation_lines(text "${licenseText}")
  string(APPEND copyright "
Files: web/${source}/*
Copyright: ${holders}
License: ${license}
${text}
Comment: ${name} ${version}, from npm, bundled into the page the program carries.
")
endforeach()
write_if_changed("${OUT_DIR}/copyright" "${copyright}")

# gzip -n: no name or time in the header, so the same text gives the same file.
# The changelog's sign-off must name an address: the placeholder authors have
# none, and get one that is plainly no one's.
set(VESKO_MAINTAINER "${VESKO_AUTHORS}")
if(NOT VESKO_AUTHORS MATCHES "<[^<>@ ]+@[^<>@ ]+>$")
  set(VESKO_MAINTAINER "${VESKO_AUTHORS} <maintainer@placeholder.invalid>")
endif()
file(READ "${SOURCE_DIR}/changelog" changelog)
string(CONFIGURE "${changelog}" changelog @ONLY)
string(REGEX MATCH "^[^\n]*" top "${changelog}")
string(FIND "${top}" " (${VESKO_VERSION}) " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE_DIR}/changelog does not begin with an entry for ${VESKO_VERSION}")
endif()
file(READ "${SOURCE_DIR}/vesko-studio.1" manual)
string(CONFIGURE "${manual}" manual @ONLY)
foreach(pair "changelog;changelog" "manual;vesko-studio.1")
  list(GET pair 0 var)
  list(GET pair 1 name)
  write_if_changed("${OUT_DIR}/${name}" "${${var}}")
  if(NOT EXISTS "${OUT_DIR}/${name}.gz" OR "${OUT_DIR}/${name}" IS_NEWER_THAN "${OUT_DIR}/${name}.gz")
    execute_process(COMMAND gzip -9n -c "${OUT_DIR}/${name}" OUTPUT_FILE "${OUT_DIR}/${name}.gz.new"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${OUT_DIR}/${name}")
    endif()
    file(RENAME "${OUT_DIR}/${name}.gz.new" "${OUT_DIR}/${name}.gz")
  endif()
endforeach()
