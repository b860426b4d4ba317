# Desktop capture on X11: monitors from XRandR, pixels through MIT-SHM, the
# frozen copy painted with cairo.
pkg_check_modules(X11CAPTURE REQUIRED IMPORTED_TARGET x11 xrandr xext cairo-xlib)

# The X11 files that use GTK (key grabs, the running instance, the display
# backend) are part of lumivora_shell_gtk instead.
add_library(lumivora_x11_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/shell/x11/x11_error_trap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/shell/x11/x11_pixels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/shell/x11/x11_screens.cpp)
target_include_directories(lumivora_x11_capture PUBLIC src)
target_link_libraries(lumivora_x11_capture
  PUBLIC lumivora_shell_base PkgConfig::X11CAPTURE)

