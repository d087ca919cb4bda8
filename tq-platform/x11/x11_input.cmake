# The XTest input sink and the X11 key mapping.
pkg_check_modules(TQ_XCB_INPUT REQUIRED IMPORTED_TARGET xcb xcb-xtest)
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/x11_keymap.cpp
  ${TQ_FRAG_DIR}/x11_input.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::TQ_XCB_INPUT)
