# Capture changes of a session: the start job, the change itself, and the restart, stall and
# resize watches.
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/capture_changes.cpp)

tq_tests(tq-core-capture-changes-tests LABEL tq-core media
  SOURCES ${TQ_FRAG_DIR}/tests/capture_changes_test.cpp
  DEPS tq-core)
