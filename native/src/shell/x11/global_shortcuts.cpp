#include "global_shortcuts.hpp"

#include "../accelerator.hpp"
#include "../gtk/ui_thread.hpp"
#include "single_instance.hpp"

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// Xlib names a type Status; this file means the shell's.
#undef Status

#include <algorithm>
#include <optional>

namespace shell::gtk {

namespace {

// NumLock (Mod2) and CapsLock (Lock) must not stop a shortcut from firing, so
// every combination of the two is grabbed as well.
constexpr unsigned ignored_masks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned relevant_masks = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

Display* x_display()
{
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

void ungrab(Display* display, unsigned keycode, unsigned modifiers)
{
    for (unsigned extra : ignored_masks)
        XUngrabKey(display, static_cast<int>(keycode), modifiers | extra, DefaultRootWindow(display));
}

} // namespace

GlobalShortcuts::GlobalShortcuts()
{
    // Before any key is grabbed, so that a second start of the program can
    // tell its own grabs from another program's.
    claim_instance(x_display());
}

bool GlobalShortcuts::has(const std::string& accelerator) const
{
    return std::any_of(m_bindings.begin(), m_bindings.end(),
                       [&](const Binding& b) { return b.accelerator == accelerator; });
}

Status GlobalShortcuts::add(const std::string& text, ShortcutHandler handler)
{
    auto accelerator = parse_accelerator(text);
    if (!accelerator)
        return fail(accelerator.error());
    if (has(text))
        return fail("HotKey already registered: " + text);

    Display* display = x_display();
    KeySym keysym = XStringToKeysym(accelerator->key.c_str());
    if (keysym == NoSymbol && accelerator->key.size() == 1)
        keysym = static_cast<KeySym>(accelerator->key[0]);
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0)
        return fail("unknown key `" + accelerator->key + "` in " + text);
    unsigned modifiers = (accelerator->ctrl ? ControlMask : 0) | (accelerator->shift ? ShiftMask : 0)
                         | (accelerator->alt ? Mod1Mask : 0) | (accelerator->super ? Mod4Mask : 0);

    // Another client's grab of the same combination shows up as BadAccess.
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned extra : ignored_masks)
        XGrabKey(display, keycode, modifiers | extra, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab(display, keycode, modifiers);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        if (other_instance_running(display))
            return fail("Lumivora is already running on this display (" + text + " is grabbed by it)");
        return fail("HotKey already registered: " + text + " is grabbed by another program");
    }

    if (!m_filtering) {
        // A held key then repeats as presses alone, with no release between
        // them, which tells a repeat from a new press.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display, True, &detectable);
        unsigned delay = 660, interval = 40;
        XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
        m_repeat_gap = delay + interval + 250;
        // Every release of a key, wherever it goes: while a window of ours
        // or of another program holds the keyboard, or once the overlay that
        // held it has gone, the release reaches no grab of ours, and a
        // shortcut pressed again soon after would pass for a repeat.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask {XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        gdk_window_add_filter(nullptr, on_event, this);
        m_filtering = true;
    }
    m_bindings.push_back({text, keycode, modifiers, std::move(handler)});
    return {};
}

GlobalShortcuts::~GlobalShortcuts()
{
    // The filter would otherwise call into freed memory at the next event,
    // and the keys would stay taken from every other program.
    if (m_filtering)
        gdk_window_remove_filter(nullptr, on_event, this);
    // After the display has closed there is nothing left to give back.
    if (!m_bindings.empty() && gdk_display_get_default()) {
        Display* display = x_display();
        for (const Binding& binding : m_bindings)
            ungrab(display, binding.keycode, binding.modifiers);
        XSync(display, False);
    }
}

Status GlobalShortcuts::remove(const std::string& text)
{
    auto found
        = std::find_if(m_bindings.begin(), m_bindings.end(), [&](const Binding& b) { return b.accelerator == text; });
    if (found == m_bindings.end())
        return fail("HotKey not registered: " + text);
    ungrab(x_display(), found->keycode, found->modifiers);
    m_bindings.erase(found);
    return {};
}

namespace {

struct KeyEvent {
    bool press;
    unsigned keycode;
    unsigned state;
    unsigned long time;
};

// A key event in either form: the core protocol's, or XInput 2's, which is
// how keys arrive while one of our windows holds the keyboard grab.
std::optional<KeyEvent> key_event(XEvent* event)
{
    if (event->type == KeyPress || event->type == KeyRelease)
        return KeyEvent {event->type == KeyPress, event->xkey.keycode, event->xkey.state, event->xkey.time};
    static int xi_opcode = [] {
        int opcode = -1, first_event = 0, first_error = 0;
        if (!XQueryExtension(x_display(), "XInputExtension", &opcode, &first_event, &first_error))
            return -1;
        return opcode;
    }();
    if (event->type != GenericEvent || event->xcookie.extension != xi_opcode || !event->xcookie.data)
        return std::nullopt;
    if (event->xcookie.evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(event->xcookie.data);
        return KeyEvent {false, static_cast<unsigned>(raw->detail), 0, raw->time};
    }
    if (event->xcookie.evtype != XI_KeyPress && event->xcookie.evtype != XI_KeyRelease)
        return std::nullopt;
    auto* device_event = static_cast<XIDeviceEvent*>(event->xcookie.data);
    return KeyEvent {event->xcookie.evtype == XI_KeyPress, static_cast<unsigned>(device_event->detail),
                     static_cast<unsigned>(device_event->mods.effective), device_event->time};
}

} // namespace

GdkFilterReturn GlobalShortcuts::on_event(GdkXEvent* xevent, GdkEvent*, gpointer self)
{
    auto key = key_event(static_cast<XEvent*>(xevent));
    if (!key)
        return GDK_FILTER_CONTINUE;
    auto* shortcuts = static_cast<GlobalShortcuts*>(self);
    if (!key->press) {
        for (Binding& binding : shortcuts->m_bindings) {
            if (binding.keycode == key->keycode) {
                binding.held = false;
                binding.last_release = key->time;
            }
        }
        return GDK_FILTER_CONTINUE;
    }
    unsigned state = key->state & relevant_masks;
    for (Binding& binding : shortcuts->m_bindings) {
        if (binding.keycode == key->keycode && binding.modifiers == state) {
            // A repeat: either a press while the key is still down (detectable
            // auto-repeat), or a release and press with one time stamp. A
            // release that went to another client leaves `held` set, so a
            // press long after the last one counts as new all the same.
            bool repeat = (binding.held && key->time - binding.last_press < shortcuts->m_repeat_gap)
                          || (binding.last_release != 0 && key->time == binding.last_release);
            binding.held = true;
            binding.last_press = key->time;
            if (!repeat) {
                // Run from the loop rather than inside X event filtering,
                // where building windows is not safe.
                post_to_ui(binding.handler);
            }
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

} // namespace shell::gtk
