# The session's control channel (key exchange and dispatch), display and window lists, input
# channel, pointer forwarding and display adaptation.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/session_channel.cpp
  ${TQ_FRAG_DIR}/control_channel.cpp
  ${TQ_FRAG_DIR}/control_dispatch.cpp
  ${TQ_FRAG_DIR}/display_lists.cpp
  ${TQ_FRAG_DIR}/input_channel.cpp
  ${TQ_FRAG_DIR}/pointer_forward.cpp
  ${TQ_FRAG_DIR}/display_adaptation.cpp)

file(GLOB session_control_tests CONFIGURE_DEPENDS
  ${TQ_FRAG_DIR}/tests/control_*_test.cpp ${TQ_FRAG_DIR}/tests/input_channel_test.cpp
  ${TQ_FRAG_DIR}/tests/pointer_forward_test.cpp ${TQ_FRAG_DIR}/tests/display_adaptation_test.cpp)
if(session_control_tests)
  tq_tests(tq-core-session-control-tests LABEL tq-core session
    SOURCES ${session_control_tests}
    DEPS tq-core tq-test-support)
endif()
