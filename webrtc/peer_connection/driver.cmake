# The connection driver: sockets, flush and routing, the inbound path, deadlines, ICE-TCP,
# interface expansion and STUN gathering.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/driver_addr.cpp
  ${TQ_FRAG_DIR}/driver_deadline.cpp
  ${TQ_FRAG_DIR}/driver_flush.cpp
  ${TQ_FRAG_DIR}/driver_inbound.cpp
  ${TQ_FRAG_DIR}/driver_interfaces.cpp
  ${TQ_FRAG_DIR}/driver_routing.cpp
  ${TQ_FRAG_DIR}/peer_connection_driver.cpp
  ${TQ_FRAG_DIR}/peer_connection_driver_events.cpp
  ${TQ_FRAG_DIR}/transport/stun_gatherer.cpp
  ${TQ_FRAG_DIR}/transport/tcp_framing.cpp
  ${TQ_FRAG_DIR}/transport/tcp_transport.cpp
  ${TQ_FRAG_DIR}/transport/turn_relayer.cpp)

tq_tests(webrtc-driver-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/driver_deadline_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_flush_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_inbound_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_interfaces_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_turns_test.cpp
          ${TQ_FRAG_DIR}/transport/tests/stun_gatherer_test.cpp
          ${TQ_FRAG_DIR}/transport/tests/tcp_transport_test.cpp
  DEPS webrtc)

tq_tests(webrtc-driver-pair-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/driver_pair_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_bad_input_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_parking_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_channels_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_tracks_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_commands_test.cpp
          ${TQ_FRAG_DIR}/tests/driver_fairness_test.cpp
  DEPS webrtc)

# Both stream unframers stand alone, so their fuzz target builds without the rest of the library.
tq_fuzzer(tcp_unframer LABEL webrtc
  SOURCE ${PROJECT_SOURCE_DIR}/fuzz/tcp_unframer.cpp DEPS fmt::fmt)
target_sources(fuzz_tcp_unframer PRIVATE ${TQ_FRAG_DIR}/transport/tcp_framing.cpp)
target_include_directories(fuzz_tcp_unframer PRIVATE ${PROJECT_SOURCE_DIR})
