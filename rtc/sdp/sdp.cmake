target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/sdp.cpp ${TQ_FRAG_DIR}/attributes.cpp)
tq_tests(rtc-sdp-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/sdp_test.cpp DEPS rtc)
tq_fuzzer(sdp LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/sdp.cpp DEPS rtc)
