# Heap, strings and the standard-I/O redirections, on the simulated chip
# (one process per test under CTest: the heap is a static of the process).
add_executable(memory_tests
  ${CMAKE_CURRENT_LIST_DIR}/heap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string_test.cpp)
wren_warnings(memory_tests)
target_link_libraries(memory_tests PRIVATE test_support kesu_core kesu_hal)
gtest_discover_tests(memory_tests TEST_PREFIX "memory." DISCOVERY_MODE PRE_TEST)

# Standard streams belong to kernel-layer threads: these run on the kernel
# layer booted as main boots it.
add_executable(memory_stdio_tests ${CMAKE_CURRENT_LIST_DIR}/stdio_redirect_test.cpp)
wren_warnings(memory_stdio_tests)
target_link_libraries(memory_stdio_tests PRIVATE kesu_test_support)
gtest_discover_tests(memory_stdio_tests TEST_PREFIX "memory." DISCOVERY_MODE PRE_TEST)
