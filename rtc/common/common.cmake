target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/net.cpp ${TQ_FRAG_DIR}/demux.cpp)
tq_tests(rtc-common-tests LABEL rtc
  SOURCES ${TQ_FRAG_DIR}/tests/net_test.cpp ${TQ_FRAG_DIR}/tests/demux_test.cpp DEPS rtc)
