# Local and remote media tracks.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/track_local/track_attributes.cpp
  ${TQ_FRAG_DIR}/track_local/track_local.cpp
  ${TQ_FRAG_DIR}/track_remote/track_remote.cpp)

tq_tests(webrtc-media-stream-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/track_test.cpp
  DEPS webrtc)
