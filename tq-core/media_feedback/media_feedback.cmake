# The host connection's feedback interceptor and the statistics it shares with the session.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/feedback_stats.cpp
  ${TQ_FRAG_DIR}/feedback_interceptor.cpp)
target_link_libraries(${TQ_LIB} PUBLIC rtc)

tq_tests(tq-core-media-feedback-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/feedback_interceptor_test.cpp
  DEPS tq-core tq-test-support)

tq_fuzzer(feedback_interceptor LABEL tq-core SOURCE ${TQ_FRAG_DIR}/fuzz/feedback_interceptor.cpp
  DEPS tq-core)
