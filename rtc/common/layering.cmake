tq_tests(rtc-layering-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/layering_test.cpp DEPS tq-test-support)
