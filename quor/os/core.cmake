# Tests of the node-side headers whose compiled parts live in quorlib.
if(TARGET quorlib AND TARGET quor_msgs)
  quor_add_test(quor_os_node_handle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/node_handle_test.cpp
    LIBS quorlib quor_msgs SANITIZE thread)
endif()
