# The link rule between layers (cmake/WrenModules.cmake), as a table:
# each layer against each, allowed or not.
#   cmake -DROOT_SOURCE=<project> -P link_rule_test.cmake
include(${ROOT_SOURCE}/cmake/WrenModules.cmake)

set(allowed
  firmware:firmware firmware:platform firmware:vendor
  platform:platform platform:vendor
  vendor:vendor vendor:platform vendor:sim vendor:common
  sim:sim sim:common
  host:host host:common
  common:common)
set(failures)
foreach(from IN LISTS WREN_LAYERS)
  foreach(to IN LISTS WREN_LAYERS)
    _wren_layer_allows(${from} ${to} ok)
    if("${from}:${to}" IN_LIST allowed)
      set(expected TRUE)
    else()
      set(expected FALSE)
    endif()
    if(NOT ok STREQUAL expected)
      list(APPEND failures "${from} -> ${to}: ${ok}, expected ${expected}")
    endif()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "link rule:\n  ${text}")
endif()
