# Synchronisation primitives and their event-loop link, on the simulated
# chip in virtual time (one process per test under CTest).

# The heap's region comes from the hardware abstraction, and the formatter's
# standard streams from the thread module; while either is not in the tree,
# the stubs beside these tests stand in for it.
set(sync_test_stand_ins)
set(sync_test_hal)
if(TARGET kesu_hal)
  set(sync_test_hal kesu_hal)
else()
  list(APPEND sync_test_stand_ins ${CMAKE_CURRENT_LIST_DIR}/heap_region_stub.cpp)
endif()
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/lib/kesu/core/thread.cpp)
  list(APPEND sync_test_stand_ins ${CMAKE_CURRENT_LIST_DIR}/thread_stdio_stub.cpp)
endif()

add_executable(sync_test
  ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_link_test.cpp
  ${sync_test_stand_ins})
wren_warnings(sync_test)
target_link_libraries(sync_test PRIVATE test_support kesu_core ${sync_test_hal})
gtest_discover_tests(sync_test TEST_PREFIX "sync." DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES)

# Without a recorder of item notifications: the default one must stop the
# system.
add_executable(sync_link_default_test
  ${CMAKE_CURRENT_LIST_DIR}/sync_link_default_test.cpp
  ${sync_test_stand_ins})
wren_warnings(sync_link_default_test)
target_link_libraries(sync_link_default_test PRIVATE test_support kesu_core ${sync_test_hal})
gtest_discover_tests(sync_link_default_test TEST_PREFIX "sync." DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES)
