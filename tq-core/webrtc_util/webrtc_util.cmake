# ICE helpers: URL schemes, TURN detection, merging with the configured list. ICE server URLs
# are checked by the WebRTC stack's own parser. The host's connection: its configuration,
# builder, event handler, path probe and watchdog, and the adapters of its handles for the
# session's media code.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/ice_helpers.cpp
  ${TQ_FRAG_DIR}/peer_config.cpp
  ${TQ_FRAG_DIR}/host_peer.cpp
  ${TQ_FRAG_DIR}/connection_watchdog.cpp
  ${TQ_FRAG_DIR}/session_adapters.cpp)
target_link_libraries(${TQ_LIB} PUBLIC rtc)

tq_tests(tq-core-webrtc-util-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/ice_helpers_test.cpp
  DEPS tq-core)

tq_tests(tq-core-host-peer-tests LABEL tq-core session
  SOURCES ${TQ_FRAG_DIR}/tests/peer_config_test.cpp
          ${TQ_FRAG_DIR}/tests/host_peer_test.cpp
  DEPS tq-core)
