target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/media_engine.cpp
  ${TQ_FRAG_DIR}/payloaders.cpp)
tq_tests(rtc-media-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/media_engine_test.cpp DEPS rtc)
