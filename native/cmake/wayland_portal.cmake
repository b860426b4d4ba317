# Screens through the desktop's screenshot portal (Wayland sessions): D-Bus
# through GIO, the portal's PNG read with libpng. No GTK: the library runs on
# worker threads with a main context of its own.
# GLOBAL: the tests talk to their stand-in portal through GIO too.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)

add_library(lumivora_wayland_portal STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/shell/wayland/portal_screenshot.cpp)
target_include_directories(lumivora_wayland_portal PUBLIC src)
target_link_libraries(lumivora_wayland_portal
  PUBLIC lumivora_shell_base
  PRIVATE PkgConfig::GIO PNG::PNG)
