# The X11 backend over xcb (never Xlib).
pkg_check_modules(TQ_XCB REQUIRED IMPORTED_TARGET
  xcb xcb-randr xcb-shm xcb-damage xcb-xfixes xcb-composite xcb-res xcb-xkb)
target_sources(${TQ_LIB} PRIVATE
  ${TQ_FRAG_DIR}/connection.cpp
  ${TQ_FRAG_DIR}/x11_monitors.cpp
  ${TQ_FRAG_DIR}/x11_capture.cpp
  ${TQ_FRAG_DIR}/x11_windows.cpp
  ${TQ_FRAG_DIR}/x11_environment.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::TQ_XCB)
