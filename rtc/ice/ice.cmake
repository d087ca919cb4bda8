target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/candidate.cpp
  ${TQ_FRAG_DIR}/url.cpp
  ${TQ_FRAG_DIR}/mdns.cpp
  ${TQ_FRAG_DIR}/agent.cpp
  ${TQ_FRAG_DIR}/checks.cpp)
tq_tests(rtc-ice-tests LABEL rtc
  SOURCES ${TQ_FRAG_DIR}/tests/candidate_test.cpp
          ${TQ_FRAG_DIR}/tests/mdns_test.cpp
          ${TQ_FRAG_DIR}/tests/agent_test.cpp
          ${TQ_FRAG_DIR}/tests/nomination_test.cpp
  DEPS rtc)
tq_fuzzer(candidate LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/candidate.cpp DEPS rtc)
tq_fuzzer(stun_agent LABEL rtc SOURCE ${PROJECT_SOURCE_DIR}/fuzz/stun_agent.cpp DEPS rtc)
