#pragma once
// Capture and Edit: what the overlay does once the user has dragged a
// selection. Tools draw over the frozen pixels; Enter saves and shares the
// result exactly as a plain capture is saved and shared, Ctrl+C copies the
// picture, Esc leaves nothing.

#include "core/annotations.hpp"
#include "core/frame_store.hpp"
#include "shell/app.hpp"
#include "shell/cairo_holders.hpp"
#include "shell/editor.hpp"
#include "shell/events.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace lumivora::ui {

class EditSession final : public shell::Editor {
public:
    // The application is held weakly: the session lives in a window of it.
    EditSession(const shell::AppHandle& app, std::shared_ptr<core::FrameStore> store);
    ~EditSession() override;

    void begin(const shell::DesktopRect& selection) override;
    void press(double x, double y) override;
    void move(double x, double y) override;
    void release(double x, double y) override;
    void key(const shell::EditKey& key) override;
    void toolbar_pressed(const std::string& id) override;
    shell::DesktopRect selection() const override { return m_selection; }
    std::vector<shell::ToolbarItem> toolbar() const override;
    void paint(cairo_t* cr) override;
    unsigned long version() const override { return m_version; }
    unsigned long toolbar_version() const override { return m_toolbar_version; }
    std::optional<shell::DesktopRect> take_damage() override;

    // What is drawn so far, committed shapes only.
    const std::vector<core::Shape>& shapes() const { return m_shapes; }
    // The drawing tool in use; none while Select/Move is (at first, and
    // whenever it is chosen again before anything is drawn).
    std::optional<core::Tool> tool() const { return m_tool; }
    // The picture as it would be saved now: the selection's pixels with the
    // shapes drawn in; none while the desktop's pixels are not there.
    std::optional<core::RgbaImage> picture();

private:
    enum class Drag { none, draw, move, resize };

    void changed(bool toolbar = false);
    // Only this part of the selection (its own pixels) shows something new.
    void changed_within(double left, double top, double right, double bottom);
    // Where a shape may draw, generously: strokes, heads, text.
    void damage_shape(const core::Shape& shape);
    void choose(core::Tool tool);
    // Back to moving and resizing the selection, while nothing is drawn.
    void choose_select();
    bool can_move() const;
    // Whether can_move() changed since it was last noted.
    bool movable_changed();
    void commit_text();
    void undo();
    void redo();
    // The selection's pixels and the shapes to draw on them, once done.
    struct Finished {
        core::RgbaImage picture;
        std::vector<core::Shape> shapes;
    };
    std::shared_ptr<Finished> take_picture();
    // Ends the session: the shapes are drawn into the picture and `work` is
    // given it on a task of its own (a 4K picture is not drawn on the UI
    // thread), and the overlay closes, `how` told to the session. `announce`
    // is printed first when there is a picture. False when there was none.
    using Work = std::function<void(const shell::AppHandle&, std::shared_ptr<const core::RgbaImage>)>;
    bool end_with(const std::string& announce, shell::OverlayEnd how, Work work);
    void finish();
    void copy();
    void copy_text();
    void cancel();
    bool load_region();
    void rebuild_base();
    // The overlay closes from a task: this session lives in its window and
    // must not be destroyed under its own call.
    void close_overlay(shell::OverlayEnd how);

    std::weak_ptr<shell::App> m_app;
    std::shared_ptr<core::FrameStore> m_store;
    shell::DesktopRect m_selection;
    bool m_begun = false;
    bool m_done = false;

    std::optional<core::StoredFrame> m_frame;
    core::RgbaImage m_region;   // the selection's own pixels
    shell::CairoSurface m_base; // m_region with the committed shapes drawn in

    std::optional<core::Tool> m_tool;
    core::Colour m_colour = core::palette[0];
    double m_width = core::stroke_widths[1];
    std::vector<core::Shape> m_shapes;
    std::vector<core::Shape> m_undone;
    std::optional<core::Shape> m_current; // being drawn, or text being typed
    bool m_typing = false;

    Drag m_drag = Drag::none;
    double m_grab_x = 0, m_grab_y = 0;
    shell::DesktopRect m_grabbed;
    int m_edges = 0; // which edges a resize moves: 1 left, 2 top, 4 right, 8 bottom

    // Since the last take_damage(): everything, or the bounds below.
    bool m_damage_all = true;
    bool m_damaged = false;
    double m_damage[4] = {0, 0, 0, 0};
    unsigned long m_version = 1;
    unsigned long m_toolbar_version = 1;
    bool m_could_move = true;
};

} // namespace lumivora::ui
