# Fails unless docs/rest.md documents every path of the REST table, each with
# an example request (an indented "GET /api/v1/..." or "POST /api/v1/..."
# line), and no path the table does not have.
#   cmake -DSOURCE_DIR=<repository> -P check_rest_reference.cmake
cmake_minimum_required(VERSION 3.25)
# The table's paths are the "/api/v1/..." texts of the files that make it.
set(table_sources
  src/daemon/rest_table.cpp       # the functions of every module but the certificates
  src/certs/pem_sets.h            # one fingerprint query per certificate set
  src/certs/checksum_query.cpp)   # the combined fingerprint query

set(table_paths)
foreach(source IN LISTS table_sources)
  file(READ ${SOURCE_DIR}/${source} text)
  string(REGEX MATCHALL "\"/api/v1/[A-Za-z0-9]+\"" found "${text}")
  foreach(quoted IN LISTS found)
    string(REPLACE "\"" "" path "${quoted}")
    list(APPEND table_paths ${path})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES table_paths)

file(READ ${SOURCE_DIR}/docs/rest.md reference)
string(REGEX MATCHALL "`/api/v1/[A-Za-z0-9]+`" found "${reference}")
set(documented)
foreach(quoted IN LISTS found)
  string(REPLACE "`" "" path "${quoted}")
  list(APPEND documented ${path})
endforeach()
list(REMOVE_DUPLICATES documented)
string(REGEX MATCHALL "\n    (GET|POST) /api/v1/[A-Za-z0-9]+" found "${reference}")
set(examples)
foreach(line IN LISTS found)
  string(REGEX REPLACE "^\n    (GET|POST) " "" path "${line}")
  list(APPEND examples ${path})
endforeach()

set(faults "")
foreach(path IN LISTS table_paths)
  if(NOT path IN_LIST documented)
    string(APPEND faults "  ${path} is in the REST table but not in docs/rest.md\n")
  endif()
endforeach()
foreach(path IN LISTS documented)
  if(NOT path IN_LIST examples)
    string(APPEND faults "  ${path} has no example request in docs/rest.md\n")
  endif()
  if(NOT path IN_LIST table_paths)
    string(APPEND faults "  ${path} is in docs/rest.md but not in the REST table\n")
  endif()
endforeach()
list(LENGTH table_paths count)
if(NOT count EQUAL 32)
  string(APPEND faults "  the REST table has ${count} paths, the reference expects 32\n")
endif()
if(faults)
  message(FATAL_ERROR "docs/rest.md and the REST table disagree:\n${faults}")
endif()
