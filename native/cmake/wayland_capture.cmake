# The desktop in a Wayland session: outputs and, on wlroots compositors,
# their pixels through the screencopy protocol; the overlay on the overlay
# layer (gtk-layer-shell).
pkg_check_modules(WAYLANDCAPTURE REQUIRED IMPORTED_TARGET GLOBAL wayland-client)

# Outputs' names and places in the layout come from xdg-output, whose
# description Debian's wayland-protocols ships; wayland-scanner makes the
# client code from it.
enable_language(C)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_PROTOCOLS_DIR OR NOT WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-protocols and wayland-scanner are needed (scripts/install-deps.sh)")
endif()
set(XDG_OUTPUT_XML ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
add_custom_command(
  OUTPUT ${GEN_DIR}/xdg-output-client.h ${GEN_DIR}/xdg-output-protocol.c
  COMMAND ${WAYLAND_SCANNER} client-header ${XDG_OUTPUT_XML} ${GEN_DIR}/xdg-output-client.h
  COMMAND ${WAYLAND_SCANNER} private-code ${XDG_OUTPUT_XML} ${GEN_DIR}/xdg-output-protocol.c
  DEPENDS ${XDG_OUTPUT_XML}
  COMMENT "Generating the xdg-output client code")

add_library(lumivora_wayland_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/shell/wayland/wayland_screens.cpp
  ${GEN_DIR}/xdg-output-protocol.c
  ${GEN_DIR}/xdg-output-client.h)
target_include_directories(lumivora_wayland_capture PUBLIC src PRIVATE ${GEN_DIR})
# One C++ file: nothing to batch, and GCC takes a batched file's anonymous
# types for a header's (-Wsubobject-linkage).
set_target_properties(lumivora_wayland_capture PROPERTIES UNITY_BUILD OFF)
target_link_libraries(lumivora_wayland_capture PUBLIC lumivora_shell_base PkgConfig::WAYLANDCAPTURE)

pkg_check_modules(LAYERSHELL REQUIRED IMPORTED_TARGET gtk-layer-shell-0)
target_link_libraries(lumivora_shell_gtk PRIVATE lumivora_wayland_capture lumivora_wayland_portal PkgConfig::LAYERSHELL)
