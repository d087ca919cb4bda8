# Screen capture: the capture handle and loop, pacing, recovery, NV12 conversion, rotation and the
# display and window lists, over the OS seam (sys/) with the synthetic backend for tests.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/../sys/monitors.cpp
  ${TQ_FRAG_DIR}/../sys/scheduling.cpp
  ${TQ_FRAG_DIR}/convert.cpp
  ${TQ_FRAG_DIR}/pacing.cpp
  ${TQ_FRAG_DIR}/capture_recovery.cpp
  ${TQ_FRAG_DIR}/capture.cpp
  ${TQ_FRAG_DIR}/capture_mailbox.cpp
  ${TQ_FRAG_DIR}/capture_loop.cpp
  ${TQ_FRAG_DIR}/log_throttle.cpp
  ${TQ_FRAG_DIR}/display_lists.cpp
  ${TQ_FRAG_DIR}/rotation.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto)

tq_tests(tq-platform-capture-tests LABEL tq-platform
  SOURCES
    ${TQ_FRAG_DIR}/tests/monitors_test.cpp
    ${TQ_FRAG_DIR}/tests/convert_test.cpp
    ${TQ_FRAG_DIR}/tests/pacing_test.cpp
    ${TQ_FRAG_DIR}/tests/capture_test.cpp
    ${TQ_FRAG_DIR}/tests/capture_loop_test.cpp
    ${TQ_FRAG_DIR}/tests/log_throttle_test.cpp
    ${TQ_FRAG_DIR}/tests/display_lists_test.cpp
    ${TQ_FRAG_DIR}/tests/rotation_test.cpp
  DEPS ${TQ_LIB} tq-test-support)
