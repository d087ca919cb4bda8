# The video road of a session: frame sink, RTP writer and video sender.
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/video_path.cpp)
target_link_libraries(${TQ_LIB} PUBLIC rtc tq-platform webrtc Boost::headers)

tq_tests(tq-core-video-path-tests LABEL tq-core media
  SOURCES ${TQ_FRAG_DIR}/tests/video_path_test.cpp
  DEPS tq-core)
