pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/sctp_association.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::USRSCTP)
tq_tests(rtc-sctp-tests LABEL rtc
  SOURCES ${TQ_FRAG_DIR}/tests/sctp_association_test.cpp
  DEPS rtc)
