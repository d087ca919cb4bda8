target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/dcep.cpp
  ${TQ_FRAG_DIR}/data_channels.cpp
  ${TQ_FRAG_DIR}/data_transport.cpp)
tq_tests(rtc-datachannel-tests LABEL rtc
  SOURCES ${TQ_FRAG_DIR}/tests/dcep_test.cpp ${TQ_FRAG_DIR}/tests/data_channels_test.cpp
  DEPS rtc)
tq_fuzzer(dcep LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/dcep.cpp DEPS rtc)
