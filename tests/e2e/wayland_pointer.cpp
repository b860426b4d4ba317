// A pointer for a headless compositor, which has no input devices of its
// own: this client creates a virtual pointer (wlroots' virtual-pointer
// protocol) or, on KWin, uses its fake input (which KWin lets a test session
// use with KWIN_WAYLAND_NO_PERMISSION_CHECKS), and moves and clicks it as
// told on standard input, one command a line, answering "ok" once the
// compositor has taken it:
//   move X Y W H   absolute position X, Y in a layout W × H wide and high
//   press          left button down
//   release        left button up
// It exits at the end of its input.

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The protocol's two interfaces as it defines them (Debian ships no
// description of it to generate code from); only what this tool sends.
extern const wl_interface pointer_interface;

const wl_interface* create_types[] = {&wl_seat_interface, &pointer_interface};
const wl_interface* plain_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

const wl_message manager_requests[] = {
    {"create_virtual_pointer", "?on", create_types},
    {"destroy", "", plain_types},
};
const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};

const wl_message pointer_requests[] = {
    {"motion", "uff", plain_types},   {"motion_absolute", "uuuuu", plain_types},
    {"button", "uuu", plain_types},   {"axis", "uuf", plain_types},
    {"frame", "", plain_types},       {"axis_source", "u", plain_types},
    {"axis_stop", "uu", plain_types}, {"axis_discrete", "uufi", plain_types},
    {"destroy", "", plain_types},
};
const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};

// KWin's fake input, as plasma-wayland-protocols describes it (version 4):
// absolute positions are in the layout's logical pixels.
const wl_message fake_input_requests[] = {
    {"authenticate", "ss", plain_types},  {"pointer_motion", "ff", plain_types},
    {"button", "uu", plain_types},        {"axis", "uf", plain_types},
    {"touch_down", "2uff", plain_types},  {"touch_motion", "2uff", plain_types},
    {"touch_up", "2u", plain_types},      {"touch_cancel", "2", plain_types},
    {"touch_frame", "2", plain_types},    {"pointer_motion_absolute", "3ff", plain_types},
    {"keyboard_key", "4uu", plain_types},
};
const wl_interface fake_input_interface = {"org_kde_kwin_fake_input", 4, 11, fake_input_requests, 0, nullptr};
enum : std::uint32_t { fake_authenticate = 0, fake_button = 2, fake_motion_absolute = 9 };

enum : std::uint32_t { motion_absolute = 1, button = 2, frame = 4, pointer_destroy = 8 };
constexpr std::uint32_t manager_destroy = 1;
constexpr std::uint32_t left_button = 0x110; // BTN_LEFT

struct Globals {
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* fake_input = nullptr;
};

const wl_registry_listener registry_listener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* globals = static_cast<Globals*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
            globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, manager_interface.name) == 0)
            globals->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
        else if (std::strcmp(interface, fake_input_interface.name) == 0)
            globals->fake_input = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &fake_input_interface, 4));
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

// The same commands through KWin's fake input; the layout size of "move" is
// not needed there.
int run_fake_input(wl_display* display, wl_proxy* input)
{
    wl_proxy_marshal(input, fake_authenticate, "lumivora tests", "moves the pointer of a test session");
    wl_display_roundtrip(display);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "move") {
            double x = 0, y = 0;
            words >> x >> y;
            wl_proxy_marshal(input, fake_motion_absolute, wl_fixed_from_double(x), wl_fixed_from_double(y));
        } else if (command == "press" || command == "release") {
            wl_proxy_marshal(input, fake_button, left_button, command == "press" ? 1u : 0u);
        } else {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        if (wl_display_roundtrip(display) < 0) {
            std::fprintf(stderr, "the compositor went away\n");
            return 1;
        }
        std::cout << "ok" << std::endl;
    }
    wl_proxy_destroy(input);
    wl_display_disconnect(display);
    return 0;
}

} // namespace

int main()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &globals);
    wl_display_roundtrip(display);
    if (!globals.manager && globals.fake_input)
        return run_fake_input(display, globals.fake_input);
    if (!globals.manager) {
        std::fprintf(stderr, "the compositor offers no virtual pointer\n");
        return 1;
    }
    auto* pointer = wl_proxy_marshal_constructor(globals.manager, 0, &pointer_interface,
                                                 reinterpret_cast<wl_proxy*>(globals.seat), nullptr);
    wl_display_roundtrip(display);
    std::cout << "ready" << std::endl;

    std::uint32_t time = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        time += 10;
        if (command == "move") {
            std::uint32_t x = 0, y = 0, width = 1, height = 1;
            words >> x >> y >> width >> height;
            wl_proxy_marshal(pointer, motion_absolute, time, x, y, width, height);
        } else if (command == "press" || command == "release") {
            wl_proxy_marshal(pointer, button, time, left_button, command == "press" ? 1u : 0u);
        } else {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        wl_proxy_marshal(pointer, frame);
        if (wl_display_roundtrip(display) < 0) {
            std::fprintf(stderr, "the compositor went away\n");
            return 1;
        }
        std::cout << "ok" << std::endl;
    }
    wl_proxy_marshal(pointer, pointer_destroy);
    wl_proxy_destroy(pointer);
    wl_proxy_marshal(globals.manager, manager_destroy);
    wl_proxy_destroy(globals.manager);
    if (globals.seat)
        wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
