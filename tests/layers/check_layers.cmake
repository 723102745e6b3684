# Fails when a file of src/ includes a header of a module in its own layer or
# above it: each module may include only its own headers and those of the
# layers below.
#   cmake -DSOURCE_DIR=<repository>/src -P check_layers.cmake
# One entry a layer, lowest first; modules of one layer are parted by '|'.
set(layers runtime http cipher "registry|backup|devicelink" certs console daemon)

set(modules)
set(index 0)
foreach(layer IN LISTS layers)
  string(REPLACE "|" ";" members "${layer}")
  foreach(module IN LISTS members)
    list(APPEND modules ${module})
    set(layer_${module} ${index})
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()
string(REPLACE ";" "|" module_pattern "${modules}")

set(faults "")
foreach(module IN LISTS modules)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${module}/*.h" "${SOURCE_DIR}/${module}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^#include \"(${module_pattern})/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" target "${line}")
      if(target STREQUAL module)
        continue()
      endif()
      if(NOT layer_${target} LESS layer_${module})
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        string(APPEND faults "  ${shown} (${module}) includes ${target}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that run up or across the module layers:\n${faults}")
endif()
