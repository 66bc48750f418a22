# The test programs' own sources, and the order CTest starts the tests in.

# A test program's own sources compile without optimisation in the sanitizers'
# build: they only set up and assert, and the code under test (the board, the
# emulator, the firmware, the tools' libraries) keeps its -O1, and with it the
# tests' run time. With the sanitizers, -O0 takes a test file's compile from
# 8.9 s of processor time to 5.8 s (test_gpio.cpp), and from 37 s to 16 s
# (test_profile.cpp, which instantiates nlohmann::json).
function(ledshow_test_program)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    endforeach()
endfunction()

# The tests that take longest start first: on a fresh build CTest has no
# times of its own yet and would start them in the order they are listed, so
# that one of them could start last and hold up the end of the run alone.
# Costs are relative: seconds of one run, measured on one machine. A test
# added in this folder gets its cost at once; one discovered from its program
# when CTest loads the tests gets it then, and is passed over while the
# program is not built: call after gtest_discover_tests.
#
# ledshow_test_costs(NAME SECONDS [NAME SECONDS]...)
function(ledshow_test_costs)
    set(content "")
    set(pairs ${ARGN})
    list(LENGTH pairs count)
    math(EXPR odd "${count} % 2")
    if(count EQUAL 0 OR odd)
        message(FATAL_ERROR "ledshow_test_costs: pairs of NAME SECONDS, not '${ARGN}'")
    endif()
    while(pairs)
        list(POP_FRONT pairs name seconds)
        if(TEST ${name})
            set_tests_properties(${name} PROPERTIES COST ${seconds})
            continue()
        endif()
        string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES COST ${seconds})\n")
    endwhile()
    if(content STREQUAL "")
        return()
    endif()
    string(MD5 key "${content}")
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/test_costs_${key}.cmake)
    file(WRITE ${include_file} "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
