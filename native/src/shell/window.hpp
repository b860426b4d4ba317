#pragma once
// Windows are addressed by label. A Window object is a light reference: every
// operation looks the label up again, so a reference to a window that has been
// destroyed in the meantime fails cleanly instead of touching freed memory.

#include "image.hpp"
#include "result.hpp"
#include "editor.hpp"
#include "screens.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct PhysicalSize {
    int width = 0;
    int height = 0;
};

struct WindowSettings {
    std::string label;
    std::string page; // an application page, relative to the page root
    std::string title;
    double width = 800; // inner size in logical pixels
    double height = 600;
    std::optional<LogicalPosition> position;
    bool centered = false;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool focused = true;
    bool skip_taskbar = false;
    bool visible = true;
    // The window is made smaller where its monitor's work area (the screen
    // less the desktop's panels) is: width × height at most, never beyond
    // the work area. The page scrolls what does not fit.
    bool fit_work_area = false;
    // Position and size are physical desktop pixels; the shell converts them
    // to the window system's logical units (GDK_SCALE).
    bool physical_geometry = false;
    // A still of the desktop for the user to pick a region from: the shell
    // draws it, `veil` outside the selection the user drags and a dashed
    // `selection_border` around it, and hands the pointer and keys to the
    // page as DOM events; the page itself is not drawn. Lent, not given: the
    // shell copies what it needs while the window is being built.
    const RgbaBuffer* backdrop = nullptr;
    // Instead of `backdrop`: the screen source's frozen copy of the screen
    // (ScreenSource::freeze), shown without moving its pixels through this
    // process. Read only while the window is being built.
    bool backdrop_from_frozen_screen = false;
    struct Colour {
        std::uint8_t r = 0, g = 0, b = 0, a = 0;
    };
    Colour veil;
    Colour selection_border;
    // While shown, the window takes the keyboard and the pointer from every
    // other window (and is given the input focus), as a full-screen picker must.
    bool takes_input = false;
    // Rectangles a click on the backdrop may pick (in desktop coordinates,
    // topmost first): the one under the pointer is shown as the selection
    // would be while no button is held.
    std::vector<DesktopRect> pick_targets;
    // Capture and Edit: the selection, once made, goes to this editor
    // instead of the page (see editor.hpp).
    std::shared_ptr<Editor> editor;
};

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    // Asks for the window to be destroyed; its label stays registered until
    // the destruction has finished.
    virtual Status close() = 0;
    virtual Status focus() = 0;
    virtual Status minimize() = 0;
    virtual Status hide() = 0;
    virtual Status show() = 0;
    // Hides the window and returns once the display server has taken it
    // off the screen and the windows under it have had time to repaint, so
    // that a picture of the desktop taken next does not show it. It waits:
    // call it from a task, not on the UI thread.
    virtual Status withdraw() = 0;
    // Starts the window manager's move interaction; meant to be called while
    // the primary mouse button is held.
    virtual Status start_dragging() = 0;
    // Delivers an event to the window's page (its `event.listen` handlers),
    // with a JSON payload; fails when the window is gone. A page that has
    // not loaded yet misses it.
    virtual Status emit(const std::string& event, const std::string& payload_json) = 0;
    // Takes every key press for the window, ahead of the desktop's and other
    // programs' shortcuts (a shortcut being recorded may be one of theirs),
    // or, with false, gives them back. Fails where the display allows no
    // grab; a window that goes away gives its grab back.
    virtual Status grab_keyboard(bool grab) = 0;

    virtual Result<bool> is_visible() = 0;
    // Whether the primary button went down on the window's selection and has
    // not come up yet (a drag in progress); false for windows without one.
    virtual Result<bool> is_selecting() = 0;
    virtual Result<std::string> title() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<double> scale_factor() = 0;
};

} // namespace shell
