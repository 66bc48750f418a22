# The two steps of a shared run (shared_run.cmake), as `cmake -P` scripts:
#
#   -D STEP=run -D RESULTS=FILE -D PROGRAM=EXE -D FILTER=PATTERNS
#       runs the program's tests that match with --gtest_output=json:FILE;
#       succeeds when the program wrote its results (each test's own verdict
#       is read by its check), fails when it wrote none (it crashed, or did
#       not start).
#   -D STEP=check -D RESULTS=FILE -D TEST=SUITE.NAME
#       prints one test's failures from the results and succeeds only if it
#       passed; a skipped test prints GoogleTest's own skip line for CTest.
if(STEP STREQUAL "run")
    file(REMOVE "${RESULTS}")
    execute_process(COMMAND "${PROGRAM}" "--gtest_filter=${FILTER}" "--gtest_output=json:${RESULTS}"
        RESULT_VARIABLE status)
    if(NOT EXISTS "${RESULTS}")
        message(FATAL_ERROR "${PROGRAM} ended with ${status} and wrote no results")
    endif()
    # A failed test is reported by its own check, under its own name.
    return()
endif()
if(NOT STEP STREQUAL "check")
    message(FATAL_ERROR "STEP must be run or check, not '${STEP}'")
endif()

if(NOT EXISTS "${RESULTS}")
    message(FATAL_ERROR "no results in ${RESULTS}: the shared run did not end")
endif()
file(READ "${RESULTS}" report)
string(REGEX MATCH "^[^.]+" suite "${TEST}")
string(REGEX REPLACE "^[^.]+\\." "" name "${TEST}")
string(JSON suites LENGTH "${report}" testsuites)
math(EXPR last_suite "${suites} - 1")
foreach(s RANGE ${last_suite})
    string(JSON suite_name GET "${report}" testsuites ${s} name)
    if(NOT suite_name STREQUAL suite)
        continue()
    endif()
    string(JSON tests LENGTH "${report}" testsuites ${s} testsuite)
    math(EXPR last_test "${tests} - 1")
    foreach(t RANGE ${last_test})
        string(JSON test_name GET "${report}" testsuites ${s} testsuite ${t} name)
        if(NOT test_name STREQUAL name)
            continue()
        endif()
        string(JSON status GET "${report}" testsuites ${s} testsuite ${t} status)
        string(JSON result GET "${report}" testsuites ${s} testsuite ${t} result)
        string(JSON time GET "${report}" testsuites ${s} testsuite ${t} time)
        string(JSON failures ERROR_VARIABLE none LENGTH "${report}" testsuites ${s} testsuite ${t} failures)
        if(failures GREATER 0)
            math(EXPR last_failure "${failures} - 1")
            foreach(f RANGE ${last_failure})
                string(JSON text GET "${report}" testsuites ${s} testsuite ${t} failures ${f} failure)
                message("${text}")
            endforeach()
            message(FATAL_ERROR "[  FAILED  ] ${TEST} (${time})")
        endif()
        if(result STREQUAL "SKIPPED")
            message("[  SKIPPED ] ${TEST}")
        elseif(status STREQUAL "RUN" AND result STREQUAL "COMPLETED")
            message("[       OK ] ${TEST} (${time})")
        else()
            message(FATAL_ERROR "[  FAILED  ] ${TEST}: ${status}, ${result}")
        endif()
        return()
    endforeach()
endforeach()
message(FATAL_ERROR "${TEST} is not among the results in ${RESULTS}: the shared run did not reach it")
