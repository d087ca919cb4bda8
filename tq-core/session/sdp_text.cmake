# SDP text functions (fingerprint texts for the key exchange, rejected-media clean-up).
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/sdp_text.cpp)

tq_tests(tq-core-sdp-text-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/sdp_text_test.cpp
  DEPS ${TQ_LIB})

tq_fuzzer(sdp_text LABEL tq-core SOURCE ${TQ_FRAG_DIR}/fuzz/sdp_text.cpp DEPS ${TQ_LIB})
