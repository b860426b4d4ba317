#pragma once
// The desktop's screens and pixels in a Wayland session, through a connection
// of our own to the compositor (GTK's connection belongs to its main loop;
// captures run on worker threads).

#include "../screens.hpp"
#include "outputs.hpp"

#include <memory>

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

} // namespace shell::wayland
