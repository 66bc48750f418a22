# The firmware image for the STM32F103: ledshow.elf and its .hex, .bin and
# .map, then the flash, RAM and worst-case stack figures on every build.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every function and object in a section of its own, so that the linker drops
# what nothing calls. The call graph with each function's frame size, and the
# frame information of -g, feed the stack report; neither changes the code.
add_compile_options(-ffunction-sections -fdata-sections -fcallgraph-info=su -g)
# A compiler cache would hand back the object of an earlier build without its
# call graph (ccache knows nothing of the .ci files), and the stack report
# would find none: the image always compiles, whatever launcher the
# environment asks for (CMAKE_CXX_COMPILER_LAUNCHER).
set(CMAKE_C_COMPILER_LAUNCHER "" CACHE STRING "" FORCE)
set(CMAKE_CXX_COMPILER_LAUNCHER "" CACHE STRING "" FORCE)

ledshow_firmware_library(ledshow_chip ${LEDSHOW_FIRMWARE_SOURCES} ${LEDSHOW_PLATFORM_SOURCES})

set(LEDSHOW_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/chip/ledshow.ld)
set(LEDSHOW_CHIP_LINK_OPTIONS
    -nostartfiles  # our own start-up, and no constructors to run
    --specs=nano.specs
    -T ${LEDSHOW_LINKER_SCRIPT}
    -Wl,--gc-sections
    -Wl,--fatal-warnings)

# One image: the chip's start-up and the firmware library, linked with the
# memory layout. Targets that must fail to link use the same recipe.
function(ledshow_chip_image name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${LEDSHOW_FIRMWARE_OPTIONS})
    target_link_libraries(${name} PRIVATE ledshow_chip)
    target_link_options(${name} PRIVATE ${LEDSHOW_CHIP_LINK_OPTIONS})
    set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${LEDSHOW_LINKER_SCRIPT})
endfunction()

set(LEDSHOW_CHIP_SOURCES
    ${CMAKE_SOURCE_DIR}/platform/chip/startup.cpp
    ${CMAKE_SOURCE_DIR}/platform/chip/idle_hint.cpp)
ledshow_chip_image(ledshow ${LEDSHOW_CHIP_SOURCES})
target_link_options(ledshow PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/ledshow.map -Wl,--cref)
add_custom_command(TARGET ledshow POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex ledshow.elf ledshow.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary ledshow.elf ledshow.bin
    BYPRODUCTS ${CMAKE_BINARY_DIR}/ledshow.hex ${CMAKE_BINARY_DIR}/ledshow.bin ${CMAKE_BINARY_DIR}/ledshow.map
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM)

# Images that the memory layout must refuse, built only by the tests.
foreach(probe heap constructor)
    ledshow_chip_image(ledshow_probe_${probe} ${LEDSHOW_CHIP_SOURCES} ${CMAKE_SOURCE_DIR}/tests/image/probe_${probe}.cpp)
    set_target_properties(ledshow_probe_${probe} PROPERTIES EXCLUDE_FROM_ALL ON)
endforeach()

# The firmware with a naive read of the show clock beside the real one, for
# the emulator's test that a torn read would be caught.
ledshow_chip_image(ledshow_clock_probe ${LEDSHOW_CHIP_SOURCES} ${CMAKE_SOURCE_DIR}/tests/emu/naive_clock_read.cpp)
target_link_options(ledshow_clock_probe PRIVATE -Wl,--undefined=naiveReadLifeClock)

# Images the emulator must catch: interrupts masked before main; the flash
# latency raised only after the switch to 72 MHz.
ledshow_chip_image(ledshow_masked_probe ${LEDSHOW_CHIP_SOURCES} ${CMAKE_SOURCE_DIR}/tests/emu/probe_masked.cpp)
target_link_options(ledshow_masked_probe PRIVATE -Wl,--wrap=SystemInit)
ledshow_chip_image(ledshow_late_latency_probe ${LEDSHOW_CHIP_SOURCES}
    ${CMAKE_SOURCE_DIR}/tests/emu/probe_late_latency.cpp)
target_link_options(ledshow_late_latency_probe PRIVATE
    -Wl,--wrap=_Z18SystemClock_Configv)

# Sequences whose outcome the reference manual fixes, each called on its own
# by the emulator's tests: what the chip refuses, and what it times.
set(LEDSHOW_RULE_PROBES probe_vectpending probe_interrupt_state probe_dma_into_the_nvic probe_dma_memory_copy
    probe_stop_hsi probe_stop_hse probe_stop_pll_and_multiply probe_usart_transmitter probe_one_pulse
    probe_gpio_lock probe_unaligned_peripheral_load probe_unaligned_core_load)
ledshow_chip_image(ledshow_rules_probe ${LEDSHOW_CHIP_SOURCES} ${CMAKE_SOURCE_DIR}/tests/emu/probe_model_rules.cpp)
list(TRANSFORM LEDSHOW_RULE_PROBES PREPEND -Wl,--undefined= OUTPUT_VARIABLE LEDSHOW_RULE_PROBE_LINKS)
target_link_options(ledshow_rules_probe PRIVATE ${LEDSHOW_RULE_PROBE_LINKS})

# The core's features, each used by a function the emulator's tests call.
ledshow_chip_image(ledshow_core_probe ${LEDSHOW_CHIP_SOURCES} ${CMAKE_SOURCE_DIR}/tests/emu/core_probe.cpp)
foreach(probe basepri process_stack_pendsv stir even_vector flash_store bit_band systick_latency
              systick_during_pc_reads software_pend)
    target_link_options(ledshow_core_probe PRIVATE -Wl,--undefined=probe_${probe})
endforeach()

# A plain image with none of ours: its own vectors and layout, no .stack
# section, no idle hint, no show.
add_executable(ledshow_plain_image ${CMAKE_SOURCE_DIR}/tests/emu/plain_image.cpp)
target_compile_options(ledshow_plain_image PRIVATE ${LEDSHOW_FIRMWARE_OPTIONS} -Os)
target_link_options(ledshow_plain_image PRIVATE -nostartfiles --specs=nano.specs
    -T ${CMAKE_SOURCE_DIR}/tests/emu/plain_image.ld -Wl,--gc-sections)
set_target_properties(ledshow_plain_image PROPERTIES SUFFIX .elf
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tests/emu/plain_image.ld)

# The chip's memory, as in the linker script, and what the image aims to stay within.
set(LEDSHOW_FLASH 0x08000000:65536)
set(LEDSHOW_RAM 0x20000000:20480)
set(LEDSHOW_FLASH_GOAL 6144)
set(LEDSHOW_RAM_GOAL 3072)  # static storage, frame buffer and stack together
set(LEDSHOW_STACK_GOAL 768)

get_filename_component(LEDSHOW_BINUTILS_DIR ${CMAKE_OBJCOPY} DIRECTORY)
set(LEDSHOW_BINUTILS ${LEDSHOW_BINUTILS_DIR}/arm-none-eabi-)
add_custom_target(ledshow_report ALL
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/size_report.py $<TARGET_FILE:ledshow>
        --tools ${LEDSHOW_BINUTILS}
        --flash ${LEDSHOW_FLASH} --ram ${LEDSHOW_RAM}
        --flash-goal ${LEDSHOW_FLASH_GOAL} --ram-goal ${LEDSHOW_RAM_GOAL}
        --frame-buffer WS2812_IO_framedata
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/stack_report.py $<TARGET_FILE:ledshow> ${CMAKE_BINARY_DIR}
        --tools ${LEDSHOW_BINUTILS} --goal ${LEDSHOW_STACK_GOAL}
    DEPENDS ledshow
    VERBATIM)
