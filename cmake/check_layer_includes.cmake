# Run by the build (cmake/layers.cmake) for one layer: fails when a file of the layer's folder
# includes a header of a higher layer, or a store/ header other than store/store.h from outside
# store/. Arguments: LAYER, LAYERS (lowest first), DIR (the folder), ROOT, STAMP (written on success).
# LAYERS comes comma-separated.
string(REPLACE "," ";" LAYERS "${LAYERS}")
list(FIND LAYERS ${LAYER} own)
file(GLOB files ${DIR}/*.h ${DIR}/*.cpp)
string(REPLACE ";" " -> " order "${LAYERS}")
set(errors "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  file(RELATIVE_PATH shown ${ROOT} ${file})
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" folder "${included}")
    list(FIND LAYERS "${folder}" theirs)
    if(theirs GREATER own)
      string(APPEND errors "${shown}: error: includes \"${included}\", but ${LAYER}/ lies below ${folder}/ "
                           "(layers, lowest first: ${order})\n")
    elseif(folder STREQUAL "store" AND NOT LAYER STREQUAL "store" AND NOT included STREQUAL "store/store.h")
      string(APPEND errors "${shown}: error: includes \"${included}\", which is internal to store/; "
                           "the store's operations are in store/store.h\n")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "${errors}")
endif()
file(TOUCH ${STAMP})
