# The host service: host state, admission and lockout, the connection manager.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/host_state.cpp
  ${TQ_FRAG_DIR}/admission.cpp
  ${TQ_FRAG_DIR}/connection_manager.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto webrtc)

tq_tests(tq-core-host-tests LABEL "tq-core;host"
  SOURCES ${TQ_FRAG_DIR}/tests/host_state_test.cpp
          ${TQ_FRAG_DIR}/tests/admission_test.cpp
          ${TQ_FRAG_DIR}/tests/connection_manager_test.cpp
  DEPS tq-core)
