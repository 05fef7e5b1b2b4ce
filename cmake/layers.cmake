# The plug-in's layers: each folder is a static library of position-independent code that sees
# only the layers below it, lowest first. Two checks make a step upwards fail the build:
#   - every source and header of a layer is scanned for includes of a higher layer's headers
#     (and of store/ headers other than store/store.h from outside store/), at build time;
#   - each layer is linked, with the layers below it only, into a shared object that may leave
#     no symbol undefined, so that a call into a higher layer is an undefined reference.
set(TIMER_LAYERS runtime shared message store engine plugin)

# timer_layer(NAME SOURCES...): the library timer_NAME of the calling folder.
function(timer_layer name)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  list(FIND TIMER_LAYERS ${name} position)
  if(position LESS 0)
    message(FATAL_ERROR "timer_layer: '${name}' is not one of the layers ${TIMER_LAYERS}")
  endif()
  add_library(timer_${name} STATIC ${L_SOURCES})
  target_include_directories(timer_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(timer_${name} PRIVATE -fvisibility=hidden)
  if(position EQUAL 0)
    target_link_libraries(timer_${name} PUBLIC broker qmgr Threads::Threads)
  else()
    math(EXPR below "${position} - 1")
    list(GET TIMER_LAYERS ${below} lower)
    target_link_libraries(timer_${name} PUBLIC timer_${lower})
  endif()

  file(GLOB layer_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/timer_${name}_includes.stamp)
  string(REPLACE ";" "," layer_order "${TIMER_LAYERS}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DLAYERS=${layer_order} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}
            -DROOT=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layer_includes.cmake
    DEPENDS ${layer_files} ${CMAKE_SOURCE_DIR}/cmake/check_layer_includes.cmake
    COMMENT "Checking that ${name}/ includes no higher layer")
  add_custom_target(timer_${name}_includes DEPENDS ${stamp})
  add_dependencies(timer_${name} timer_${name}_includes)

  add_library(timer_${name}_linkcheck SHARED ${CMAKE_SOURCE_DIR}/cmake/layer_linkcheck.cpp)
  target_link_libraries(timer_${name}_linkcheck PRIVATE -Wl,--whole-archive timer_${name} -Wl,--no-whole-archive
                        timer_${name})
  target_link_options(timer_${name}_linkcheck PRIVATE -Wl,--no-undefined)
endfunction()
