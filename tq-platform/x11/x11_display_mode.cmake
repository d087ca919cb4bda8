# Display modes through RandR, with the put-back file.
pkg_check_modules(TQ_XCB_DISPLAY_MODE REQUIRED IMPORTED_TARGET xcb xcb-randr)
target_sources(${TQ_LIB} PRIVATE ${TQ_FRAG_DIR}/x11_display_mode.cpp)
target_link_libraries(${TQ_LIB} PUBLIC PkgConfig::TQ_XCB_DISPLAY_MODE)
