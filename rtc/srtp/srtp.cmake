pkg_check_modules(TQ_SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/srtp_context.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::TQ_SRTP2)
tq_tests(rtc-srtp-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/srtp_test.cpp DEPS rtc)
