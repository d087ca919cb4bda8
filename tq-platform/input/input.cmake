# Host input injection: the key-code table, the injection rules and the input thread, with the
# recording sink for tests. The XTest backend lives in x11/x11_input.cmake.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/key_code.cpp
  ${TQ_FRAG_DIR}/input_rules.cpp
  ${TQ_FRAG_DIR}/input_injector.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto)

tq_tests(tq-platform-input-tests LABEL tq-platform
  SOURCES
    ${TQ_FRAG_DIR}/tests/key_code_test.cpp
    ${TQ_FRAG_DIR}/tests/input_rules_test.cpp
    ${TQ_FRAG_DIR}/tests/input_injector_test.cpp
    ${TQ_FRAG_DIR}/tests/x11_input_command_test.cpp
  DEPS ${TQ_LIB})
