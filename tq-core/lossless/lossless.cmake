# The session side of the lossless tile overlay: the tile sinks, the shared record, the
# numbering, sending, fences and backlog of tile records, and the overlay task.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/tile_sink.cpp
  ${TQ_FRAG_DIR}/lossless_tiles.cpp
  ${TQ_FRAG_DIR}/tile_records.cpp
  ${TQ_FRAG_DIR}/lossless_task.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto tq-platform webrtc Boost::headers)

tq_tests(tq-core-lossless-tests LABEL tq-core media
  SOURCES ${TQ_FRAG_DIR}/tests/tile_records_test.cpp
          ${TQ_FRAG_DIR}/tests/lossless_task_test.cpp
  DEPS tq-core)
