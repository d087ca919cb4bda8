target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/certificate.cpp
  ${TQ_FRAG_DIR}/dtls_transport.cpp)
target_link_libraries(${TQ_LIB} PUBLIC OpenSSL::SSL OpenSSL::Crypto)
tq_tests(rtc-dtls-tests LABEL rtc
  SOURCES ${TQ_FRAG_DIR}/tests/certificate_test.cpp ${TQ_FRAG_DIR}/tests/dtls_transport_test.cpp
  DEPS rtc)
