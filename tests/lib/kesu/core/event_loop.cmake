# The event loop and its timers, on the kernel layer booted as the
# firmware's main does (one process per test under CTest).
add_executable(event_loop_tests
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_timer_test.cpp)
wren_warnings(event_loop_tests)
target_link_libraries(event_loop_tests PRIVATE kesu_test_support)
gtest_discover_tests(event_loop_tests TEST_PREFIX "event_loop." DISCOVERY_MODE PRE_TEST)
