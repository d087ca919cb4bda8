target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/chain.cpp
  ${TQ_FRAG_DIR}/nack.cpp
  ${TQ_FRAG_DIR}/reports.cpp)
tq_tests(rtc-interceptor-tests LABEL rtc SOURCES
  ${TQ_FRAG_DIR}/tests/chain_test.cpp
  ${TQ_FRAG_DIR}/tests/nack_test.cpp
  ${TQ_FRAG_DIR}/tests/reports_test.cpp
  ${TQ_FRAG_DIR}/tests/host_chain_test.cpp
  DEPS rtc)
