# Lossless still tiles: the shared state and planner the capture feeds, the PNG writer and the
# tile worker thread.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/still_tiles.cpp
  ${TQ_FRAG_DIR}/png_writer.cpp
  ${TQ_FRAG_DIR}/tile_worker.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::LIBDEFLATE Threads::Threads)

tq_tests(tq-platform-still-tiles-tests LABEL tq-platform media
  SOURCES
    ${TQ_FRAG_DIR}/tests/png_writer_test.cpp
    ${TQ_FRAG_DIR}/tests/still_tiles_test.cpp
    ${TQ_FRAG_DIR}/tests/tile_worker_test.cpp
  DEPS ${TQ_LIB} PNG::PNG ZLIB::ZLIB)
