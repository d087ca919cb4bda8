# Display-mode adaptation and put-back: the rules and state over the OS seam, with the in-memory
# backend for tests. The RandR backend lives in x11/x11_display_mode.cmake.
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/display_mode.cpp
  ${TQ_FRAG_DIR}/display_mode_restore.cpp
  ${TQ_FRAG_DIR}/display_mode_put_back_file.cpp)

tq_tests(tq-platform-display-mode-tests LABEL tq-platform
  SOURCES
    ${TQ_FRAG_DIR}/tests/display_mode_choice_test.cpp
    ${TQ_FRAG_DIR}/tests/display_mode_test.cpp
    ${TQ_FRAG_DIR}/tests/display_mode_put_back_file_test.cpp
  DEPS ${TQ_LIB})
