# Run after a test program is linked (cmake -P): lists its GoogleTest suites
# and writes the CTest file that runs each suite as one test, in a process
# of its own, so that a suite's shared fixture is set up once and the
# sanitizers' start and exit checks are paid once a suite, not once a test.
#
# Arguments (-D): PROGRAM, the test program; OUT, the file written;
# WORKING_DIRECTORY; TIMEOUT, in seconds; FIRST, the suites started before
# the others (the longest), separated by commas.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${PROGRAM} --gtest_list_tests --gtest_also_run_disabled_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# A suite that skipped every one of its tests is reported as skipped; one
# that also failed a test is not: the skipped list must end the output.
set(all_skipped [==[\[  PASSED  \] 0 tests\.
\[  SKIPPED \] [0-9]+ tests?, listed below:
(\[  SKIPPED \] [^
]*
)+$]==])

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ...": a suite; "  Test": one of its tests.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A test is named for its program and suite (cmd_test:FaultsTest): suite
# names repeat across programs, and CTest keeps what it learns of a test's
# length by name.
get_filename_component(program_name ${PROGRAM} NAME_WE)
string(REPLACE "," ";" FIRST "${FIRST}")
set(content "")
foreach(suite IN LISTS suites)
  set(name "${program_name}:${suite}")
  set(cost 0)
  if(suite IN_LIST FIRST)
    set(cost 1000)
  endif()
  string(APPEND content
    "add_test([=[${name}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " TIMEOUT ${TIMEOUT} COST ${cost} SKIP_REGULAR_EXPRESSION [===[${all_skipped}]===])\n")
endforeach()
file(WRITE ${OUT} "${content}")
