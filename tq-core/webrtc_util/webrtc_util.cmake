# ICE helpers: URL schemes, TURN detection, merging with the configured list. ICE server URLs
# are checked by the WebRTC stack's own parser.
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/ice_helpers.cpp)
target_link_libraries(${TQ_LIB} PUBLIC rtc)

tq_tests(tq-core-webrtc-util-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/ice_helpers_test.cpp
  DEPS tq-core)
