# Keeps the direction of the code: run as `cmake -DSRC=<src folder> -P` by
# CTest. A folder of src/ may include only from the folders below it, and a
# role folder of src/fendix/ only from the contracts at the top of
# src/fendix/, from roles below it, and from its own folder; a role's
# internal/ headers are its own. The environment is read at start-up only, and
# the clocks only through base/clock, so that tests can move time by hand.

if(NOT SRC)
  message(FATAL_ERROR "SRC names the src folder to check")
endif()

# Lower ranks are lower layers. "fendix" stands for the contracts at the top
# of src/fendix/; "fendix/<role>" for its role folders.
set(rank_base 0)
set(rank_platform 1)
set(rank_net 2)
set(rank_ui 3)
set(rank_signature 3)
set(rank_fendix 4)
set(rank_selfupdate 4)
set(rank_fendix/session 5)
set(rank_fendix/exchanges 6)
set(rank_fendix/protocols 7)
set(rank_fendix/directories 8)
set(rank_fendix/bridge 9)
set(rank_fendix/desktop 10)
set(rank_app 11)
# The storage editions: ZIP files, then the archive store on them.
set(rank_zip 2)
set(rank_archive 4)

# The folder an include path or a source path (relative to src/) names.
function(layer_of path out)
  if(path MATCHES "^fendix/([a-z_]+)/")
    set(${out} "fendix/${CMAKE_MATCH_1}" PARENT_SCOPE)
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
  if(NOT DEFINED rank_${own})
    list(APPEND faults "${file}: folder ${own} has no place in the layering")
    continue()
  endif()
  file(STRINGS "${SRC}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    layer_of("${included}" target)
    if(target STREQUAL "" OR NOT DEFINED rank_${target})
      continue()  # a generated file or one beside it
    endif()
    if(target STREQUAL own)
      continue()
    endif()
    if(included MATCHES "/internal/")
      list(APPEND faults "${file}: includes ${included}, private to ${target}")
    elseif(NOT rank_${target} LESS rank_${own})
      list(APPEND faults "${file}: includes ${included} from ${target}, which is not below ${own}")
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
