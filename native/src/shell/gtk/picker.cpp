#include "picker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display_backend.hpp"

namespace shell::gtk {

namespace {

// The page's selection border: 2 px, dashed, each dash and gap 3 widths.
constexpr int border_width = 2;
constexpr int dash_length = 3 * border_width;
// The page refuses a selection smaller than this in either direction and
// stays open; the drawing does the same.
constexpr int smallest_selection = 10;

// The user's selection as the page sees it, in the window's (CSS) pixels:
// the undimmed rectangle is left, top, width × height; the page's border box
// is 4 px wider and higher, from the same corner.
struct Selection {
    int left = 0, top = 0, width = 0, height = 0;

    cairo_rectangle_int_t undimmed() const { return {left, top, width, height}; }
    cairo_rectangle_int_t border_box() const
    {
        return {left, top, width + 2 * border_width, height + 2 * border_width};
    }
    // Undimmed and under no border.
    cairo_rectangle_int_t clear() const
    {
        return {left + border_width, top + border_width, std::max(0, width - border_width),
                std::max(0, height - border_width)};
    }
    // The border's four strips: top and bottom across the whole box, left
    // and right between them. Each is dashed from its first pixel, so that
    // the top and left strips stay as they are while the far corner moves.
    cairo_rectangle_int_t top_strip() const { return {left, top, width + 2 * border_width, border_width}; }
    cairo_rectangle_int_t left_strip() const { return {left, top + border_width, border_width, height}; }
    cairo_rectangle_int_t right_strip() const
    {
        return {left + width + border_width, top + border_width, border_width, height};
    }
    cairo_rectangle_int_t bottom_strip() const
    {
        return {left, top + height + border_width, width + 2 * border_width, border_width};
    }
};

} // namespace

struct Picker {
    GtkWidget* window = nullptr;
    GtkWidget* layers = nullptr;
    GtkWidget* canvas = nullptr;
    WebKitWebView* view = nullptr;
    // Physical pixels, scaled to the window when drawn. An image surface, or
    // one held by the X server.
    CairoSurface still;
    int still_width = 0;
    int still_height = 0;
    // The still with the veil over it, made once after the first frame, so
    // that each later frame copies every pixel once instead of blending.
    CairoSurface dimmed;
    double veil[4] = {};
    double border[4] = {};
    bool first_frame_drawn = false;
    guint after_first_frame = 0;
    guint page_timer = 0;
    std::function<void()> start_page;

    bool selecting = false;
    bool shown = false;
    int start_x = 0, start_y = 0;
    Selection selection;

    // What a click may pick, in the window's pixels, topmost first, and the
    // one under the pointer (-1: none) while no button is held.
    std::vector<cairo_rectangle_int_t> targets;
    int hovered = -1;
    // Where the pointer was last seen, in the window's pixels.
    bool pointer_known = false;
    int pointer_x = 0, pointer_y = 0;

    // Capture and Edit: once the selection is made, the editor has the
    // pointer and the keys, and paints over the selection; its toolbar sits
    // beside it. Window pixels map to the desktop's as origin + x × scale.
    std::shared_ptr<Editor> editor;
    bool editing = false;
    unsigned long drawn_version = 0;
    unsigned long built_toolbar = 0;
    // The toolbar, drawn like everything else here: its buttons' places in
    // the window's pixels, and the box around them.
    std::vector<ToolbarItem> items;
    std::vector<cairo_rectangle_int_t> buttons;
    cairo_rectangle_int_t toolbar {};
    bool pressed_on_toolbar = false;
    // The toolbar button under the pointer (-1: none): its tooltip is drawn
    // in this box, below the toolbar or above it.
    int tip = -1;
    cairo_rectangle_int_t tip_box {};
    int origin_x = 0, origin_y = 0, scale = 1;
    // The edited selection in the window's pixels.
    cairo_rectangle_int_t edited {};

    // An overlay over several outputs is one picker per output. The lead
    // holds the page and the selection in its own coordinates; each
    // companion hands its gestures to the lead and draws the selection
    // moved by its offset (the companion's place less the lead's, in the
    // window's pixels).
    Picker* lead = nullptr;
    std::vector<Picker*> companions;
    int offset_x = 0, offset_y = 0;
    // Lead pixels per companion pixel: the companion's scale over the lead's.
    int ratio = 1;

    // DOM events for the page, kept until it has loaded.
    bool page_ready = false;
    std::vector<std::string> waiting;
    bool last_waiting_is_move = false;

    ~Picker()
    {
        if (lead)
            std::erase(lead->companions, this);
        for (Picker* companion : companions)
            companion->lead = nullptr;
        if (after_first_frame)
            g_source_remove(after_first_frame);
        if (page_timer)
            g_source_remove(page_timer);
    }
};

namespace {

constexpr const char* picker_key = "lumivora-picker";

void sync_editor(Picker* picker);
void paint_toolbar(Picker* picker, cairo_t* cr);
void paint_tip(Picker* picker, cairo_t* cr);

void paint_surface(Picker* picker, cairo_t* cr, cairo_surface_t* surface)
{
    cairo_save(cr);
    cairo_scale(cr, gtk_widget_get_allocated_width(picker->canvas) / double(picker->still_width),
                gtk_widget_get_allocated_height(picker->canvas) / double(picker->still_height));
    cairo_set_source_surface(cr, surface, 0, 0);
    // Pixel for pixel on screen: no smoothing of the captured desktop.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

void add_rectangle(cairo_t* cr, const cairo_rectangle_int_t& r)
{
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
}

// Dashes along a strip, from its first pixel.
void add_dashes(cairo_t* cr, const cairo_rectangle_int_t& strip, bool across)
{
    int length = across ? strip.width : strip.height;
    for (int at = 0; at < length; at += 2 * dash_length) {
        int dash = std::min(dash_length, length - at);
        if (across)
            cairo_rectangle(cr, strip.x + at, strip.y, dash, strip.height);
        else
            cairo_rectangle(cr, strip.x, strip.y + at, strip.width, dash);
    }
}

void paint_picker(Picker* picker, cairo_t* cr)
{
    int width = gtk_widget_get_allocated_width(picker->canvas);
    int height = gtk_widget_get_allocated_height(picker->canvas);

    // Outside the selection: the dimmed still. Every pixel is painted once,
    // so nothing flickers where the window is drawn straight onto the screen.
    cairo_save(cr);
    if (picker->shown) {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, width, height);
        add_rectangle(cr, picker->selection.undimmed());
        cairo_clip(cr);
    }
    if (picker->dimmed) {
        paint_surface(picker, cr, picker->dimmed.get());
    } else {
        paint_surface(picker, cr, picker->still.get());
        cairo_set_source_rgba(cr, picker->veil[0], picker->veil[1], picker->veil[2], picker->veil[3]);
        cairo_paint(cr);
    }
    cairo_restore(cr);

    if (picker->shown) {
        cairo_save(cr);
        add_rectangle(cr, picker->selection.undimmed());
        cairo_clip(cr);
        paint_surface(picker, cr, picker->still.get());
        cairo_restore(cr);

        cairo_save(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgba(cr, picker->border[0], picker->border[1], picker->border[2], picker->border[3]);
        add_dashes(cr, picker->selection.top_strip(), true);
        add_dashes(cr, picker->selection.bottom_strip(), true);
        add_dashes(cr, picker->selection.left_strip(), false);
        add_dashes(cr, picker->selection.right_strip(), false);
        cairo_fill(cr);
        cairo_restore(cr);
    }

    if (picker->editing && picker->editor) {
        const cairo_rectangle_int_t& r = picker->edited;
        cairo_save(cr);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_clip(cr);
        cairo_translate(cr, r.x, r.y);
        cairo_scale(cr, 1.0 / picker->scale, 1.0 / picker->scale);
        picker->editor->paint(cr);
        cairo_restore(cr);
        paint_toolbar(picker, cr);
        paint_tip(picker, cr);
    }

    // Straight onto the window, cairo may keep what it drew from an image
    // in a shadow copy until the surface is flushed, and the window's
    // surface outlives this frame: unflushed, the frame never shows.
    cairo_surface_flush(cairo_get_target(cr));
}

// Starting the page starts the web engine, which holds this thread for tens
// of milliseconds the first time: a user who presses at once sees the
// selection first. The page starts this long after the first frame, or
// right after the first selection is drawn, whichever comes first.
constexpr guint page_delay_ms = 150;

void schedule_page(Picker* picker, guint delay_ms)
{
    if (!picker->start_page)
        return;
    if (picker->page_timer)
        g_source_remove(picker->page_timer);
    auto start = [](gpointer data) -> gboolean {
        auto* p = static_cast<Picker*>(data);
        p->page_timer = 0;
        if (p->start_page)
            std::exchange(p->start_page, nullptr)();
        return G_SOURCE_REMOVE;
    };
    picker->page_timer = delay_ms ? g_timeout_add(delay_ms, start, picker) : g_idle_add(start, picker);
}

gboolean draw_picker(GtkWidget*, cairo_t* cr, gpointer data)
{
    auto* picker = static_cast<Picker*>(data);
    if (!picker->still)
        return TRUE;
    paint_picker(picker, cr);
    if (!picker->first_frame_drawn) {
        picker->first_frame_drawn = true;
        // Once this frame is on its way: the dimmed copy, then the page.
        picker->after_first_frame = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Picker*>(data);
                p->after_first_frame = 0;
                if (!p->dimmed && p->still) {
                    CairoSurface dimmed(cairo_surface_create_similar(p->still.get(), CAIRO_CONTENT_COLOR_ALPHA,
                                                                     p->still_width, p->still_height));
                    {
                        CairoContext cr(cairo_create(dimmed.get()));
                        cairo_set_source_surface(cr.get(), p->still.get(), 0, 0);
                        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
                        cairo_paint(cr.get());
                        cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
                        cairo_set_source_rgba(cr.get(), p->veil[0], p->veil[1], p->veil[2], p->veil[3]);
                        cairo_paint(cr.get());
                    }
                    cairo_surface_flush(dimmed.get());
                    p->dimmed = std::move(dimmed);
                }
                schedule_page(p, page_delay_ms);
                return G_SOURCE_REMOVE;
            },
            picker);
    }
    return TRUE;
}

// What a change of the selection repaints: both border boxes, less what
// shows the same before and after (the clear inside common to both, and the
// common part of the top and left strips while the first corner stays).
CairoRegion changed_area(bool was_shown, const Selection& before, bool shown, const Selection& after)
{
    CairoRegion held(cairo_region_create());
    cairo_region_t* area = held.get();
    if (was_shown) {
        cairo_rectangle_int_t box = before.border_box();
        cairo_region_union_rectangle(area, &box);
    }
    if (shown) {
        cairo_rectangle_int_t box = after.border_box();
        cairo_region_union_rectangle(area, &box);
    }
    if (was_shown && shown) {
        auto subtract_common = [area](cairo_rectangle_int_t a, cairo_rectangle_int_t b) {
            CairoRegion common(cairo_region_create_rectangle(&a));
            cairo_region_intersect_rectangle(common.get(), &b);
            cairo_region_subtract(area, common.get());
        };
        subtract_common(before.clear(), after.clear());
        if (before.left == after.left && before.top == after.top) {
            subtract_common(before.top_strip(), after.top_strip());
            subtract_common(before.left_strip(), after.left_strip());
        }
    }
    return held;
}

// Paints the area again.
void repaint(Picker* picker, cairo_region_t* area)
{
    GdkWindow* window = gtk_widget_get_window(picker->window);
    if (cairo_region_is_empty(area) || !window || !picker->still) {
    } else if (display_backend().draws_on_screen() && picker->first_frame_drawn && gdk_window_is_viewable(window)) {
        // Drawn at once, straight onto the window: waiting for the next
        // frame of the frame clock would add up to a frame's time to every
        // move of the pointer.
        GdkDrawingContext* context = gdk_window_begin_draw_frame(window, area);
        paint_picker(picker, gdk_drawing_context_get_cairo_context(context));
        gdk_window_end_draw_frame(window, context);
        gdk_display_flush(gdk_window_get_display(window));
    } else {
        gtk_widget_queue_draw_region(picker->canvas, area);
    }
}

void update_one(Picker* picker, bool shown, const Selection& selection)
{
    CairoRegion area = changed_area(picker->shown, picker->selection, shown, selection);
    picker->shown = shown;
    picker->selection = selection;
    repaint(picker, area.get());
}

// The lead's selection, drawn by the lead and by each companion where it
// lies on that companion's output.
void update_selection(Picker* lead, bool shown, const Selection& selection)
{
    update_one(lead, shown, selection);
    for (Picker* companion : lead->companions) {
        const int r = companion->ratio;
        Selection moved {(selection.left - companion->offset_x) / r, (selection.top - companion->offset_y) / r,
                         selection.width / r, selection.height / r};
        update_one(companion, shown, moved);
    }
}

void send_to_page(Picker* picker, std::string script, bool move)
{
    if (picker->page_ready) {
        webkit_web_view_evaluate_javascript(picker->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        return;
    }
    // Only the last of a run of moves matters to the page.
    if (move && picker->last_waiting_is_move)
        picker->waiting.back() = std::move(script);
    else
        picker->waiting.push_back(std::move(script));
    picker->last_waiting_is_move = move;
}

void send_mouse(Picker* picker, const char* type, int x, int y, bool held)
{
    std::string script
        = std::string("document.dispatchEvent(new MouseEvent('") + type
          + "', {bubbles: true, cancelable: true, view: window, button: 0, buttons: " + (held ? "1" : "0")
          + ", clientX: " + std::to_string(x) + ", clientY: " + std::to_string(y) + "}));";
    send_to_page(picker, std::move(script), std::string_view(type) == "mousemove");
}

constexpr int button_height = 34, button_gap = 2, group_gap = 10, toolbar_pad = 4;

GObjectRef<PangoLayout> toolbar_layout(cairo_t* cr, const ToolbarItem& item)
{
    GObjectRef<PangoLayout> layout(pango_cairo_create_layout(cr));
    g_autoptr(PangoFontDescription) font = pango_font_description_from_string("Sans 10");
    pango_layout_set_font_description(layout.get(), font);
    // The label, then its key, smaller and dimmer: the toolbar shows each key.
    g_autofree gchar* label = g_markup_escape_text(item.label.c_str(), -1);
    g_autofree gchar* key = g_markup_escape_text(item.key.c_str(), -1);
    std::string markup = item.colour.empty()
                             ? std::string(label)
                             : "<span foreground=\"" + item.colour + "\" size=\"x-large\">" + label + "</span>";
    if (!item.key.empty())
        markup += " <span size=\"small\" alpha=\"65%\">" + std::string(key) + "</span>";
    pango_layout_set_markup(layout.get(), markup.c_str(), -1);
    return layout;
}

constexpr int tip_pad = 6, tip_gap = 4;

GObjectRef<PangoLayout> tip_layout(cairo_t* cr, const ToolbarItem& item)
{
    GObjectRef<PangoLayout> layout(pango_cairo_create_layout(cr));
    g_autoptr(PangoFontDescription) font = pango_font_description_from_string("Sans 10");
    pango_layout_set_font_description(layout.get(), font);
    pango_layout_set_text(layout.get(), item.tooltip.c_str(), -1);
    return layout;
}

// The tooltip's box: under the toolbar where there is room, else above it,
// starting where its button starts and kept on the window.
void place_tip(Picker* picker)
{
    picker->tip_box = {};
    if (picker->tip < 0 || static_cast<std::size_t>(picker->tip) >= picker->buttons.size())
        return;
    const ToolbarItem& item = picker->items[static_cast<std::size_t>(picker->tip)];
    if (item.tooltip.empty())
        return;
    int width = 0, height = 0;
    {
        CairoSurface scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        CairoContext cr(cairo_create(scratch.get()));
        pango_layout_get_pixel_size(tip_layout(cr.get(), item).get(), &width, &height);
    }
    width += 2 * tip_pad;
    height += 2 * tip_pad;
    const int window_width = gtk_widget_get_allocated_width(picker->canvas);
    const int window_height = gtk_widget_get_allocated_height(picker->canvas);
    const cairo_rectangle_int_t& bar = picker->toolbar;
    const cairo_rectangle_int_t& button = picker->buttons[static_cast<std::size_t>(picker->tip)];
    int top = bar.y + bar.height + tip_gap;
    if (top + height > window_height)
        top = std::max(0, bar.y - tip_gap - height);
    int left = std::clamp(button.x, 0, std::max(0, window_width - width));
    picker->tip_box = {left, top, width, height};
}

// Shows the tooltip of the button at `index` (-1: none), repainting where
// the old one was and where the new one is.
void show_tip(Picker* picker, int index)
{
    if (index == picker->tip)
        return;
    CairoRegion held(cairo_region_create_rectangle(&picker->tip_box));
    cairo_region_t* area = held.get();
    auto add_button = [&] {
        if (picker->tip >= 0 && static_cast<std::size_t>(picker->tip) < picker->buttons.size())
            cairo_region_union_rectangle(area, &picker->buttons[static_cast<std::size_t>(picker->tip)]);
    };
    add_button();
    picker->tip = index;
    place_tip(picker);
    add_button();
    cairo_region_union_rectangle(area, &picker->tip_box);
    repaint(picker, area);
}

void paint_tip(Picker* picker, cairo_t* cr)
{
    const cairo_rectangle_int_t& box = picker->tip_box;
    if (picker->tip < 0 || box.width == 0 || static_cast<std::size_t>(picker->tip) >= picker->items.size())
        return;
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 0.82, 0.84, 0.88);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.07, 0.09, 0.15);
    cairo_rectangle(cr, box.x + 1, box.y + 1, box.width - 2, box.height - 2);
    cairo_fill(cr);
    GObjectRef<PangoLayout> layout = tip_layout(cr, picker->items[static_cast<std::size_t>(picker->tip)]);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, box.x + tip_pad, box.y + tip_pad);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

// Lays the buttons out in rows beside the selection (as many rows as the
// window's width needs): below it, else above it, else inside its top.
void layout_toolbar(Picker* picker)
{
    picker->buttons.clear();
    const int window_width = gtk_widget_get_allocated_width(picker->canvas);
    const int window_height = gtk_widget_get_allocated_height(picker->canvas);
    CairoSurface scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    CairoContext scratch_cr(cairo_create(scratch.get()));
    int x = toolbar_pad, y = toolbar_pad, width = 0;
    for (std::size_t i = 0; i < picker->items.size(); ++i) {
        int text_width = 0, text_height = 0;
        pango_layout_get_pixel_size(toolbar_layout(scratch_cr.get(), picker->items[i]).get(), &text_width,
                                    &text_height);
        const int button_width = std::max(button_height, text_width + 14);
        if (i > 0)
            x += picker->items[i].starts_group ? group_gap : button_gap;
        if (i > 0 && x + button_width + toolbar_pad > window_width) {
            x = toolbar_pad;
            y += button_height + button_gap;
        }
        picker->buttons.push_back({x, y, button_width, button_height});
        x += button_width;
        width = std::max(width, x + toolbar_pad);
    }
    const int height = y + button_height + toolbar_pad;
    const cairo_rectangle_int_t& r = picker->edited;
    int top = r.y + r.height + border_width + 6;
    if (top + height > window_height)
        top = r.y - border_width - 6 - height;
    if (top < 0)
        top = r.y + 6;
    int left = std::clamp(r.x, 0, std::max(0, window_width - width));
    picker->toolbar = {left, top, width, height};
    for (auto& button : picker->buttons) {
        button.x += left;
        button.y += top;
    }
    place_tip(picker);
}

void paint_toolbar(Picker* picker, cairo_t* cr)
{
    if (picker->items.empty() || picker->buttons.size() != picker->items.size())
        return;
    const cairo_rectangle_int_t& bar = picker->toolbar;
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0.07, 0.09, 0.15, 0.94);
    cairo_rectangle(cr, bar.x, bar.y, bar.width, bar.height);
    cairo_fill(cr);
    for (std::size_t i = 0; i < picker->items.size(); ++i) {
        const ToolbarItem& item = picker->items[i];
        const cairo_rectangle_int_t& b = picker->buttons[i];
        if (item.active) {
            cairo_set_source_rgb(cr, 0.43, 0.16, 0.85);
            cairo_rectangle(cr, b.x, b.y, b.width, b.height);
            cairo_fill(cr);
        } else if (static_cast<int>(i) == picker->tip && item.enabled) {
            // The button under the pointer.
            cairo_set_source_rgb(cr, 0.2, 0.23, 0.32);
            cairo_rectangle(cr, b.x, b.y, b.width, b.height);
            cairo_fill(cr);
        }
        GObjectRef<PangoLayout> layout = toolbar_layout(cr, item);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout.get(), &width, &height);
        cairo_set_source_rgba(cr, 1, 1, 1, item.enabled ? 1.0 : 0.4);
        cairo_move_to(cr, b.x + (b.width - width) / 2, b.y + (b.height - height) / 2);
        pango_cairo_show_layout(cr, layout.get());
    }
    cairo_restore(cr);
}

// The index of the toolbar button under a point of the window; -1 for none.
int toolbar_index_at(const Picker* picker, int x, int y)
{
    for (std::size_t i = 0; i < picker->buttons.size() && i < picker->items.size(); ++i) {
        const auto& b = picker->buttons[i];
        if (x >= b.x && y >= b.y && x < b.x + b.width && y < b.y + b.height)
            return static_cast<int>(i);
    }
    return -1;
}

// The toolbar item under a point of the window, if any.
const ToolbarItem* toolbar_item_at(const Picker* picker, int x, int y)
{
    int index = toolbar_index_at(picker, x, y);
    return index < 0 ? nullptr : &picker->items[static_cast<std::size_t>(index)];
}

bool on_toolbar(const Picker* picker, int x, int y)
{
    const auto& t = picker->toolbar;
    return !picker->items.empty() && x >= t.x && y >= t.y && x < t.x + t.width && y < t.y + t.height;
}

// Shows what the editor has changed: its selection, its drawing, its toolbar.
void sync_editor(Picker* picker)
{
    Editor& editor = *picker->editor;
    const bool new_toolbar = editor.toolbar_version() != picker->built_toolbar;
    if (new_toolbar) {
        picker->built_toolbar = editor.toolbar_version();
        picker->items = editor.toolbar();
    }
    if (editor.version() == picker->drawn_version && !new_toolbar)
        return;
    const bool drawing_changed = editor.version() != picker->drawn_version;
    picker->drawn_version = editor.version();
    DesktopRect rect = editor.selection();
    const int s = picker->scale;
    cairo_rectangle_int_t edited {(rect.x - picker->origin_x) / s, (rect.y - picker->origin_y) / s,
                                  static_cast<int>(rect.width) / s, static_cast<int>(rect.height) / s};
    bool moved = edited.x != picker->edited.x || edited.y != picker->edited.y || edited.width != picker->edited.width
                 || edited.height != picker->edited.height;
    cairo_rectangle_int_t before = picker->edited;
    picker->edited = edited;
    std::optional<DesktopRect> damage = editor.take_damage();
    // The toolbar's place first: the drawing below shows it.
    const cairo_rectangle_int_t old_toolbar = picker->toolbar;
    const cairo_rectangle_int_t old_tip = picker->tip_box;
    if (moved || new_toolbar)
        layout_toolbar(picker);
    // The border around it, as the page's selection box is drawn.
    if (moved || !picker->shown)
        update_selection(picker, true,
                         Selection {edited.x - border_width, edited.y - border_width, edited.width + 2 * border_width,
                                    edited.height + 2 * border_width});
    CairoRegion held(cairo_region_create_rectangle(&edited));
    cairo_region_t* area = held.get();
    if (moved) {
        cairo_region_union_rectangle(area, &before);
    } else if (damage) {
        // Only what changed: a pen's step on a 4K selection repaints a few
        // dozen pixels, not the whole selection.
        cairo_rectangle_int_t changed {(damage->x - picker->origin_x) / s - 1, (damage->y - picker->origin_y) / s - 1,
                                       static_cast<int>(damage->width) / s + 2,
                                       static_cast<int>(damage->height) / s + 2};
        cairo_region_intersect_rectangle(area, &changed);
    } else if (new_toolbar && !drawing_changed) {
        cairo_region_intersect_rectangle(area, &old_toolbar);
    }
    if (moved || new_toolbar) {
        cairo_region_union_rectangle(area, &old_toolbar);
        cairo_region_union_rectangle(area, &picker->toolbar);
        cairo_region_union_rectangle(area, &old_tip);
        cairo_region_union_rectangle(area, &picker->tip_box);
    }
    repaint(picker, area);
}

// Shows the target under the pointer the way a selection of exactly its
// rectangle is shown: undimmed, inside the dashed border.
void hover(Picker* picker, int x, int y)
{
    int found = -1;
    for (std::size_t i = 0; i < picker->targets.size(); ++i) {
        const auto& t = picker->targets[i];
        if (x >= t.x && y >= t.y && x < t.x + t.width && y < t.y + t.height) {
            found = static_cast<int>(i);
            break;
        }
    }
    if (found == picker->hovered)
        return;
    picker->hovered = found;
    if (found < 0) {
        update_selection(picker, false, picker->selection);
        return;
    }
    const auto& t = picker->targets[static_cast<std::size_t>(found)];
    update_selection(
        picker, true,
        Selection {t.x - border_width, t.y - border_width, t.width + border_width, t.height + border_width});
}

Selection selection_to(const Picker* picker, int x, int y)
{
    return {std::min(picker->start_x, x), std::min(picker->start_y, y), std::abs(x - picker->start_x),
            std::abs(y - picker->start_y)};
}

gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data)
{
    auto* picker = static_cast<Picker*>(data);
    // A companion's gesture is the lead's, in the lead's coordinates. While
    // the button is held, the output where the drag began keeps the pointer
    // (its coordinates run past its edges), so a drag may cross outputs.
    int dx = 0, dy = 0, r = 1;
    if (picker->lead) {
        dx = picker->offset_x;
        dy = picker->offset_y;
        r = picker->ratio;
        picker = picker->lead;
    }
    auto lead_x = [&](double x) { return static_cast<int>(std::floor(x)) * r + dx; };
    auto lead_y = [&](double y) { return static_cast<int>(std::floor(y)) * r + dy; };
    if (picker->editing && picker->editor) {
        // In the desktop's pixels, at the precision the pointer gives.
        auto desktop_x = [&](double x) { return picker->origin_x + (x * r + dx) * picker->scale; };
        auto desktop_y = [&](double y) { return picker->origin_y + (y * r + dy) * picker->scale; };
        switch (event->type) {
        case GDK_BUTTON_PRESS:
            if (event->button.button != GDK_BUTTON_PRIMARY)
                break;
            if (on_toolbar(picker, lead_x(event->button.x), lead_y(event->button.y))) {
                if (auto* item = toolbar_item_at(picker, lead_x(event->button.x), lead_y(event->button.y));
                    item && item->enabled)
                    picker->editor->toolbar_pressed(item->id);
                picker->pressed_on_toolbar = true;
                break;
            }
            picker->editor->press(desktop_x(event->button.x), desktop_y(event->button.y));
            break;
        case GDK_MOTION_NOTIFY:
            // A tooltip for the button under the pointer, while no drag is
            // under way (a drawing stroke may pass over the toolbar).
            if (!(event->motion.state & GDK_BUTTON1_MASK) || picker->pressed_on_toolbar)
                show_tip(picker, toolbar_index_at(picker, lead_x(event->motion.x), lead_y(event->motion.y)));
            if (!picker->pressed_on_toolbar)
                picker->editor->move(desktop_x(event->motion.x), desktop_y(event->motion.y));
            break;
        case GDK_BUTTON_RELEASE:
            if (event->button.button != GDK_BUTTON_PRIMARY)
                break;
            if (std::exchange(picker->pressed_on_toolbar, false))
                break;
            picker->editor->release(desktop_x(event->button.x), desktop_y(event->button.y));
            break;
        default:
            return FALSE;
        }
        sync_editor(picker);
        return TRUE;
    }
    switch (event->type) {
    case GDK_BUTTON_PRESS: {
        // Only the primary button selects: the others would start
        // selections that nothing ends.
        if (event->button.button != GDK_BUTTON_PRIMARY)
            return TRUE;
        int x = lead_x(event->button.x);
        int y = lead_y(event->button.y);
        picker->selecting = true;
        picker->hovered = -1;
        picker->start_x = x;
        picker->start_y = y;
        update_selection(picker, true, Selection {x, y, 0, 0});
        send_mouse(picker, "mousedown", x, y, true);
        if (picker->first_frame_drawn && !picker->after_first_frame)
            schedule_page(picker, 0);
        return TRUE;
    }
    case GDK_MOTION_NOTIFY: {
        int x = lead_x(event->motion.x);
        int y = lead_y(event->motion.y);
        picker->pointer_known = true;
        picker->pointer_x = x;
        picker->pointer_y = y;
        if (!picker->selecting) {
            hover(picker, x, y);
            return TRUE;
        }
        update_selection(picker, true, selection_to(picker, x, y));
        send_mouse(picker, "mousemove", x, y, true);
        return TRUE;
    }
    case GDK_BUTTON_RELEASE: {
        if (event->button.button != GDK_BUTTON_PRIMARY || !picker->selecting)
            return TRUE;
        int x = lead_x(event->button.x);
        int y = lead_y(event->button.y);
        picker->selecting = false;
        Selection selection = selection_to(picker, x, y);
        bool kept = selection.width >= smallest_selection && selection.height >= smallest_selection;
        update_selection(picker, kept, selection);
        if (picker->editor) {
            // Capture and Edit: the selection stays, and the editor takes
            // over. The rectangle is the one the page would save.
            if (kept) {
                const int s = picker->scale;
                DesktopRect chosen {picker->origin_x + (selection.left + border_width) * s,
                                    picker->origin_y + (selection.top + border_width) * s,
                                    static_cast<std::uint32_t>((selection.width - 2 * border_width) * s),
                                    static_cast<std::uint32_t>((selection.height - 2 * border_width) * s)};
                picker->editing = true;
                picker->editor->begin(chosen);
                sync_editor(picker);
            }
            return TRUE;
        }
        send_mouse(picker, "mouseup", x, y, false);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

std::string key_name(const GdkEventKey& key)
{
    switch (key.keyval) {
    case GDK_KEY_Escape:
        return "Escape";
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        return "Enter";
    default:
        break;
    }
    if (gunichar c = gdk_keyval_to_unicode(key.keyval)) {
        char text[8] = {};
        g_unichar_to_utf8(c, text);
        return text;
    }
    const char* name = gdk_keyval_name(key.keyval);
    return name ? name : "Unidentified";
}

gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer data)
{
    auto* picker = static_cast<Picker*>(data);
    // The keyboard may go to any output's surface; the page is the lead's.
    if (picker->lead)
        picker = picker->lead;
    const char* type = key->type == GDK_KEY_PRESS ? "keydown" : "keyup";
    if (picker->editor) {
        if (picker->editing) {
            if (key->type == GDK_KEY_PRESS) {
                picker->editor->key({key_name(*key), (key->state & GDK_CONTROL_MASK) != 0,
                                     (key->state & GDK_SHIFT_MASK) != 0, (key->state & GDK_MOD1_MASK) != 0});
                sync_editor(picker);
            }
            return TRUE;
        }
        // Before the selection only Esc means something: the page closes.
        if (key->keyval != GDK_KEY_Escape)
            return TRUE;
    }
    // Enter without a selection takes the monitor under the pointer: the
    // page learns where the pointer is first (moves reach it only while a
    // button is held).
    bool enter = key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter;
    if (enter && key->type == GDK_KEY_PRESS && !picker->selecting) {
        if (!picker->pointer_known) {
            GdkWindow* window = gtk_widget_get_window(picker->window);
            GdkSeat* seat = window ? gdk_display_get_default_seat(gdk_window_get_display(window)) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer) {
                double x = 0, y = 0;
                gdk_window_get_device_position_double(window, pointer, &x, &y, nullptr);
                picker->pointer_known = true;
                picker->pointer_x = static_cast<int>(std::floor(x));
                picker->pointer_y = static_cast<int>(std::floor(y));
            }
        }
        if (picker->pointer_known)
            send_mouse(picker, "mousemove", picker->pointer_x, picker->pointer_y, false);
    }
    std::string script = std::string("document.dispatchEvent(new KeyboardEvent('") + type
                         + "', {bubbles: true, cancelable: true, key: " + nlohmann::json(key_name(*key)).dump()
                         + ", ctrlKey: " + ((key->state & GDK_CONTROL_MASK) ? "true" : "false")
                         + ", shiftKey: " + ((key->state & GDK_SHIFT_MASK) ? "true" : "false")
                         + ", altKey: " + ((key->state & GDK_MOD1_MASK) ? "true" : "false") + "}));";
    send_to_page(picker, std::move(script), false);
    return TRUE;
}

} // namespace

GtkWidget* attach_picker(GtkWidget* window, const WindowSettings& settings, std::function<void()> start_page)
{
    auto* picker = new Picker();
    g_object_set_data_full(G_OBJECT(window), picker_key, picker, [](gpointer p) { delete static_cast<Picker*>(p); });
    picker->window = window;
    picker->start_page = std::move(start_page);
    picker->veil[0] = settings.veil.r / 255.0;
    picker->veil[1] = settings.veil.g / 255.0;
    picker->veil[2] = settings.veil.b / 255.0;
    picker->veil[3] = settings.veil.a / 255.0;
    picker->border[0] = settings.selection_border.r / 255.0;
    picker->border[1] = settings.selection_border.g / 255.0;
    picker->border[2] = settings.selection_border.b / 255.0;
    picker->border[3] = settings.selection_border.a / 255.0;
    // From the desktop's physical pixels to the window's.
    const int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    const int origin_x = settings.position ? static_cast<int>(settings.position->x) : 0;
    const int origin_y = settings.position ? static_cast<int>(settings.position->y) : 0;
    picker->scale = scale;
    picker->origin_x = origin_x;
    picker->origin_y = origin_y;
    picker->editor = settings.editor;
    // Editing picks no window with a click.
    if (!settings.pick_targets.empty() && !settings.editor) {
        for (const DesktopRect& target : settings.pick_targets)
            picker->targets.push_back({(target.x - origin_x) / scale, (target.y - origin_y) / scale,
                                       static_cast<int>(target.width) / scale,
                                       static_cast<int>(target.height) / scale});
    }

    picker->layers = gtk_overlay_new();
    GtkWidget* layers = picker->layers;
    picker->canvas = gtk_drawing_area_new();
    gtk_widget_set_can_focus(picker->canvas, TRUE);
    gtk_widget_add_events(picker->canvas, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(picker->canvas, "draw", G_CALLBACK(draw_picker), picker);
    g_signal_connect(picker->canvas, "event", G_CALLBACK(on_pointer), picker);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), picker);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), picker);
    gtk_container_add(GTK_CONTAINER(layers), picker->canvas);
    gtk_widget_show(picker->canvas);
    gtk_widget_show(layers);

    // On X11 every frame is drawn straight onto the screen: composing a
    // desktop-sized window offscreen first takes as long again, and each
    // pixel is painted once (see draw_picker). Nothing is painted before the
    // first frame either: the screen keeps showing the desktop, which the
    // still equals, instead of flashing the window's background colour.
    // A Wayland surface shows only the buffers it commits, so it stays
    // double-buffered.
    if (display_backend().draws_on_screen()) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(window, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return layers;
}

void picker_join(Picker* lead, Picker* companion, int offset_x, int offset_y, int ratio)
{
    companion->ratio = std::max(1, ratio);
    companion->lead = lead;
    companion->offset_x = offset_x;
    companion->offset_y = offset_y;
    lead->companions.push_back(companion);
}

void picker_attach_view(Picker* picker, WebKitWebView* view)
{
    picker->view = view;
    gtk_overlay_add_overlay(GTK_OVERLAY(picker->layers), GTK_WIDGET(view));
}

Picker* picker_of(GtkWidget* window)
{
    return static_cast<Picker*>(g_object_get_data(G_OBJECT(window), picker_key));
}

void picker_show_still(Picker* picker, CairoSurface still, int width, int height)
{
    picker->dimmed.reset();
    picker->still = std::move(still);
    picker->still_width = width;
    picker->still_height = height;
    gtk_widget_realize(picker->window);
    GdkWindow* gdk_window = gtk_widget_get_window(picker->window);
    display_backend().drop_background(gdk_window);
    gtk_widget_queue_draw(picker->canvas);
}

void picker_page_ready(Picker* picker)
{
    if (picker->page_ready)
        return;
    picker->page_ready = true;
    std::string script;
    for (std::string& event : std::exchange(picker->waiting, {}))
        script += event;
    if (!script.empty())
        webkit_web_view_evaluate_javascript(picker->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
}

bool picker_is_selecting(const Picker* picker)
{
    const Picker* lead = picker->lead ? picker->lead : picker;
    return lead->selecting || lead->editing;
}

GtkWidget* picker_focus_widget(Picker* picker)
{
    return picker->canvas;
}

// Converts once to cairo's native layout; alpha is kept premultiplied.
CairoSurface still_from_image(const RgbaBuffer& image, int left, int top, int width, int height)
{
    CairoSurface held(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    cairo_surface_t* surface = held.get();
    cairo_surface_flush(surface);
    unsigned char* out = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    int first_x = std::max(0, -left);
    int last_x = std::min(width, static_cast<int>(image.width) - left);
    for (int y = std::max(0, -top); y < std::min(height, static_cast<int>(image.height) - top); ++y) {
        const std::uint8_t* in
            = image.pixels.data()
              + (static_cast<size_t>(y + top) * image.width + static_cast<size_t>(left + first_x)) * 4;
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<size_t>(y) * stride);
        for (int x = first_x; x < last_x; ++x, in += 4) {
            std::uint32_t a = in[3];
            std::uint32_t r = in[0], g = in[1], b = in[2];
            // Screen captures are opaque; only other pixels need premultiplying.
            if (a != 255) {
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return held;
}

// The source paints its own copy, for the display this window is on.
CairoSurface still_from_frozen_screen(GtkWidget* window, ScreenSource& screens, const WindowSettings& settings)
{
    std::shared_ptr<const FrozenStill> frozen = screens.lend_frozen();
    if (!frozen)
        return nullptr;
    gtk_widget_realize(window);
    CairoSurface target(gdk_window_create_similar_surface(gtk_widget_get_window(window), CAIRO_CONTENT_COLOR, 1, 1));
    int x = settings.position ? static_cast<int>(settings.position->x) : 0;
    int y = settings.position ? static_cast<int>(settings.position->y) : 0;
    return CairoSurface(
        frozen->part(target.get(), x, y, static_cast<int>(settings.width), static_cast<int>(settings.height)));
}

} // namespace shell::gtk
