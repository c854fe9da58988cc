# The functions that read a list of allowed uses between the folders of src/
# (cmake/layers.cmake is the program's; the layering test has a fixture's).

set(ORVANE_LAYERS "")
macro(orvane_layer folder)
  list(APPEND ORVANE_LAYERS ${folder})
  set(ORVANE_LAYER_USES_${folder} ${ARGN})
endmacro()

# The library target of a folder.
function(orvane_layer_target folder out)
  if(folder STREQUAL "fendix" OR folder STREQUAL "storage")
    set(${out} "orvane_${folder}_contracts" PARENT_SCOPE)
  else()
    string(REPLACE "/" "_" name "orvane_${folder}")
    set(${out} "${name}" PARENT_SCOPE)
  endif()
endfunction()

# Every folder `folder` may include from: what it uses and what those use,
# down to the bottom.
function(orvane_layer_closure folder out)
  set(seen "")
  set(queue ${ORVANE_LAYER_USES_${folder}})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND queue ${ORVANE_LAYER_USES_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
