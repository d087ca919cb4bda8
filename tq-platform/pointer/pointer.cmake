# Pointer images and cursor names for the viewer, and the Mouse Keys rules.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/pointer_image.cpp
  ${TQ_FRAG_DIR}/mouse_keys_rules.cpp)
target_link_libraries(${TQ_LIB} PUBLIC ZLIB::ZLIB)

tq_tests(tq-platform-pointer-tests LABEL tq-platform
  SOURCES
    ${TQ_FRAG_DIR}/tests/pointer_image_test.cpp
    ${TQ_FRAG_DIR}/tests/mouse_keys_test.cpp
  DEPS ${TQ_LIB} tq-test-support PNG::PNG)
