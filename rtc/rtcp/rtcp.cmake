target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/rtcp_packet.cpp)
tq_tests(rtc-rtcp-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/rtcp_packet_test.cpp DEPS rtc tq-test-support)
tq_fuzzer(rtcp LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/rtcp.cpp DEPS rtc)
set_target_properties(fuzz_rtcp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})  # where scripts/fuzz looks
