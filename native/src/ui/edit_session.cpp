/*
 * Turns pointer, key and toolbar input into annotations on one selected part of a stored desktop
 * picture, then saves or copies the result. A session starts with begin(), which crops the
 * selection out of the frame; input is ignored before that and after the session is done. A shape
 * being drawn or typed lives in m_current and moves to m_shapes when it is finished, after which
 * rebuild_base() renders region and shapes into m_base, the surface paint() draws from. Shape
 * points are relative to the selection's top left corner, while pointer positions and the
 * selection itself are in desktop coordinates. Changes raise version counters and record damage
 * for the next repaint. The final drawing, encoding and saving run in a spawned task that holds
 * its own data, not the session.
 */
#include "edit_session.hpp"

#include "../commands/screenshot.hpp"
#include "../core/png_encoder.hpp"
#include "../core/text_recognition.hpp"
#include "overlay.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumivora::ui {

using core::Tool;

namespace {

// One row per drawing tool. The id follows "tool:" in the toolbar item's id, the label is the
// button's text and the name goes into the tooltip. The key must be lower case, because key()
// lowers what was typed before it compares.
struct ToolInfo {
    Tool tool;
    const char* id;
    const char* label;
    const char* name;
    char key;
};

// The buttons say what each tool is, in words a newcomer reads; the
// tooltip says a little more, and the key.
constexpr ToolInfo tools[] = {
    {Tool::rectangle, "rectangle", "Rectangle", "Rectangle", 'r'},
    {Tool::ellipse, "ellipse", "Ellipse", "Ellipse", 'e'},
    {Tool::arrow, "arrow", "Arrow", "Arrow", 'a'},
    {Tool::line, "line", "Line", "Line", 'l'},
    {Tool::pen, "pen", "Pen", "Pen", 'p'},
    {Tool::highlighter, "highlighter", "Highlighter", "Highlighter", 'h'},
    {Tool::text, "text", "Text", "Text: click, type, Enter", 't'},
    {Tool::step, "step", "Steps", "Numbered steps: click for 1, 2, 3", 'n'},
    {Tool::pixelate, "pixelate", "Pixelate", "Pixelate: hides what is under it", 'x'},
};

// Select/Move is no drawing tool: it is what a drag does before one is
// chosen, and it is chosen at first.
constexpr char select_key = 's';

// Matched to core::palette by index: the assertion below checks the count, but the order has to be
// kept by hand.
const char* colour_names[] = {"Red", "Yellow", "Green", "Blue", "Black", "White"};
static_assert(std::size(colour_names) == std::size(core::palette));

// Read by toolbar() at every index of core::stroke_widths, so a width added there needs a label
// here.
const char* width_labels[] = {"Thin", "Medium", "Thick"};

// Within this many pixels of an edge, a drag on a fresh selection moves
// that edge; further in, it moves the whole selection.
constexpr double edge_grip = 8;
// A resize stops this far from the opposite edge, so a selection cannot be turned inside out.
constexpr std::uint32_t smallest_side = 10;

// The buffer holds exactly "#", six digits and the closing null, so each channel must stay within
// 255. Red 255, green 0, blue 128 gives "#ff0080".
std::string hex(const core::Colour& colour)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

// The number of bytes of the last UTF-8 character of the text.
std::size_t last_character(const std::string& text)
{
    // Steps back over continuation bytes (10xxxxxx) until the lead byte is counted. For "aé",
    // bytes 61 C3 A9, A9 raises the length to 2 and C3 stops the loop. The final min() gives 0 for
    // an empty text.
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80)
        ++length;
    return std::min(length, text.size());
}

// Whether the key name is one character that types itself (not "Shift",
// "ArrowLeft" and the like).
bool types_itself(const std::string& name)
{
    if (name.empty())
        return false;
    // Measures the first character, lead byte plus continuation bytes; the name is a single
    // character when that uses it up. "é" passes with 2 of 2 bytes, "Shift" fails with 1 of 5. The
    // test against 0x20 keeps control characters out but lets the space in.
    std::size_t first = 1;
    while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80)
        ++first;
    return first == name.size() && static_cast<unsigned char>(name[0]) >= 0x20;
}

} // namespace

// The app is held weakly, so end_with() and close_overlay() have to lock it first and start no
// task once it is gone.
EditSession::EditSession(const shell::AppHandle& app, std::shared_ptr<core::FrameStore> store)
    : m_app(app), m_store(std::move(store))
{}

EditSession::~EditSession() = default;

// For changes that cannot be bounded: take_damage() will then give no rectangle, even if
// changed_within() has recorded one. Pass true when the toolbar's buttons would look different,
// such as after a new tool, colour or width.
void EditSession::changed(bool toolbar)
{
    ++m_version;
    m_damage_all = true;
    if (toolbar || movable_changed())
        ++m_toolbar_version;
}

// More than a query: it remembers the new answer, so each switch between movable and fixed is
// reported once. Calling it without raising m_toolbar_version would lose that toolbar update.
bool EditSession::movable_changed()
{
    // Select/Move is offered while nothing is drawn: the first shape, or
    // the last one undone, changes the toolbar.
    if (can_move() == m_could_move)
        return false;
    m_could_move = !m_could_move;
    return true;
}

// Grows the pending damage to the box around old and new, in selection coordinates: (10, 10, 20,
// 20) and then (15, 5, 40, 18) give (10, 5, 40, 20).
void EditSession::changed_within(double left, double top, double right, double bottom)
{
    ++m_version;
    if (movable_changed())
        ++m_toolbar_version;
    // take_damage() clears only the flag, so the first rectangle after it must replace the old
    // numbers rather than be merged with them.
    if (!m_damaged) {
        m_damaged = true;
        m_damage[0] = left, m_damage[1] = top, m_damage[2] = right, m_damage[3] = bottom;
        return;
    }
    m_damage[0] = std::min(m_damage[0], left);
    m_damage[1] = std::min(m_damage[1], top);
    m_damage[2] = std::max(m_damage[2], right);
    m_damage[3] = std::max(m_damage[3], bottom);
}

// Takes the box around the shape's points and widens it by what is painted beyond them. Too large
// a box only costs some repainting; too small a one leaves stale pixels on screen.
void EditSession::damage_shape(const core::Shape& shape)
{
    if (shape.points.empty())
        return;
    double left = shape.points[0].x, top = shape.points[0].y, right = left, bottom = top;
    for (const core::Point& p : shape.points) {
        left = std::min(left, p.x), top = std::min(top, p.y);
        right = std::max(right, p.x), bottom = std::max(bottom, p.y);
    }
    // A stroke's half width, an arrow's head, a highlighter's breadth, a
    // step's disc; text runs right and down from its place.
    double reach = shape.width * core::highlighter_scale + 4 * shape.width + 24;
    // Text has a single point, so its extent is estimated from its length in bytes and the font
    // size, without measuring the font.
    if (shape.tool == Tool::text) {
        right += 40 + shape.text.size() * core::text_size(shape.width);
        bottom += 2 * core::text_size(shape.width);
    }
    changed_within(left - reach, top - reach, right + reach, bottom + reach);
}

// Hands over the damage in desktop coordinates and forgets it, so each change is reported to one
// caller only. An empty result means there is no usable rectangle: either everything changed or
// nothing was recorded.
std::optional<shell::DesktopRect> EditSession::take_damage()
{
    bool all = m_damage_all;
    bool some = m_damaged;
    m_damage_all = false;
    m_damaged = false;
    if (all || !some)
        return std::nullopt;
    // Rounded outwards, so that partly covered pixels are included. With the selection at x 100,
    // damage from 10.4 to 20.2 becomes 110 to 121, a width of 11.
    auto left = static_cast<std::int64_t>(std::floor(m_damage[0])) + m_selection.x;
    auto top = static_cast<std::int64_t>(std::floor(m_damage[1])) + m_selection.y;
    auto right = static_cast<std::int64_t>(std::ceil(m_damage[2])) + m_selection.x;
    auto bottom = static_cast<std::int64_t>(std::ceil(m_damage[3])) + m_selection.y;
    return shell::DesktopRect {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                               static_cast<std::uint32_t>(std::max<std::int64_t>(0, right - left)),
                               static_cast<std::uint32_t>(std::max<std::int64_t>(0, bottom - top))};
}

void EditSession::begin(const shell::DesktopRect& selection)
{
    m_selection = selection;
    m_begun = true;
    std::printf("Editing a selection of %ux%u at (%d, %d)\n", selection.width, selection.height, selection.x,
                selection.y);
    // A failure here does not end the session: picture() and take_picture() try again while the
    // region is empty.
    load_region();
    changed(true);
}

// Fits the selection to the frame, crops m_region from it and rebuilds the base. Returns false
// only when there is no frame; a selection that lies off the picture still returns true, with an
// empty region, so callers check the size as well.
bool EditSession::load_region()
{
    // Fetched once and then kept, so a moved selection is cropped from the same picture as before.
    if (!m_frame && m_store)
        m_frame = m_store->copy();
    if (!m_frame) {
        std::printf("No stored frame to edit\n");
        return false;
    }
    // From here on positions count from the image's corner, not the desktop's: with the frame's
    // origin at -1920, a selection at -1900 starts at column 20. The sums are 64-bit because a
    // signed position plus an unsigned size may not fit in 32 bits.
    const core::RgbaImage& image = m_frame->image;
    // The selection stays on the picture the overlay shows.
    std::int64_t left = std::clamp<std::int64_t>(std::int64_t(m_selection.x) - m_frame->origin_x, 0, image.width);
    std::int64_t top = std::clamp<std::int64_t>(std::int64_t(m_selection.y) - m_frame->origin_y, 0, image.height);
    // Counted from the clamped left edge. On a picture 1920 wide, a selection at 1900 of width 100
    // is cut to 20, while one at -50 is moved to 0 and keeps its 100.
    std::int64_t right = std::clamp<std::int64_t>(left + m_selection.width, left, image.width);
    std::int64_t bottom = std::clamp<std::int64_t>(top + m_selection.height, top, image.height);
    m_selection
        = {static_cast<std::int32_t>(left + m_frame->origin_x), static_cast<std::int32_t>(top + m_frame->origin_y),
           static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    m_region = core::crop(image, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), m_selection.width,
                          m_selection.height);
    rebuild_base();
    return true;
}

// Must run after every change to m_shapes or m_region, or paint() goes on showing the old picture.
// The shape in progress is not included; paint() adds it on top.
void EditSession::rebuild_base()
{
    // One surface for as long as the selection keeps its size: a new 4K
    // surface costs a page fault per page, each time.
    if (m_base
        && (cairo_image_surface_get_width(m_base.get()) != static_cast<int>(m_region.width)
            || cairo_image_surface_get_height(m_base.get()) != static_cast<int>(m_region.height))) {
        m_base.reset();
    }
    // Cairo surfaces of another size were dropped above, so an empty region leaves m_base null,
    // which paint() checks for.
    if (m_region.width == 0 || m_region.height == 0)
        return;
    if (!m_base)
        m_base.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(m_region.width),
                                                static_cast<int>(m_region.height)));
    // Starts again from the untouched region with all shapes, which is how an undone shape
    // disappears.
    core::render_onto(m_base.get(), m_region, m_shapes);
}

// Draws on a copy, so the session can go on afterwards, unlike take_picture(), which gives the
// region away. Text still being typed is not in it.
std::optional<core::RgbaImage> EditSession::picture()
{
    if (m_region.width == 0 && !load_region())
        return std::nullopt;
    if (m_region.width == 0 || m_region.height == 0)
        return std::nullopt;
    core::RgbaImage drawn = m_region;
    core::render_annotations(drawn, m_shapes);
    return drawn;
}

// Starts a drag, places a step or opens a text, depending on the tool. Only the drags set m_drag;
// steps and texts are complete with the press, so move() and release() do nothing for them.
void EditSession::press(double x, double y)
{
    if (!m_begun || m_done)
        return;
    const core::Point at {x - m_selection.x, y - m_selection.y};
    if (!m_tool) {
        // No tool yet: the selection itself may still be moved or resized.
        if (!can_move())
            return;
        const double right = double(m_selection.width), bottom = double(m_selection.height);
        // The grip reaches as far outside the selection as inside, so an edge can also be caught
        // from just beyond it.
        if (at.x < -edge_grip || at.y < -edge_grip || at.x > right + edge_grip || at.y > bottom + edge_grip)
            return;
        // One bit per edge: 1 left, 2 top, 4 right, 8 bottom. In a selection of 200x100, a press
        // at (3, 95) sets 1 and 8, which drags the bottom left corner. No bit set means the whole
        // selection moves.
        m_edges = (at.x < edge_grip ? 1 : 0) | (at.y < edge_grip ? 2 : 0) | (at.x > right - edge_grip ? 4 : 0)
                  | (at.y > bottom - edge_grip ? 8 : 0);
        m_drag = m_edges ? Drag::resize : Drag::move;
        // The starting point and rectangle are kept so that move() works from them at every step;
        // adding up small steps would also add up their rounding.
        m_grab_x = x;
        m_grab_y = y;
        m_grabbed = m_selection;
        return;
    }
    if (*m_tool == Tool::text) {
        // A click elsewhere keeps the text typed so far, and must do so before m_current is
        // overwritten.
        commit_text();
        m_current = core::Shape {Tool::text, m_colour, m_width, {at}, "", 0};
        m_typing = true;
        changed();
        return;
    }
    if (*m_tool == Tool::step) {
        // The number follows from the steps now drawn: with 1, 2 and 3 placed and 3 undone, the
        // next is 3 again. Clearing m_undone below keeps redo from bringing back a second 3.
        int step = 1 + static_cast<int>(std::count_if(m_shapes.begin(), m_shapes.end(), [](const core::Shape& s) {
                       return s.tool == Tool::step;
                   }));
        m_shapes.push_back(core::Shape {Tool::step, m_colour, m_width, {at}, "", step});
        m_undone.clear();
        rebuild_base();
        changed();
        return;
    }
    m_current = core::Shape {*m_tool, m_colour, m_width, {at}, "", 0};
    m_drag = Drag::draw;
    damage_shape(*m_current);
}

// Continues the drag that press() began; without one it does nothing. Positions may lie outside
// the selection.
void EditSession::move(double x, double y)
{
    if (!m_begun || m_done)
        return;
    if (m_drag == Drag::move || m_drag == Drag::resize) {
        const std::int64_t dx = std::llround(x - m_grab_x), dy = std::llround(y - m_grab_y);
        std::int64_t left = m_grabbed.x, top = m_grabbed.y;
        std::int64_t right = left + m_grabbed.width, bottom = top + m_grabbed.height;
        if (m_drag == Drag::move) {
            left += dx, right += dx, top += dy, bottom += dy;
            // Kept on the picture: moved against an edge, it stops there.
            if (m_frame) {
                std::int64_t min_x = m_frame->origin_x, min_y = m_frame->origin_y;
                std::int64_t max_x = min_x + m_frame->image.width, max_y = min_y + m_frame->image.height;
                // At most one of the two terms is above zero, since load_region() keeps the
                // selection no wider than the picture. With the picture ending at 1920, a
                // selection dragged to 1850..1950 is shifted by -30 to 1820..1920.
                std::int64_t shift_x
                    = std::max<std::int64_t>(0, min_x - left) - std::max<std::int64_t>(0, right - max_x);
                std::int64_t shift_y
                    = std::max<std::int64_t>(0, min_y - top) - std::max<std::int64_t>(0, bottom - max_y);
                left += shift_x, right += shift_x, top += shift_y, bottom += shift_y;
            }
        } else {
            // Each dragged edge is held against the opposite one: with left 100, right 300 and a
            // drag of 250, left becomes min(350, 290) = 290. The picture's borders are not checked
            // here; load_region() does that on release.
            if (m_edges & 1)
                left = std::min(left + dx, right - std::int64_t(smallest_side));
            if (m_edges & 2)
                top = std::min(top + dy, bottom - std::int64_t(smallest_side));
            if (m_edges & 4)
                right = std::max(right + dx, left + std::int64_t(smallest_side));
            if (m_edges & 8)
                bottom = std::max(bottom + dy, top + std::int64_t(smallest_side));
        }
        // Only the rectangle follows the pointer. The region and base still show the old place
        // until release() loads them again, so paint() leaves the base out meanwhile.
        m_selection = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                       static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
        changed();
        return;
    }
    if (m_drag != Drag::draw || !m_current)
        return;
    const core::Point at {x - m_selection.x, y - m_selection.y};
    if (m_current->tool == Tool::pen || m_current->tool == Tool::highlighter) {
        // A copy, not a reference: push_back() below may move the points to new memory.
        const core::Point last = m_current->points.back();
        if (std::hypot(at.x - last.x, at.y - last.y) < 1)
            return;
        m_current->points.push_back(at);
        // Only the new segment is new on screen.
        core::Shape segment = *m_current;
        // Keeps the tool and width of the whole stroke, so damage_shape() allows the same margin
        // around this piece.
        segment.points = {last, at};
        damage_shape(segment);
    } else {
        // The shape where it was and where it is now.
        damage_shape(*m_current);
        // These shapes have just a start and an end: the start stays and the previous end is
        // replaced.
        m_current->points.resize(1);
        m_current->points.push_back(at);
        damage_shape(*m_current);
    }
}

void EditSession::release(double x, double y)
{
    if (!m_begun || m_done)
        return;
    if (m_drag == Drag::move || m_drag == Drag::resize) {
        // The release may come at a point no move reported, so it is applied first, while m_drag
        // still says what kind of drag this is.
        move(x, y);
        m_drag = Drag::none;
        // The pixels under the selection's new place; what was undone was
        // drawn on the old one.
        load_region();
        // Compared after load_region() has fitted the selection, so a plain click, or a drag that
        // ends where it began, keeps redo available.
        if (!(m_selection == m_grabbed))
            m_undone.clear();
        changed(true);
        return;
    }
    if (m_drag != Drag::draw || !m_current)
        return;
    move(x, y);
    m_drag = Drag::none;
    core::Shape shape = std::move(*m_current);
    m_current.reset();
    // References into shape, so they must not be used once it has been moved into m_shapes below.
    const core::Point& a = shape.points.front();
    const core::Point& b = shape.points.back();
    // A click of a two-point tool draws nothing.
    bool drawn = shape.tool == Tool::pen || shape.tool == Tool::highlighter || std::hypot(b.x - a.x, b.y - a.y) >= 2;
    // These need an extent both ways: a drag 50 across and 1 down is long enough for a line but
    // makes no rectangle.
    if (shape.tool == Tool::rectangle || shape.tool == Tool::ellipse || shape.tool == Tool::pixelate)
        drawn = std::abs(b.x - a.x) >= 2 && std::abs(b.y - a.y) >= 2;
    if (drawn) {
        m_shapes.push_back(std::move(shape));
        m_undone.clear();
        rebuild_base();
    }
    // Needed even when nothing was kept, to wipe the preview off the screen.
    changed();
}

// Ends typing and keeps the text unless it is empty. It does nothing when no text is open, so
// callers need not check first.
void EditSession::commit_text()
{
    if (!m_typing)
        return;
    m_typing = false;
    if (m_current && !m_current->text.empty()) {
        m_shapes.push_back(std::move(*m_current));
        m_undone.clear();
        rebuild_base();
    }
    // Moving the shape out leaves the optional still holding an emptied shape, which paint() would
    // otherwise go on drawing.
    m_current.reset();
    changed();
}

void EditSession::choose(Tool tool)
{
    // Has to come before the change of tool: the next press would overwrite the open text.
    commit_text();
    m_tool = tool;
    changed(true);
}

bool EditSession::can_move() const
{
    // What is drawn belongs to the pixels it was drawn on (a pixelation over
    // a password must stay over it): once there is some, the selection stays.
    return m_shapes.empty() && !(m_typing && m_current && !m_current->text.empty());
}

void EditSession::choose_select()
{
    if (!can_move())
        return;
    // can_move() has ruled out a text with characters in it, so this can only close an empty one.
    commit_text();
    m_tool.reset();
    changed(true);
}

// Takes back one thing per call. An open text counts as that one thing and is dropped for good: it
// does not go to m_undone, so redo() cannot return it.
void EditSession::undo()
{
    if (m_typing) {
        m_typing = false;
        m_current.reset();
        changed();
        return;
    }
    if (m_shapes.empty())
        return;
    m_undone.push_back(std::move(m_shapes.back()));
    m_shapes.pop_back();
    rebuild_base();
    changed();
}

// Puts back the shape undone last. The list is emptied whenever a new shape is added, so a redone
// shape always returns on top of the shapes it was drawn over.
void EditSession::redo()
{
    if (m_undone.empty())
        return;
    m_shapes.push_back(std::move(m_undone.back()));
    m_undone.pop_back();
    rebuild_base();
    changed();
}

void EditSession::key(const shell::EditKey& key)
{
    if (!m_begun || m_done)
        return;
    // Typing comes first, so that "r" is a letter and not the rectangle tool, and Escape drops the
    // text instead of the whole session. Ctrl and Alt combinations go past this, so Ctrl+Z works
    // while typing.
    if (m_typing && !key.ctrl && !key.alt) {
        if (key.name == "Escape") {
            m_typing = false;
            m_current.reset();
        } else if (key.name == "Enter") {
            commit_text();
        } else if (key.name == "Backspace") {
            if (m_current && !m_current->text.empty())
                m_current->text.erase(m_current->text.size() - last_character(m_current->text));
        } else if (types_itself(key.name) && m_current) {
            m_current->text += key.name;
        }
        // Enter and Escape have ended the typing by now, and the caret must go from the screen, so
        // they repaint everything; other keys repaint only around the text.
        if (m_typing && m_current)
            damage_shape(*m_current);
        else
            changed();
        return;
    }
    // Returns for every Ctrl combination, known or not, so that Ctrl+R does not choose a tool.
    if (key.ctrl) {
        if ((key.name == "z" || key.name == "Z") && key.shift)
            redo();
        else if (key.name == "z")
            undo();
        else if ((key.name == "c" || key.name == "C") && !key.shift)
            copy();
        else if ((key.name == "c" || key.name == "C") && key.shift)
            copy_text();
        return;
    }
    if (key.alt)
        return;
    if (key.name == "Enter") {
        finish();
        return;
    }
    if (key.name == "Escape") {
        cancel();
        return;
    }
    if (key.name.size() == 1) {
        // The cast matters: std::tolower() is undefined for negative values, which a plain char
        // may hold.
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(key.name[0])));
        if (c == select_key) {
            choose_select();
            return;
        }
        for (const ToolInfo& info : tools)
            if (info.key == c) {
                choose(info.tool);
                return;
            }
        // "1" picks palette entry 0. With the six colours asserted above, the upper bound is "7",
        // so "6" is the last digit taken.
        if (c >= '1' && c < '1' + static_cast<char>(std::size(core::palette))) {
            m_colour = core::palette[c - '1'];
            changed(true);
        } else if (c == '[' || c == ']') {
            // Moves one place along the list and stops at its ends. A width that is not in the
            // list is found at the end position, and either key then gives the last entry.
            auto at = std::find(std::begin(core::stroke_widths), std::end(core::stroke_widths), m_width);
            auto index = at - std::begin(core::stroke_widths);
            index = std::clamp<std::ptrdiff_t>(index + (c == ']' ? 1 : -1), 0, std::size(core::stroke_widths) - 1);
            m_width = core::stroke_widths[index];
            changed(true);
        }
    }
}

// Understands the ids that toolbar() builds, so the two must change together.
void EditSession::toolbar_pressed(const std::string& id)
{
    if (!m_begun || m_done)
        return;
    if (id == "tool:select") {
        choose_select();
        return;
    }
    for (const ToolInfo& info : tools)
        if (id == std::string("tool:") + info.id) {
            choose(info.tool);
            return;
        }
    if (id.rfind("colour:", 0) == 0) {
        // Skips the 7 characters of "colour:". std::stoul() throws if no number follows, so these
        // ids must end in an index.
        std::size_t index = std::stoul(id.substr(7));
        if (index < std::size(core::palette)) {
            // Applies to the next shape: one in progress copied its colour and width when it was
            // pressed.
            m_colour = core::palette[index];
            changed(true);
        }
    } else if (id.rfind("width:", 0) == 0) {
        std::size_t index = std::stoul(id.substr(6));
        if (index < std::size(core::stroke_widths)) {
            m_width = core::stroke_widths[index];
            changed(true);
        }
    } else if (id == "undo") {
        undo();
    } else if (id == "redo") {
        redo();
    } else if (id == "copy") {
        copy();
    } else if (id == "copy_text") {
        copy_text();
    } else if (id == "done") {
        finish();
    } else if (id == "cancel") {
        cancel();
    }
}

// Builds the whole list anew from the current state; m_toolbar_version tells when the result may
// have changed.
std::vector<shell::ToolbarItem> EditSession::toolbar() const
{
    std::vector<shell::ToolbarItem> items;
    auto add = [&](std::string id, std::string label, std::string tooltip, std::string key, bool active = false,
                   bool starts_group = false, std::string colour = {}) {
        shell::ToolbarItem item;
        item.id = std::move(id);
        item.label = std::move(label);
        item.tooltip = std::move(tooltip);
        item.key = std::move(key);
        item.active = active;
        item.starts_group = starts_group;
        item.colour = std::move(colour);
        items.push_back(std::move(item));
    };
    auto upper
        = [](char key) { return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key)))); };
    add("tool:select", "Select/Move",
        can_move() ? "Select/Move: drag the selection or its edges (S)"
                   : "Select/Move: not once something is drawn (S)",
        upper(select_key), !m_tool, true);
    // Acts on the item just added, so nothing may be added between the two.
    items.back().enabled = can_move();
    // m_tool is empty in Select/Move mode and then equals no tool, so none of these shows as
    // active.
    for (const ToolInfo& info : tools)
        add(std::string("tool:") + info.id, info.label, std::string(info.name) + " (" + upper(info.key) + ")",
            upper(info.key), m_tool == info.tool);
    // The id carries the index from 0 that toolbar_pressed() reads, while the tooltip and key show
    // the digit to type, from 1.
    for (std::size_t i = 0; i < std::size(core::palette); ++i)
        add("colour:" + std::to_string(i), "●", std::string(colour_names[i]) + " (" + std::to_string(i + 1) + ")",
            std::to_string(i + 1), m_colour == core::palette[i], i == 0, hex(core::palette[i]));
    // Only the first and last width name a key, "[" and "]", as these step through the widths and
    // do not pick one.
    for (std::size_t i = 0; i < std::size(core::stroke_widths); ++i)
        add("width:" + std::to_string(i), width_labels[i],
            std::string(width_labels[i]) + " lines ([ thinner, ] thicker)",
            i == 0                                    ? "["
            : i + 1 == std::size(core::stroke_widths) ? "]"
                                                      : "",
            m_width == core::stroke_widths[i], i == 0);
    add("undo", "Undo", "Undo (Ctrl+Z)", "Ctrl+Z", false, true);
    add("redo", "Redo", "Redo (Ctrl+Shift+Z)", "Ctrl+Shift+Z");
    add("copy", "Copy", "Copy the picture (Ctrl+C)", "Ctrl+C", false, true);
    add("copy_text", "Copy text", "Copy the text in the selection (Ctrl+Shift+C)", "Ctrl+Shift+C");
    add("cancel", "Cancel", "Cancel, saving nothing (Esc)", "Esc");
    add("done", "Save", "Save and share (Enter)", "Enter");
    return items;
}

// Expects the context's origin at the selection's top left corner, as the base and shapes are
// placed from there. Draws the finished picture, then the shape in progress, then the caret.
void EditSession::paint(cairo_t* cr)
{
    if (m_base && m_drag != Drag::move && m_drag != Drag::resize) {
        // Only the part being drawn again: painted onto a window, the whole
        // source would travel to the display server at every pointer step.
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        const double width = cairo_image_surface_get_width(m_base.get()),
                     height = cairo_image_surface_get_height(m_base.get());
        // Whole pixels, rounded outwards and held inside the surface: a clip from 10.4 to 20.2
        // copies columns 10 to 21. A clip that misses the base leaves nothing to copy.
        double left = std::clamp(std::floor(x1), 0.0, width), top = std::clamp(std::floor(y1), 0.0, height);
        double right = std::clamp(std::ceil(x2), 0.0, width), bottom = std::clamp(std::ceil(y2), 0.0, height);
        if (right > left && bottom > top) {
            shell::CairoSurface part(
                cairo_surface_create_for_rectangle(m_base.get(), left, top, right - left, bottom - top));
            cairo_set_source_surface(cr, part.get(), left, top);
            cairo_paint(cr);
        }
    }
    if (!m_current)
        return;
    if (m_current->tool == Tool::pixelate) {
        // The blocks as they will be saved: from what is drawn so far.
        core::PixelRect area = core::pixelate_area(*m_current, static_cast<int>(m_selection.width),
                                                   static_cast<int>(m_selection.height));
        if (m_base && area.width > 0 && area.height > 0) {
            // Pixelated on a separate copy, because m_base must keep its pixels for the next
            // pointer step.
            shell::CairoSurface patch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height));
            {
                // The inner block ends this context before pixelate_surface() works on the patch.
                // The negative offset brings the area's corner to the patch's (0, 0).
                shell::CairoContext copy(cairo_create(patch.get()));
                cairo_set_source_surface(copy.get(), m_base.get(), -area.x, -area.y);
                cairo_set_operator(copy.get(), CAIRO_OPERATOR_SOURCE);
                cairo_paint(copy.get());
            }
            core::pixelate_surface(patch.get(), {0, 0, area.width, area.height});
            cairo_set_source_surface(cr, patch.get(), area.x, area.y);
            cairo_paint(cr);
        }
        return;
    }
    core::draw_shape(cr, *m_current);
    if (m_typing) {
        // Where the next character goes.
        cairo_save(cr);
        core::select_text_font(cr, m_current->width);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, m_current->text.c_str(), &extents);
        cairo_font_extents_t font;
        cairo_font_extents(cr, &font);
        const core::Point& at = m_current->points.front();
        cairo_set_source_rgb(cr, m_current->colour.r / 255.0, m_current->colour.g / 255.0, m_current->colour.b / 255.0);
        // Placed by the advance, not the ink width, so that a space at the end moves the caret
        // too.
        cairo_rectangle(cr, at.x + extents.x_advance + 1, at.y, 2, font.ascent + font.descent);
        cairo_fill(cr);
        cairo_restore(cr);
    }
}

// Ends the session and moves its region out, so it can succeed only once. m_done is set even if
// there are no pixels, and further input is then ignored.
std::shared_ptr<EditSession::Finished> EditSession::take_picture()
{
    commit_text();
    m_done = true;
    if ((m_region.width == 0 || m_region.height == 0) && !load_region())
        return nullptr;
    if (m_region.width == 0 || m_region.height == 0)
        return nullptr;
    // The session is over: its pixels and shapes go to the task that draws
    // them, off the UI thread.
    return std::make_shared<Finished>(Finished {std::move(m_region), m_shapes});
}

// Common ending of save and copy: the task draws the shapes and passes the result to work, while
// the overlay closes whether or not there was a picture. Returns false when there was none.
bool EditSession::end_with(const std::string& announce, shell::OverlayEnd how, Work work)
{
    auto finished = take_picture();
    shell::AppHandle app = m_app.lock();
    if (finished && app) {
        std::printf("%s", announce.c_str());
        // Captures the app and the finished data but not this, since the session may be gone
        // before the task runs.
        app->spawn([app, finished, work = std::move(work)] {
            core::render_annotations(finished->picture, finished->shapes);
            // This pointer leads to the picture but shares ownership of the whole Finished, so the
            // pixels live as long as work or anything it starts holds on to them.
            work(app, std::shared_ptr<const core::RgbaImage>(finished, &finished->picture));
        });
    }
    close_overlay(how);
    return finished != nullptr;
}

void EditSession::finish()
{
    // take_picture() would commit as well, but the count in the message below is taken before
    // that.
    commit_text();
    const std::string announce = "Saving the edited capture with " + std::to_string(m_shapes.size()) + " annotations\n";
    bool drawn = end_with(announce, shell::OverlayEnd::saved,
                          [](const shell::AppHandle& app, std::shared_ptr<const core::RgbaImage> picture) {
                              if (auto saved = commands::save_and_share(app, std::move(picture)); !saved)
                                  std::printf("Failed to save the edited capture: %s\n", saved.error().c_str());
                          });
    if (!drawn)
        std::printf("Nothing to save: the desktop's pixels are not there\n");
}

void EditSession::copy()
{
    // The overlay ends as copied when the work is handed over, not when it has succeeded; a later
    // failure is only printed.
    end_with({}, shell::OverlayEnd::copied,
             [](const shell::AppHandle& app, std::shared_ptr<const core::RgbaImage> picture) {
                 auto png = core::encode_png(*picture);
                 if (!png) {
                     std::printf("The edited capture cannot be encoded: %s\n", png.error().c_str());
                     return;
                 }
                 if (auto copied = app->write_clipboard_png(*png); !copied) {
                     std::printf("The edited capture cannot be copied: %s\n", copied.error().c_str());
                     return;
                 }
                 std::printf("Copied the edited capture to the clipboard (%ux%u)\n", picture->width, picture->height);
             });
}

void EditSession::copy_text()
{
    // What the user drew is part of it: pixelated text is not read back.
    end_with({}, shell::OverlayEnd::copied,
             [](const shell::AppHandle& app, std::shared_ptr<const core::RgbaImage> picture) {
                 auto text = core::recognise_text(*picture);
                 // The overlay no longer waits for this result, so each outcome, including failure
                 // and empty text, is also told to the user.
                 if (!text) {
                     std::printf("The text was not copied: %s\n", text.error().c_str());
                     commands::tell_user(app, {"Text not copied", text.error(), {}});
                     return;
                 }
                 if (text->empty()) {
                     std::printf("No text found in the selection\n");
                     commands::tell_user(app, {"No text found", "The selection shows no text to copy.", {}});
                     return;
                 }
                 if (auto copied = app->write_clipboard_text(*text); !copied) {
                     std::printf("The text was not copied: %s\n", copied.error().c_str());
                     commands::tell_user(app, {"Text not copied", copied.error(), {}});
                     return;
                 }
                 std::size_t characters = 0;
                 // Counts the bytes that start a character and skips UTF-8 continuation bytes:
                 // "é!" is 3 bytes but 2 characters.
                 for (unsigned char c : *text)
                     characters += (c & 0xC0) != 0x80;
                 std::printf("Copied %zu characters of text to the clipboard\n", characters);
                 commands::tell_user(app, {"Text copied", std::to_string(characters) + " characters copied", {}});
             });
}

// Takes no picture and commits no open text, so nothing drawn leaves the session.
void EditSession::cancel()
{
    m_done = true;
    std::printf("Editing cancelled\n");
    close_overlay(shell::OverlayEnd::cancelled);
}

// Closes from a spawned task that captures only the app and the outcome, so the session is not
// needed by the time it runs.
void EditSession::close_overlay(shell::OverlayEnd how)
{
    if (shell::AppHandle app = m_app.lock())
        app->spawn([app, how] { (void)force_close_overlay(app, how); });
}

} // namespace lumivora::ui
