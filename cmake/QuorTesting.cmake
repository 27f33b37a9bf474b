# quor_add_test(<name> SOURCES <src...> [LIBS <lib...>] [DEPENDS <target...>]
#               [SANITIZE address|thread ...] [LABELS <label...>] [TIMEOUT <s>]
#               [ENV <VAR=value...>])
# Builds a GoogleTest executable and registers it with CTest.  In a sanitizer
# build only tests that list that sanitizer are built and registered; they are
# collected in the target quor_sanitize_tests.
find_package(GTest REQUIRED)

# Measured run time of each test in seconds per build (cmake/test-costs.txt,
# lines "<seconds> <build> <test>", build test, test-address or test-thread,
# refreshed by scripts/ci-time.sh --costs). ctest starts the costliest tests
# first, so a fresh clone on two cores does not end on one long test.
if(QUOR_SANITIZE)
  set(_quor_cost_build test-${QUOR_SANITIZE})
else()
  set(_quor_cost_build test)
endif()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test-costs.txt)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test-costs.txt _quor_cost_lines REGEX "^[0-9.]+ [a-z-]+ [A-Za-z0-9_.-]+$")
  foreach(line ${_quor_cost_lines})
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 secs)
    list(GET fields 1 build)
    list(GET fields 2 test)
    if(build STREQUAL _quor_cost_build)
      set_property(GLOBAL PROPERTY QUOR_TEST_COST_${test} ${secs})
    endif()
  endforeach()
endif()
if(NOT TARGET quor_sanitize_tests)
  add_custom_target(quor_sanitize_tests)
endif()

# One precompiled header for every test program: GoogleTest, the standard
# headers, YAML and the middleware API, which nearly every test unit parses,
# are parsed once per tree instead of once per unit. A carrier program built
# with the test programs' options makes it, so the compiler accepts it for
# theirs (-Winvalid-pch says when it would not).
option(QUOR_TEST_PCH "Share one precompiled header among the test programs" ON)
# clang stamps a precompiled header with its headers' times and refuses it when
# they differ, as they do in every new checkout the compiler cache serves.
set(QUOR_PCH_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUOR_PCH_OPTIONS "SHELL:-Xclang -fno-pch-timestamp")
endif()
if(QUOR_TEST_PCH AND NOT TARGET quor_test_pch)
  add_executable(quor_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
  target_link_libraries(quor_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(quor_test_pch PRIVATE ${QUOR_PCH_OPTIONS})
  if(NOT QUOR_TEST_OPT STREQUAL "")
    target_compile_options(quor_test_pch PRIVATE -O${QUOR_TEST_OPT})
  endif()
  target_precompile_headers(quor_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex>
    <random> <regex> <set> <sstream> <string> <thread> <vector>
    <fcntl.h> <signal.h> <sys/socket.h> <sys/stat.h> <sys/wait.h> <unistd.h>
    <yaml-cpp/yaml.h>
    [["quor/os/quor.h"]] <controller_msgs/JointCmd.h> <controller_msgs/JointState.h>)
  target_link_libraries(quor_test_pch PRIVATE quor_msgs)
  add_dependencies(quor_test_pch quor_msgs_gen)
endif()

function(quor_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;DEPENDS;SANITIZE;LABELS;ENV" ${ARGN})
  # While several people work in one tree a test may be declared before its
  # source exists; outside CI that only skips the test.
  if(NOT DEFINED ENV{CI})
    foreach(src ${T_SOURCES})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src})
        message(WARNING "Skipping test ${name}: ${src} does not exist yet")
        return()
      endif()
    endforeach()
  endif()
  if(QUOR_SANITIZE)
    list(FIND T_SANITIZE ${QUOR_SANITIZE} idx)
    if(idx EQUAL -1)
      return()
    endif()
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    add_dependencies(quor_sanitize_tests ${name})
    foreach(dep ${T_DEPENDS})
      add_dependencies(quor_sanitize_tests ${dep})
    endforeach()
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  set_target_properties(${name} PROPERTIES QUOR_TEST TRUE)
  if(NOT QUOR_TEST_OPT STREQUAL "")
    target_compile_options(${name} PRIVATE -O${QUOR_TEST_OPT})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(TARGET quor_test_pch)
    target_precompile_headers(${name} REUSE_FROM quor_test_pch)
    target_compile_options(${name} PRIVATE -Winvalid-pch)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Instrumented code runs several times slower: every time bound of a test
  # is widened by QUOR_TEST_BUILD_SCALE times QUOR_TEST_TIME_SCALE (the
  # machine's factor, from the environment ctest runs in; see scripts/test.sh).
  set(scale 1)
  if(QUOR_SANITIZE STREQUAL "thread")
    set(scale 3)
  elseif(QUOR_SANITIZE)
    set(scale 2)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUOR_BUILD_DIR=${CMAKE_BINARY_DIR};QUOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUOR_TEST_BUILD_SCALE=${scale};${T_ENV}")
  get_property(cost GLOBAL PROPERTY QUOR_TEST_COST_${name})
  if(cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
