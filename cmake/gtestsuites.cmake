# Writes the ctest file of one GoogleTest program with one test per test suite (run by
# qv_test_folder after each link when QV_TEST_PER_SUITE is on). A sanitizer program takes about
# half a CPU-second to start and end, so one process per suite instead of one per case saves
# most of that; the g++ tree keeps one test per case.
#   -D TEST_EXECUTABLE=<program> -D CTEST_FILE=<output> -D LABEL=<label> -D TESTENV=<peers dir>
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()

# Suite lines start in the first column and end with "." (typed suites add "  # TypeParam = ...");
# the cases below them are indented.
string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*" lines "${listing}")
set(content "# Generated from ${TEST_EXECUTABLE} --gtest_list_tests\n")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n" "" line "${line}")
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  string(REGEX REPLACE "\\.$" "" suite "${line}")
  if(suite STREQUAL "" OR suite MATCHES "^DISABLED_")
    continue()
  endif()
  string(APPEND content
    "add_test([==[${suite}]==] \"${TEST_EXECUTABLE}\" \"--gtest_filter=${suite}.*\")\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES LABELS \"${LABEL}\" SKIP_RETURN_CODE 77"
    " ENVIRONMENT \"QV_TESTENV_DIR=${TESTENV}\")\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
