# The runtime of the peer-connection layer: tasks, sockets, timers on a Clock, primitives.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/clock_timer.cpp
  ${TQ_FRAG_DIR}/primitives.cpp
  ${TQ_FRAG_DIR}/reactor_pool.cpp
  ${TQ_FRAG_DIR}/runtime.cpp
  ${TQ_FRAG_DIR}/sockets.cpp)
target_link_libraries(${TQ_LIB} PUBLIC Boost::headers Threads::Threads fmt::fmt)

tq_tests(webrtc-runtime-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/primitives_test.cpp
          ${TQ_FRAG_DIR}/tests/runtime_test.cpp
          ${TQ_FRAG_DIR}/tests/sockets_test.cpp
          ${TQ_FRAG_DIR}/tests/message_queue_test.cpp
  DEPS webrtc)

# Asio completes handlers inside fenced blocks, which TSan does not model and g++ warns about;
# the handlers themselves are ordered by the scheduler's mutex, which TSan sees.
if(TQ_SANITIZE STREQUAL "tsan")
  target_compile_options(${TQ_LIB} PUBLIC -Wno-tsan)
endif()
