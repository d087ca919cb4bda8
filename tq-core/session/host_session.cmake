# A host session: its task and event loop (with the loop's rules as a core of their own), the
# per-second upkeep, the end sequence, the side tasks, and the stand-ins of the file and
# tunnel channels.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/session_loop.cpp
  ${TQ_FRAG_DIR}/host_session.cpp
  ${TQ_FRAG_DIR}/session_tick.cpp
  ${TQ_FRAG_DIR}/session_end.cpp
  ${TQ_FRAG_DIR}/side_tasks.cpp
  ${TQ_FRAG_DIR}/viewer_channels.cpp)

tq_tests(tq-core-session-loop-tests LABEL tq-core session
  SOURCES ${TQ_FRAG_DIR}/tests/session_loop_test.cpp
  DEPS ${TQ_LIB})

tq_tests(tq-core-host-session-tests LABEL tq-core session
  SOURCES ${TQ_FRAG_DIR}/tests/host_session_test.cpp ${TQ_FRAG_DIR}/tests/session_setup_test.cpp
  DEPS ${TQ_LIB} tq-test-support)
