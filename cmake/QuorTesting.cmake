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
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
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
