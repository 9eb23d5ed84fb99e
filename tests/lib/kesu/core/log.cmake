# The log and the crash report, on the kernel layer booted as main boots it
# (one process per test under CTest).
add_executable(log_test ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp)
wren_warnings(log_test)
target_link_libraries(log_test PRIVATE kesu_test_support)
gtest_discover_tests(log_test TEST_PREFIX "log." DISCOVERY_MODE PRE_TEST)
