target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/rtp_packet.cpp
  ${TQ_FRAG_DIR}/extensions.cpp
  ${TQ_FRAG_DIR}/packetizer.cpp)
tq_tests(rtc-rtp-tests LABEL rtc SOURCES
  ${TQ_FRAG_DIR}/tests/rtp_packet_test.cpp
  ${TQ_FRAG_DIR}/tests/unwrap_test.cpp
  DEPS rtc tq-test-support)
tq_fuzzer(rtp LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/rtp.cpp DEPS rtc)
set_target_properties(fuzz_rtp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})  # where scripts/fuzz looks
