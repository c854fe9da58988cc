cmake_minimum_required(VERSION 3.25)
# Keeps the direction of the code: run as `cmake -DSRC=<src folder> -P` by
# the build and by CTest. A folder of src/ may include only from its own
# folder and from the folders cmake/layers.cmake lets it use, directly or
# through another; a role's internal/ headers are its own. The environment
# is read at start-up only, and the clocks only through base/clock, so that
# tests can move time by hand.

if(NOT SRC)
  message(FATAL_ERROR "SRC names the src folder to check")
endif()

# LAYERS names the list of allowed uses; the program's own by default, a
# fixture's in the test that shows the check failing.
if(NOT LAYERS)
  set(LAYERS "${CMAKE_CURRENT_LIST_DIR}/../../cmake/layers.cmake")
endif()
include("${LAYERS}")
foreach(folder IN LISTS ORVANE_LAYERS)
  orvane_layer_closure(${folder} allowed_${folder})
endforeach()

# The folder an include path or a source path (relative to src/) names.
function(layer_of path out)
  if(path MATCHES "^(fendix|storage)/([a-z_]+)/")
    set(${out} "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}" PARENT_SCOPE)
  elseif(path MATCHES "^([a-z_]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(faults "")
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.inc")
foreach(file IN LISTS files)
  layer_of("${file}" own)
  if(NOT own IN_LIST ORVANE_LAYERS)
    list(APPEND faults "${file}: folder ${own} has no place in the layering")
    continue()
  endif()
  file(STRINGS "${SRC}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    layer_of("${included}" target)
    if(target STREQUAL "" OR NOT target IN_LIST ORVANE_LAYERS)
      continue()  # a generated file or one beside it
    endif()
    if(target STREQUAL own)
      continue()
    endif()
    if(included MATCHES "/internal/")
      list(APPEND faults "${file}: includes ${included}, private to ${target}")
    elseif(NOT target IN_LIST allowed_${own})
      list(APPEND faults "${file}: includes ${included} from ${target}, which ${own} may not use")
    endif()
  endforeach()
  if(NOT own STREQUAL "app" AND NOT own STREQUAL "platform")
    file(STRINGS "${SRC}/${file}" env_reads REGEX "getenv[ \t]*\\(")
    if(env_reads)
      list(APPEND faults "${file}: reads the environment, which start-up hands down instead")
    endif()
  endif()
  if(NOT file STREQUAL "base/clock.cpp")
    file(STRINGS "${SRC}/${file}" clock_reads
         REGEX "(^|[^A-Za-z0-9_])(steady_clock|system_clock|high_resolution_clock|Clock)::now[ \t]*\\(")
    if(clock_reads)
      list(APPEND faults "${file}: reads the clock, which a TimeSource is asked for instead")
    endif()
  endif()
endforeach()

if(faults)
  # One line a fault, unwrapped, so that each can be searched for.
  foreach(fault IN LISTS faults)
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "The layering is broken")
endif()
list(LENGTH files checked)
message(STATUS "layering holds in ${checked} files")
