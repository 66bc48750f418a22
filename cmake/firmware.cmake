# The firmware's sources and how they are compiled, the same for the chip and
# the PC: strict warnings, no exceptions or RTTI, and printf kept a call.

set(LEDSHOW_FIRMWARE_SOURCES
    ${CMAKE_SOURCE_DIR}/Src/clock_tree.cpp
    ${CMAKE_SOURCE_DIR}/Src/drawing.cpp
    ${CMAKE_SOURCE_DIR}/Src/hearts.cpp
    ${CMAKE_SOURCE_DIR}/Src/lines.cpp
    ${CMAKE_SOURCE_DIR}/Src/main.cpp
    ${CMAKE_SOURCE_DIR}/Src/retarget.cpp
    ${CMAKE_SOURCE_DIR}/Src/show_clock.cpp
    ${CMAKE_SOURCE_DIR}/Src/stm32f1xx_hal_msp.cpp
    ${CMAKE_SOURCE_DIR}/Src/stm32f1xx_it.cpp
    ${CMAKE_SOURCE_DIR}/Src/ws2812.cpp)

set(LEDSHOW_PLATFORM_SOURCES
    ${CMAKE_SOURCE_DIR}/platform/src/hal_cortex.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/hal_dma.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/hal_gpio.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/hal_rcc.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/hal_tim.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/hal_uart.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/printf.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/system.cpp
    ${CMAKE_SOURCE_DIR}/platform/src/vector_table.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/warnings.cmake)

set(LEDSHOW_FIRMWARE_OPTIONS
    ${LEDSHOW_WARNINGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin-printf)

# ledshow_firmware_library(NAME [LATCH BIT_PERIODS] SOURCES...): the latch is
# the build's own unless given.
function(ledshow_firmware_library name)
    cmake_parse_arguments(PARSE_ARGV 1 FIRMWARE "" "LATCH" "")
    if(NOT DEFINED FIRMWARE_LATCH)
        set(FIRMWARE_LATCH ${LEDSHOW_LATCH_BIT_PERIODS})
    endif()
    add_library(${name} STATIC ${FIRMWARE_UNPARSED_ARGUMENTS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Inc ${CMAKE_SOURCE_DIR}/platform/include)
    target_compile_options(${name} PRIVATE ${LEDSHOW_FIRMWARE_OPTIONS})
    target_compile_definitions(${name} PRIVATE LEDSHOW_LATCH_BIT_PERIODS=${FIRMWARE_LATCH})
    # Each file on its own, as the chip's build compiles it: what one file
    # may see of another is the same on both boards.
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()
