# Small asynchronous primitives of a host session: a wake-up that keeps one pending wake, a
# change-notifying cell, locked values, and blocking-pool jobs.
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/wake.cpp ${TQ_FRAG_DIR}/blocking.cpp)
target_link_libraries(${TQ_LIB} PUBLIC webrtc Boost::headers Threads::Threads)

tq_tests(tq-core-async-tests LABEL tq-core
  SOURCES ${TQ_FRAG_DIR}/tests/async_test.cpp
  DEPS tq-core)
