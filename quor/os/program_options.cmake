# Command-line option parser: header only.
add_library(quor_program_options INTERFACE)
target_include_directories(quor_program_options INTERFACE ${CMAKE_SOURCE_DIR})

quor_add_test(program_options_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/program_options_test.cpp
  LIBS quor_program_options
  SANITIZE address)
