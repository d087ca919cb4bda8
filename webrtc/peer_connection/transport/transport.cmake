# The transport handles: views of the connection's SCTP, DTLS and ICE transports. Included
# from peer_connection.cmake, as fragments are found one folder deep only.
target_sources(${TQ_LIB} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/transport_handles.cpp)

# The relay manager beside the driver: its records and events, release and close, TURN over TCP.
target_sources(${TQ_LIB} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/turn_relayer_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_release_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_tcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_tcp_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_tcp_stream.cpp)
target_link_libraries(${TQ_LIB} PUBLIC turn-client)

tq_tests(webrtc-transport-tests LABEL webrtc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test.cpp
  DEPS webrtc)

tq_tests(webrtc-turn-relayer-tests LABEL webrtc turn
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/turn_relayer_test.cpp
  DEPS webrtc)

tq_tests(webrtc-turn-tcp-tests LABEL webrtc turn
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/turn_tcp_stream_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/turn_release_task_test.cpp
  DEPS webrtc)
