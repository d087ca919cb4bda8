target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/configuration.cpp
  ${TQ_FRAG_DIR}/description.cpp
  ${TQ_FRAG_DIR}/jsep.cpp
  ${TQ_FRAG_DIR}/media.cpp
  ${TQ_FRAG_DIR}/media_core.cpp
  ${TQ_FRAG_DIR}/media_transceivers.cpp
  ${TQ_FRAG_DIR}/handles.cpp
  ${TQ_FRAG_DIR}/transport.cpp
  ${TQ_FRAG_DIR}/peer_connection.cpp
  ${TQ_FRAG_DIR}/stats_selector.cpp
  ${TQ_FRAG_DIR}/ice_credentials.cpp)
tq_tests(rtc-peer-tests LABEL rtc TIMEOUT 300
  SOURCES ${TQ_FRAG_DIR}/tests/peer_connection_test.cpp
          ${TQ_FRAG_DIR}/tests/jsep_test.cpp
          ${TQ_FRAG_DIR}/tests/media_test.cpp
  DEPS rtc)
tq_fuzzer(peer_description LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/peer_description.cpp DEPS rtc)
