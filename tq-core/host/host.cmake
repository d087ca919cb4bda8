# The host service: host state, admission and lockout, the connection manager.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/host_state.cpp
  ${TQ_FRAG_DIR}/admission.cpp
  ${TQ_FRAG_DIR}/connection_manager.cpp
  ${TQ_FRAG_DIR}/relay_limit.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto webrtc)

tq_tests(tq-core-host-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/host_state_test.cpp
          ${TQ_FRAG_DIR}/tests/admission_test.cpp
          ${TQ_FRAG_DIR}/tests/connection_manager_test.cpp
          ${TQ_FRAG_DIR}/tests/ice_choice_test.cpp
  DEPS tq-core)

# tq_tests takes one folder label; these tests also carry "host".
set(host_labels ${CMAKE_CURRENT_BINARY_DIR}/tq-core-host-tests_labels.cmake)
file(WRITE ${host_labels}
  "foreach(t IN LISTS tq-core-host-tests_TESTS)\n"
  "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"tq-core;host;unit\")\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${host_labels})
