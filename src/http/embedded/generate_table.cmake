# Writes the C++ source of the embedded console file table.
#
#   cmake -DMANIFEST=<manifest.cmake> -DOUTPUT=<table.cpp> -P generate_table.cmake
#
# The manifest sets `entries`, a flat list of four fields per file in table
# order: request path, status line, content type, absolute source path.
# Every entry's bytes become the complete HTTP/1.0 response the router sends
# as it is: status line, "Server:" and "Content-type:" lines, an empty line,
# then the file (a style sheet without its imports from the internet). The bytes are written as hex escapes, 32 to a line, so any
# binary content compiles unchanged and warning-free.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED MANIFEST OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -DOUTPUT=<file> -P generate_table.cmake")
endif()
include("${MANIFEST}")

list(LENGTH entries field_count)
math(EXPR remainder "${field_count} % 4")
if(NOT remainder EQUAL 0)
  message(FATAL_ERROR "${MANIFEST}: every console file needs four fields")
endif()
math(EXPR entry_count "${field_count} / 4")

# The hex of `text` as a sequence of C++ string-literal lines.
function(hex_literal_lines hex out_var)
  string(REPEAT "[0-9a-f]" 64 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  set(${out_var} "    \"${escaped}\"" PARENT_SCOPE)
endfunction()

set(arrays "")
set(rows "")
set(index 0)
while(index LESS entry_count)
  math(EXPR base "${index} * 4")
  math(EXPR status_at "${base} + 1")
  math(EXPR type_at "${base} + 2")
  math(EXPR source_at "${base} + 3")
  list(GET entries ${base} name)
  list(GET entries ${status_at} status)
  list(GET entries ${type_at} type)
  list(GET entries ${source_at} source)

  # The name goes into the source as it is, so it must be a plain path.
  if(NOT name MATCHES "^/[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "console file name \"${name}\" is not a plain request path")
  endif()
  if(NOT status MATCHES "^HTTP/1\\.0 [1-5][0-9][0-9] [ -~]+$")
    message(FATAL_ERROR "${name}: \"${status}\" is not an HTTP/1.0 status line")
  endif()
  if(NOT type MATCHES "^[A-Za-z0-9.+-]+/[A-Za-z0-9.+-]+$")
    message(FATAL_ERROR "${name}: \"${type}\" is not a content type")
  endif()
  if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
    message(FATAL_ERROR "${name}: source file ${source} is missing")
  endif()

  set(header "${status}\r\nServer: quenlix\r\nContent-type: ${type}\r\n\r\n")
  string(HEX "${header}" header_hex)
  if(type STREQUAL "text/css")
    # A console on a network of its own must load nothing from outside:
    # a style sheet's @import of a web font (siimple's Open Sans) is left
    # out, and the page's fallback fonts are used.
    file(READ "${source}" sheet)
    string(REGEX REPLACE "@import url\\(https?://[^)]*\\)[^;]*;" "" sheet "${sheet}")
    string(HEX "${sheet}" body_hex)
  else()
    file(READ "${source}" body_hex HEX)
  endif()
  hex_literal_lines("${header_hex}${body_hex}" literal)

  string(APPEND arrays "// ${name}\nconstexpr char file_${index}[] =\n${literal};\n\n")
  string(APPEND rows "    {\"${name}\", {file_${index}, sizeof file_${index} - 1}, 1},\n")
  math(EXPR index "${index} + 1")
endwhile()

file(WRITE "${OUTPUT}"
"// Generated from the console files by src/http/embedded/generate_table.cmake.
// Do not edit: change the list in src/http/embedded.cmake or the files.
#include <array>

#include \"http/embedded_files.h\"

namespace quenlix::http {
namespace {

${arrays}constexpr std::array<embedded_file, ${entry_count}> table{{
${rows}}};

}  // namespace

std::span<const embedded_file> embedded_files() { return table; }

}  // namespace quenlix::http
")
