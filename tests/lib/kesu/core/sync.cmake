# Synchronisation primitives and their event-loop link, on the simulated
# chip in virtual time (one process per test under CTest).
#
# The link tests record item notifications with a recorder of their own in
# place of the event loop's, so the loop's object must not be linked into
# this binary: nothing here calls into the loop.
add_executable(sync_test
  ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_link_test.cpp)
wren_warnings(sync_test)
target_link_libraries(sync_test PRIVATE test_support kesu_core kesu_hal)
gtest_discover_tests(sync_test TEST_PREFIX "sync." DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES)
