# ICE helpers: URL schemes, TURN detection, merging with the configured list, ICE URL check.
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/ice_helpers.cpp)

tq_tests(tq-core-webrtc-util-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/ice_helpers_test.cpp
  DEPS tq-core)
