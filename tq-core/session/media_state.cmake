# A host session's media state: the shared record's media members and accessors, quality and
# bitrate changes, keyframe requests and their report, and the stream controller.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/session_capture.cpp
  ${TQ_FRAG_DIR}/media_state.cpp
  ${TQ_FRAG_DIR}/keyframes.cpp
  ${TQ_FRAG_DIR}/stream_controller.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto tq-platform webrtc Boost::headers)

tq_tests(tq-core-media-state-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/media_state_test.cpp
          ${TQ_FRAG_DIR}/tests/keyframes_test.cpp
          ${TQ_FRAG_DIR}/tests/stream_controller_test.cpp
  DEPS tq-core tq-test-support)
