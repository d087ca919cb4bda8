# The software H.264 transform over x264.
pkg_check_modules(TQ_X264 REQUIRED IMPORTED_TARGET x264)
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/x264_encoder.cpp ${TQ_FRAG_DIR}/x264_codec.cpp
  ${TQ_FRAG_DIR}/synthetic_async.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::TQ_X264)

tq_tests(tq-platform-x264-tests LABEL tq-platform media
  SOURCES ${TQ_FRAG_DIR}/tests/x264_encoder_test.cpp
  DEPS ${TQ_LIB} tq-test-support)
