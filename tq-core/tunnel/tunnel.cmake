# Port tunnels: the shared byte path, the host's forwarder and the tunnel records.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/tunnel_types.cpp
  ${TQ_FRAG_DIR}/tunnel_channel.cpp
  ${TQ_FRAG_DIR}/host_forwarder.cpp
  ${TQ_FRAG_DIR}/tunnel_handle.cpp
  ${TQ_FRAG_DIR}/tunnel_control.cpp
  ${TQ_FRAG_DIR}/tunnel_setup.cpp
  ${TQ_FRAG_DIR}/tunnel_tasks.cpp
  ${TQ_FRAG_DIR}/tunnel_client.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto webrtc Boost::headers)

tq_tests(tq-core-tunnel-tests LABEL tq-core tunnel
  SOURCES
    ${TQ_FRAG_DIR}/tests/tunnel_types_test.cpp
    ${TQ_FRAG_DIR}/tests/tunnel_channel_test.cpp
    ${TQ_FRAG_DIR}/tests/tunnel_setup_test.cpp
    ${TQ_FRAG_DIR}/tests/tunnel_tasks_test.cpp
  DEPS tq-core tq-test-support)
