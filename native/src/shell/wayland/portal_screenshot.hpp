#pragma once
// The desktop's screenshot portal (org.freedesktop.portal.Screenshot) as a
// screen source: on GNOME and KDE Wayland sessions it is the only way for a
// client to read the pixels of other programs' windows.

#include "../image.hpp"
#include "../result.hpp"
#include "../screens.hpp"
#include "outputs.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::wayland {

// The outputs as the shell knows them, asked for each time.
using OutputLister = std::function<Result<std::vector<Output>>()>;

// Screens are the lister's outputs (through screen_of). Each capture without
// a freeze costs one portal request; freeze() makes one request and every
// capture until thaw() cuts its screen from that one picture, so all outputs
// show the same moment. Safe to use from any thread; the D-Bus traffic runs
// on a private main context, never on the caller's or GTK's.
//
// bus_address empty: the session bus. `asks_permission`: the desktop's
// portal asks the user before a program's first screenshot (GNOME), so the
// source looks up the stored answer, tells its question listener, and knows
// an unanswered question from a refusal.
std::unique_ptr<ScreenSource> make_portal_screen_source(OutputLister outputs, std::string bus_address = {},
                                                        bool asks_permission = false);

namespace portal_detail {

// Why a capture failed when the desktop asked the user for permission and
// stopped waiting before they answered: asking again is what helps.
inline constexpr const char* question_unanswered
    = "the desktop stopped waiting for an answer to its screenshot question";

// How long connecting to the bus and asking the portal may take.
inline constexpr std::chrono::milliseconds default_deadline {15000};
// How long the portal's answer is waited for once it took the request. The
// first request on GNOME asks the user for permission, and the portal gives
// up on that question itself after 25 s: its answer, not ours, ends the wait.
inline constexpr std::chrono::milliseconds answer_wait {60000};

// The same source with shorter waits, so that tests reach a time-out
// quickly. No answer wait: the deadline again.
std::unique_ptr<ScreenSource> make_portal_screen_source(OutputLister outputs, std::string bus_address,
                                                        std::chrono::milliseconds deadline,
                                                        std::chrono::milliseconds answer_wait = {},
                                                        bool asks_permission = false);

// The portal's PNG file (read from `path`, which messages name) as opaque
// 8-bit RGBA. A size beyond any real desktop is refused before its pixels
// are allocated.
Result<RgbaBuffer> decode_picture(std::string_view file, const std::string& path);

// The part of `picture` (the portal's shot of the bounding box of all
// `outputs` in logical coordinates) that shows `output`, at the output's
// physical size. Exact when the picture's factor equals the output's scale,
// resampled by nearest neighbour otherwise.
Result<RgbaBuffer> cut_output(const RgbaBuffer& picture, const std::vector<Output>& outputs, const Output& output);

} // namespace portal_detail

} // namespace shell::wayland
