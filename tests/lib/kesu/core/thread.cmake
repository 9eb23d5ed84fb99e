# Threads and the thread list, on the kernel layer booted as main boots it
# (one process per test under CTest).
add_executable(thread_test ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp)
wren_warnings(thread_test)
target_link_libraries(thread_test PRIVATE kesu_test_support)
gtest_discover_tests(thread_test TEST_PREFIX "thread." DISCOVERY_MODE PRE_TEST)
