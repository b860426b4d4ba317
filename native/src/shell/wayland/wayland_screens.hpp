#pragma once
// The desktop's screens and pixels in a Wayland session, through a connection
// of our own to the compositor (GTK's connection belongs to its main loop;
// captures run on worker threads).

#include "../screens.hpp"
#include "outputs.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace shell::wayland {

class Session;

// The outputs the compositor announces, and the pixels of each through the
// wlroots screencopy protocol where the compositor offers it.
class WaylandScreens final : public ScreenSource {
public:
    // Connects to the compositor of this session. Fails when there is none.
    static Result<std::unique_ptr<WaylandScreens>> connect();
    ~WaylandScreens() override;

    // Whether the compositor offers screencopy (wlroots compositors: sway,
    // Hyprland, river…). Without it, capture() fails and the shell reads
    // pixels through the screenshot portal instead.
    bool can_copy_screens() const;

    Result<std::vector<Output>> list_outputs();

    Result<std::vector<ScreenInfo>> list_screens() override;
    Result<RgbaBuffer> capture(const ScreenInfo& screen) override;

private:
    explicit WaylandScreens(std::unique_ptr<Session> session);
    std::unique_ptr<Session> m_session;
};

namespace screencopy_detail {

// A shared-memory frame as the compositor describes it before the copy.
struct Frame {
    std::uint32_t format = 0; // a wl_shm format
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool y_inverted = false;
};

// The bytes the frame takes in shared memory. Fails for a format we do not
// read, rows too short for their pixels, or a size wl_shm cannot address.
Result<std::size_t> buffer_size(const Frame& frame);

// The frame's pixels, read from `memory`, as opaque RGBA top row first.
Result<RgbaBuffer> to_rgba(std::span<const std::uint8_t> memory, const Frame& frame);

} // namespace screencopy_detail

} // namespace shell::wayland
