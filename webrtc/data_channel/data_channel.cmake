# Data channels: the handle, its events and back-pressure under the connection's send limit.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/data_channel.cpp
  ${TQ_FRAG_DIR}/data_channel_event.cpp)

tq_tests(webrtc-data-channel-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/data_channel_test.cpp
  DEPS webrtc)
