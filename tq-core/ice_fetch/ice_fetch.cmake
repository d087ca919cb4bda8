# The ICE endpoint fetch ("GET /api/ice" on the signaling server's host) and the choice of a
# session's ICE servers.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/http_response.cpp
  ${TQ_FRAG_DIR}/ice_fetch.cpp
  ${TQ_FRAG_DIR}/ice_choice.cpp)

tq_tests(tq-core-ice-fetch-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/ice_fetch_test.cpp ${TQ_FRAG_DIR}/tests/ice_fetch_net_test.cpp
  DEPS tq-core)

tq_fuzzer(ice_http_response LABEL tq-core SOURCE ${PROJECT_SOURCE_DIR}/fuzz/ice_http_response.cpp
  DEPS tq-core)
set_target_properties(fuzz_ice_http_response PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tq-core-ice-fetch-tests PRIVATE -fno-sanitize=function)
endif()
