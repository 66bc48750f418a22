# Suites of a GoogleTest program whose tests share one costly run (a whole
# show played, kept in a function-local static) run in one process: the
# program runs them once, as a fixture, and each test is then reported under
# its own name from that run's results, so CTest lists, counts, filters and
# fails them one by one as before. Every other test of the program is still
# discovered as usual: leave these suites out of it with the filter this
# returns.
#
# ledshow_shared_run(TARGET NAME PREFIX SUITES suite... [TIMEOUT seconds]
#                    [FIXTURES_REQUIRED fixture...] [EXCLUDE_FILTER variable])

function(ledshow_shared_run target)
    cmake_parse_arguments(PARSE_ARGV 1 SHARED "" "NAME;PREFIX;TIMEOUT;EXCLUDE_FILTER" "SUITES;FIXTURES_REQUIRED")
    if(NOT SHARED_NAME OR NOT SHARED_SUITES)
        message(FATAL_ERROR "ledshow_shared_run(${target}): NAME and SUITES are required")
    endif()
    if(NOT SHARED_TIMEOUT)
        set(SHARED_TIMEOUT 600)
    endif()
    list(TRANSFORM SHARED_SUITES APPEND ".*" OUTPUT_VARIABLE patterns)
    list(JOIN patterns ":" filter)
    set(run ${SHARED_PREFIX}${SHARED_NAME})
    set(fixture ledshow_shared_run_${run})
    set(results ${CMAKE_CURRENT_BINARY_DIR}/${run}.json)
    set(step ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/shared_run_step.cmake)

    add_test(NAME ${run}
        COMMAND ${CMAKE_COMMAND} -D STEP=run -D RESULTS=${results} -D PROGRAM=$<TARGET_FILE:${target}>
            -D FILTER=${filter} -P ${step})
    set_tests_properties(${run} PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT ${SHARED_TIMEOUT})
    if(SHARED_FIXTURES_REQUIRED)
        set_tests_properties(${run} PROPERTIES FIXTURES_REQUIRED "${SHARED_FIXTURES_REQUIRED}")
    endif()

    # The tests' names are read from the program when CTest loads the tests,
    # as gtest_discover_tests does.
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${run}_tests.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(filter [==[${filter}]==])
set(prefix [==[${SHARED_PREFIX}]==])
set(run [==[${run}]==])
set(fixture [==[${fixture}]==])
set(results [==[${results}]==])
set(cmake [==[${CMAKE_COMMAND}]==])
set(step [==[${step}]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/shared_run_tests.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})

    if(SHARED_EXCLUDE_FILTER)
        set(${SHARED_EXCLUDE_FILTER} "-${filter}" PARENT_SCOPE)
    endif()
endfunction()
