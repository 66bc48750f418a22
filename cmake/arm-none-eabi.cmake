# Cross compiling for the STM32F103 (Cortex-M3) with the GNU Arm Embedded
# toolchain of Debian (gcc-arm-none-eabi).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(LEDSHOW_ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER arm-none-eabi-g++ REQUIRED)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)

set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")

# There is nothing to run a test program on while CMake probes the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Link through the C driver: g++ would add libstdc++ (and with it the unwinder
# and operator new), which this firmware neither needs nor may pull in by
# accident, and GCC 12 has no -nostdlib++ to say so.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${LEDSHOW_ARM_GCC} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

