find_package(ZLIB REQUIRED)
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/message.cpp)
target_link_libraries(${TQ_LIB} PUBLIC OpenSSL::Crypto ZLIB::ZLIB)
tq_tests(rtc-stun-tests LABEL rtc SOURCES ${TQ_FRAG_DIR}/tests/message_test.cpp DEPS rtc)
