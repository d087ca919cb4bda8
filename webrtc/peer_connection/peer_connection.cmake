# The connection handle, its builder, the driver task's frame and the driver commands.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/driver_event.cpp)
include(${TQ_FRAG_DIR}/transport/transport.cmake)
