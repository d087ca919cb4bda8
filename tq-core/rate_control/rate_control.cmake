# One viewer stream's bitrate controller with its ladder of frame-rate and scale steps.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/rate_controller.cpp
  ${TQ_FRAG_DIR}/rate_ladder.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto tq-platform)

tq_tests(tq-core-rate-control-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/rate_ladder_test.cpp
          ${TQ_FRAG_DIR}/tests/rate_controller_test.cpp
  DEPS tq-core)
