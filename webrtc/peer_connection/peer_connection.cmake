# The connection handle, its builder, the driver task's frame and the driver commands.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/default_driver.cpp
  ${TQ_FRAG_DIR}/driver_event.cpp
  ${TQ_FRAG_DIR}/driver_task.cpp
  ${TQ_FRAG_DIR}/peer_connection.cpp
  ${TQ_FRAG_DIR}/peer_connection_description.cpp
  ${TQ_FRAG_DIR}/peer_connection_ice.cpp)

tq_tests(webrtc-peer-connection-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/peer_connection_test.cpp
          ${TQ_FRAG_DIR}/tests/description_test.cpp
          ${TQ_FRAG_DIR}/tests/ice_test.cpp
  DEPS webrtc)
include(${TQ_FRAG_DIR}/transport/transport.cmake)
