# The third-party libraries of a cross build. They are looked up in the target's root like any
# package. VREL_HOST_HEADERS may name the build machine's include directory: the headers of
# SQLite, nlohmann/json and CLI11 are portable, so a library missing from the target's root is
# then given as those headers alone. That links for the two header-only libraries; SQLite from
# headers alone serves a compile-only check. Only these three are
# exposed, through a directory of links, never the whole host include directory, whose C library
# headers would shadow the target's.
set(VREL_HOST_HEADERS "" CACHE PATH
    "Cross builds: host include directory to take sqlite3.h, nlohmann/ and CLI/ from")

find_package(SQLite3 QUIET)
find_package(nlohmann_json 3.10 QUIET)
find_package(CLI11 QUIET)

set(vrel_cross_missing "")
if(NOT TARGET SQLite::SQLite3)
  list(APPEND vrel_cross_missing "SQLite::SQLite3|sqlite3.h")
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  list(APPEND vrel_cross_missing "nlohmann_json::nlohmann_json|nlohmann")
endif()
if(NOT TARGET CLI11::CLI11)
  list(APPEND vrel_cross_missing "CLI11::CLI11|CLI")
endif()

if(vrel_cross_missing)
  if(NOT VREL_HOST_HEADERS)
    message(FATAL_ERROR "Cross build: missing ${vrel_cross_missing}; install them for the target "
                        "or, to compile without linking, set VREL_HOST_HEADERS")
  endif()
  set(vrel_cross_headers "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${vrel_cross_headers}")
  foreach(entry IN LISTS vrel_cross_missing)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 header)
    if(NOT EXISTS "${VREL_HOST_HEADERS}/${header}")
      message(FATAL_ERROR "Cross build: ${VREL_HOST_HEADERS}/${header} not found")
    endif()
    file(CREATE_LINK "${VREL_HOST_HEADERS}/${header}" "${vrel_cross_headers}/${header}" SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${vrel_cross_headers}")
    message(STATUS "Cross build: ${target} from host headers only")
  endforeach()
endif()
