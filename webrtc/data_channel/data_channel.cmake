# Data channels: the handle, its events and back-pressure under the connection's send limit.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/data_channel.cpp
  ${TQ_FRAG_DIR}/data_channel_event.cpp)
