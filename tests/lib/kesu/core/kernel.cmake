# Kernel control: delays, scheduler lock, interrupt-context detection,
# critical sections and start-up checks, on the kernel layer booted as main
# boots it (one process per test under CTest).
if(TARGET kesu_test_support)
  add_executable(kernel_test ${CMAKE_CURRENT_LIST_DIR}/kernel_test.cpp)
  wren_warnings(kernel_test)
  target_link_libraries(kernel_test PRIVATE kesu_test_support)
  gtest_discover_tests(kernel_test TEST_PREFIX "kernel." DISCOVERY_MODE PRE_TEST)
endif()
