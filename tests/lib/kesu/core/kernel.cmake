# Kernel control: delays, scheduler lock, interrupt-context detection,
# critical sections and start-up checks, on the kernel layer booted as main
# boots it (one process per test under CTest).
add_executable(kernel_test ${CMAKE_CURRENT_LIST_DIR}/kernel_test.cpp)
wren_warnings(kernel_test)
target_link_libraries(kernel_test PRIVATE kesu_test_support kernel_test_firmware)
gtest_discover_tests(kernel_test TEST_PREFIX "kernel." DISCOVERY_MODE PRE_TEST)

# The container errors' firmware side, compiled as firmware.
wren_module(kernel_test_firmware LAYER firmware SOURCES ${CMAKE_CURRENT_LIST_DIR}/container_errors_firmware.cpp)
target_include_directories(kernel_test_firmware PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kernel_test_firmware PUBLIC kesu_core)
