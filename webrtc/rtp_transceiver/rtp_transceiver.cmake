# Transceivers, senders and receivers, and the connection's media operations.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/rtp_sender.cpp
  ${TQ_FRAG_DIR}/rtp_transceiver.cpp
  ${TQ_FRAG_DIR}/peer_connection_media.cpp)

tq_tests(webrtc-rtp-transceiver-tests LABEL webrtc
  SOURCES ${TQ_FRAG_DIR}/tests/transceiver_test.cpp
  DEPS webrtc)
