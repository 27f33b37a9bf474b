quor_add_test(controller_contract_test
  SOURCES ${CMAKE_SOURCE_DIR}/quor/robot_common/test/contract_test.cpp
  LIBS quor_controller
  SANITIZE address)
