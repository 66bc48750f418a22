# Read by CTest when it loads the tests (see shared_run.cmake): one test per
# test of the shared run, each reporting its own result from the run's file.
if(NOT EXISTS "${program}")
    # Not built yet: a test that says so when it runs, instead of none at all.
    add_test("${run}.NotBuilt" "${program}")
    return()
endif()
execute_process(COMMAND "${program}" --gtest_list_tests "--gtest_filter=${filter}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
    add_test("${run}.CannotList" "${program}" --gtest_list_tests)
    return()
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(suite "")
foreach(line IN LISTS listing)
    # "Suite." then "  Name", either with a "  # GetParam() = ..." comment.
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
        set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
        set(name "${suite}.${CMAKE_MATCH_1}")
        add_test("${prefix}${name}" "${cmake}" -D STEP=check -D "RESULTS=${results}" -D "TEST=${name}" -P "${step}")
        set_tests_properties("${prefix}${name}" PROPERTIES
            FIXTURES_REQUIRED "${fixture}"
            SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
        if(name MATCHES "(^|\\.)DISABLED_")
            set_tests_properties("${prefix}${name}" PROPERTIES DISABLED TRUE)
        endif()
    endif()
endforeach()
