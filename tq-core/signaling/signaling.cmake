# The signaling client side: URLs, signaling messages, ICE server records, the connection.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/ice_server.cpp
  ${TQ_FRAG_DIR}/ice_server_json.cpp
  ${TQ_FRAG_DIR}/signaling_codec.cpp
  ${TQ_FRAG_DIR}/net_connect.cpp
  ${TQ_FRAG_DIR}/signaling_client.cpp
  ${TQ_FRAG_DIR}/signaling_message.cpp
  ${TQ_FRAG_DIR}/web_url.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto webrtc Boost::headers OpenSSL::SSL Threads::Threads)

tq_tests(tq-core-signaling-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/web_url_test.cpp
          ${TQ_FRAG_DIR}/tests/ice_server_test.cpp
          ${TQ_FRAG_DIR}/tests/signaling_message_test.cpp
          ${TQ_FRAG_DIR}/tests/signaling_client_test.cpp
          ${TQ_FRAG_DIR}/tests/message_queue_test.cpp
  DEPS tq-core tq-test-support)

tq_fuzzer(signaling_message LABEL tq-core SOURCE ${PROJECT_SOURCE_DIR}/fuzz/signaling_message.cpp
  DEPS tq-core)
set_target_properties(fuzz_signaling_message PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# clang 14's function sanitizer cannot handle some coroutine frames ("Cannot represent a
# difference across sections"); the clang (fuzz) build leaves that one check out for them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(
    ${TQ_FRAG_DIR}/net_connect.cpp
    ${TQ_FRAG_DIR}/signaling_client.cpp ${PROJECT_SOURCE_DIR}/tq-core/ice_fetch/ice_fetch.cpp
    TARGET_DIRECTORY ${TQ_LIB} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=function")
  target_compile_options(tq-core-signaling-tests PRIVATE -fno-sanitize=function)
endif()
