# Module helpers.
#
# Every library target of the project is declared with wren_module(), which
# records its layer. wren_check_layers() then walks the link graph and fails
# the configure step when a target reaches a layer it must not see:
#   firmware -> firmware, platform
#   platform -> platform, sim            (the RTOS port and vendor-call layer)
#   sim      -> sim
#   host     -> host
# Tests, benchmarks and programs are free to link anything.

set(WREN_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

function(wren_warnings target)
  target_compile_options(${target} PRIVATE ${WREN_WARNINGS})
endfunction()

# wren_module(<name> LAYER <firmware|platform|sim|host> [INTERFACE] SOURCES ...)
function(wren_module name)
  cmake_parse_arguments(ARG "INTERFACE" "LAYER" "SOURCES" ${ARGN})
  if(NOT ARG_LAYER)
    message(FATAL_ERROR "wren_module(${name}): LAYER is required")
  endif()
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    wren_warnings(${name})
    if(ARG_LAYER STREQUAL "firmware")
      # The C library's entry points reach the firmware's own implementations
      # in firmware sources (see the prelude for why this is per file here).
      target_compile_options(${name} PRIVATE
        -include ${PROJECT_SOURCE_DIR}/lib/kesu/core/firmware_prelude.h)
    endif()
  endif()
  set_property(TARGET ${name} PROPERTY WREN_LAYER ${ARG_LAYER})
  set_property(GLOBAL APPEND PROPERTY WREN_MODULES ${name})
endfunction()

function(_wren_layer_allows from to out)
  set(ok FALSE)
  if(from STREQUAL "firmware" AND (to STREQUAL "firmware" OR to STREQUAL "platform"))
    set(ok TRUE)
  elseif(from STREQUAL "platform" AND (to STREQUAL "platform" OR to STREQUAL "sim"))
    set(ok TRUE)
  elseif(from STREQUAL to)
    set(ok TRUE)
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(wren_check_layers)
  get_property(modules GLOBAL PROPERTY WREN_MODULES)
  foreach(m IN LISTS modules)
    get_target_property(layer ${m} WREN_LAYER)
    get_target_property(type ${m} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${m} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${m} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(d IN LISTS deps)
      if(NOT TARGET ${d})
        continue()
      endif()
      get_target_property(dlayer ${d} WREN_LAYER)
      if(NOT dlayer)
        continue()
      endif()
      _wren_layer_allows(${layer} ${dlayer} ok)
      if(NOT ok)
        message(FATAL_ERROR "layering: ${layer} module '${m}' must not link ${dlayer} module '${d}'")
      endif()
    endforeach()
  endforeach()
endfunction()
