# The bounded, keyframe-aware queue between the frame sink and the video sender.
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/video_queue.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-platform webrtc Boost::headers)

tq_tests(tq-core-video-queue-tests LABEL tq-core media
  SOURCES ${TQ_FRAG_DIR}/tests/video_queue_test.cpp
  DEPS tq-core)
