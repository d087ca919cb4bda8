# H.264 encoding: the encoder and access-unit rules, the SPS rewrite, encoder selection and
# control, and the asynchronous-transform rules. x264 lives in x264/.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/sps_vui.cpp
  ${TQ_FRAG_DIR}/encoder_rules.cpp
  ${TQ_FRAG_DIR}/encoder_control.cpp
  ${TQ_FRAG_DIR}/encoder_select.cpp
  ${TQ_FRAG_DIR}/async_encoder.cpp
  ${TQ_FRAG_DIR}/codec_settings.cpp)

tq_tests(tq-platform-encode-tests LABEL tq-platform
  SOURCES
    ${TQ_FRAG_DIR}/tests/sps_vui_test.cpp
    ${TQ_FRAG_DIR}/tests/encoder_rules_test.cpp
    ${TQ_FRAG_DIR}/tests/async_encoder_test.cpp
    ${TQ_FRAG_DIR}/tests/codec_settings_test.cpp
  DEPS ${TQ_LIB} tq-test-support)
