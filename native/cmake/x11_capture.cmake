# Desktop capture on X11: monitors from XRandR, pixels through MIT-SHM, the
# frozen copy painted with cairo.
pkg_check_modules(X11CAPTURE REQUIRED IMPORTED_TARGET x11 xrandr xext cairo-xlib)

file(GLOB LUMIVORA_X11_CAPTURE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../src/shell/x11/*.cpp)
add_library(lumivora_x11_capture STATIC ${LUMIVORA_X11_CAPTURE_SOURCES})
target_include_directories(lumivora_x11_capture PUBLIC src)
target_link_libraries(lumivora_x11_capture
  PUBLIC lumivora_shell_base PkgConfig::X11CAPTURE)

