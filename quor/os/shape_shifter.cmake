# Message of any type held as raw bytes: header only, tested here.
quor_add_test(shape_shifter_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/shape_shifter_test.cpp
  LIBS quor_msg_text
  SANITIZE address)
