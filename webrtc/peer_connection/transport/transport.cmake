# The transport handles: views of the connection's SCTP, DTLS and ICE transports. Included
# from peer_connection.cmake, as fragments are found one folder deep only.
target_sources(${TQ_LIB} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/transport_handles.cpp)

tq_tests(webrtc-transport-tests LABEL webrtc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test.cpp
  DEPS webrtc)
