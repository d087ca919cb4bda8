target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/net.cpp)
tq_tests(rtc-common-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/net_test.cpp DEPS rtc)
