# Screen capture, NV12, H.264 encoding, cursor shapes and Mouse Keys: the platform-neutral
# rules, the OS seam and the synthetic backend.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/sys/monitors.cpp
  ${TQ_FRAG_DIR}/convert.cpp
  ${TQ_FRAG_DIR}/sps_vui.cpp
  ${TQ_FRAG_DIR}/encoder_rules.cpp
  ${TQ_FRAG_DIR}/pacing.cpp
  ${TQ_FRAG_DIR}/capture_recovery.cpp
  ${TQ_FRAG_DIR}/pointer_image.cpp
  ${TQ_FRAG_DIR}/capture.cpp
  ${TQ_FRAG_DIR}/capture_loop.cpp
  ${TQ_FRAG_DIR}/encoder_control.cpp
  ${TQ_FRAG_DIR}/encoder_select.cpp
  ${TQ_FRAG_DIR}/display_lists.cpp
  ${TQ_FRAG_DIR}/mouse_keys_rules.cpp
  ${TQ_FRAG_DIR}/async_encoder.cpp
  ${TQ_FRAG_DIR}/rotation.cpp
  ${TQ_FRAG_DIR}/scheduling.cpp)
target_link_libraries(${TQ_LIB} PUBLIC tq-proto)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
target_link_libraries(${TQ_LIB} PUBLIC ZLIB::ZLIB)

tq_tests(tq-platform-capture-tests LABEL tq-platform
  SOURCES
    ${TQ_FRAG_DIR}/tests/monitors_test.cpp
    ${TQ_FRAG_DIR}/tests/convert_test.cpp
    ${TQ_FRAG_DIR}/tests/sps_vui_test.cpp
    ${TQ_FRAG_DIR}/tests/encoder_rules_test.cpp
    ${TQ_FRAG_DIR}/tests/pacing_test.cpp
    ${TQ_FRAG_DIR}/tests/pointer_image_test.cpp
    ${TQ_FRAG_DIR}/tests/capture_test.cpp
    ${TQ_FRAG_DIR}/tests/display_lists_test.cpp
    ${TQ_FRAG_DIR}/tests/mouse_keys_test.cpp
    ${TQ_FRAG_DIR}/tests/async_encoder_test.cpp
    ${TQ_FRAG_DIR}/tests/rotation_test.cpp
  DEPS ${TQ_LIB} tq-test-support PNG::PNG)
