# Toolchain of the chip build (preset m4): Debian's arm-none-eabi GCC with
# newlib and its C++ library, for the co-processor's Cortex-M4 with the
# single-precision FPU, Thumb-2, optimised for size, without exceptions and
# RTTI. Compile and archive only: the image's link needs the vendor's
# start-up code and linker script, which are not part of this system.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m4)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(WREN_SIZE_TOOL arm-none-eabi-size REQUIRED)
# No program is linked: the compiler checks build archives.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(wren_cpu_flags "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${wren_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${wren_cpu_flags} -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "${wren_cpu_flags}")

# Headers and libraries of the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(WREN_CHIP_BUILD ON CACHE BOOL "" FORCE)
# The memory the M4 image may take: its share of the SoC's SRAM in the
# memory configuration this firmware uses, and its region of the flash the
# code executes from.
set(WREN_CHIP_RAM_BYTES 196608 CACHE STRING "RAM of the M4 (bytes)")
set(WREN_CHIP_FLASH_BYTES 2097152 CACHE STRING "Flash for the M4 image (bytes)")
