#pragma once
// Capture and Edit: once the user has dragged a selection over the frozen
// desktop, the picker hands the pointer and the keys to an editor instead of
// the page, draws what the editor paints over the selection, and shows the
// editor's toolbar beside it. The editor is the program's own (it decides
// what each gesture and key does); the picker only carries input and pixels.

#include "screens.hpp"

#include <optional>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace shell {

struct ToolbarItem {
    std::string id;
    std::string label;   // short text on the button
    std::string tooltip; // what it does, and its key
    std::string key;     // the key, as the toolbar shows it beside the label
    bool active = false; // the tool in use, the colour chosen
    bool enabled = true; // false: shown dimmed, and a press does nothing
    bool starts_group = false;
    std::string colour; // "#rrggbb": the label is drawn in it (the colour choices)
};

struct EditKey {
    std::string name; // as the page's KeyboardEvent.key: "Enter", "Escape", "z", "Z", "Backspace", ...
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};

class Editor {
public:
    virtual ~Editor() = default;

    // The selection the user dragged, in desktop pixels; from now on the
    // editor has the input.
    virtual void begin(const DesktopRect& selection) = 0;
    // Pointer gestures, in desktop pixels.
    virtual void press(double x, double y) = 0;
    virtual void move(double x, double y) = 0;
    virtual void release(double x, double y) = 0;
    virtual void key(const EditKey& key) = 0;
    virtual void toolbar_pressed(const std::string& id) = 0;

    // The selection as it is now (it may be moved or resized before any
    // drawing), in desktop pixels.
    virtual DesktopRect selection() const = 0;
    virtual std::vector<ToolbarItem> toolbar() const = 0;
    // Paints the annotations: `cr` is set up so that one unit is one
    // desktop pixel, with the selection's top-left corner at (0, 0), and
    // clipped to the selection.
    virtual void paint(cairo_t* cr) = 0;

    // Bumped whenever something shown changed: the picker redraws (and
    // rebuilds its toolbar) when it differs from what it drew last.
    virtual unsigned long version() const = 0;
    virtual unsigned long toolbar_version() const = 0;
    // What changed since the last call, in desktop pixels; none when the
    // whole selection is to be drawn again.
    virtual std::optional<DesktopRect> take_damage() = 0;
};

} // namespace shell
