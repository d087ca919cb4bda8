# The file service: shared roots, the path policy, listings, the "files" channel, uploads
# and downloads.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/channel.cpp
  ${TQ_FRAG_DIR}/fs_layer.cpp
  ${TQ_FRAG_DIR}/shared_roots.cpp
  ${TQ_FRAG_DIR}/path_policy.cpp
  ${TQ_FRAG_DIR}/listing.cpp
  ${TQ_FRAG_DIR}/files_channel.cpp
  ${TQ_FRAG_DIR}/uploads.cpp
  ${TQ_FRAG_DIR}/downloads.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto webrtc Boost::headers)

tq_tests(tq-core-files-tests LABEL tq-core files
  SOURCES
    ${TQ_FRAG_DIR}/tests/path_policy_test.cpp
    ${TQ_FRAG_DIR}/tests/files_channel_test.cpp
  DEPS tq-core tq-test-support)
