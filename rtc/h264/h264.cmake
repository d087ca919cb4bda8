target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/annexb.cpp
  ${TQ_FRAG_DIR}/h264_payloader.cpp
  ${TQ_FRAG_DIR}/h264_depacketizer.cpp)
tq_tests(rtc-h264-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/h264_test.cpp DEPS rtc tq-test-support)
