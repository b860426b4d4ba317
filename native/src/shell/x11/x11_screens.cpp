#include "x11_screens.hpp"

#include "x11_error_trap.hpp"
#include "x11_pixels.hpp"
#include "x11_screens_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {
namespace {

using x11::ErrorTrap;

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

struct Rect {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// X sizes travel as 16-bit numbers, so nothing larger can be read.
constexpr std::uint32_t max_side = 65535;

class X11ScreenSource final : public ScreenSource {
public:
    explicit X11ScreenSource(std::string display_name) : m_display_name(std::move(display_name)) {}

    ~X11ScreenSource() override {
        std::lock_guard lock(m_mutex);
        if (m_display) {
            release_frozen();
            release_shm();
            XCloseDisplay(m_display);
        }
    }

    Result<void> freeze() override {
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return s;
        }
        auto root = root_size();
        if (!root) {
            return Failure{root.error()};
        }
        release_frozen();
        ErrorTrap trap(m_display);
        Pixmap copy = XCreatePixmap(m_display, m_root, root->width, root->height, static_cast<unsigned>(m_depth));
        XGCValues values{};
        // What is on screen: the root's pixels with every window over them.
        values.subwindow_mode = IncludeInferiors;
        GC gc = XCreateGC(m_display, copy, GCSubwindowMode, &values);
        XCopyArea(m_display, m_root, copy, gc, 0, 0, root->width, root->height, 0, 0);
        XFreeGC(m_display, gc);
        // Other connections (the window that shows the copy) may use it as
        // soon as this returns.
        XSync(m_display, False);
        if (auto error = trap.first_error()) {
            XFreePixmap(m_display, copy);
            XSync(m_display, False);
            return fail("cannot copy the screen: " + ErrorTrap::describe(m_display, *error));
        }
        m_frozen = copy;
        return {};
    }

    void thaw() override {
        std::lock_guard lock(m_mutex);
        release_frozen();
    }

    unsigned long frozen_drawable() const override { return m_frozen; }

    Result<std::vector<ScreenInfo>> list_screens() override {
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return Failure{s.error()};
        }
        std::vector<ScreenInfo> screens;
        if (m_has_monitors) {
            ErrorTrap trap(m_display);
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(m_display, m_root, True, &count);
            for (int i = 0; i < count; ++i) {
                const XRRMonitorInfo& m = monitors[i];
                if (m.width <= 0 || m.height <= 0) {
                    continue;
                }
                ScreenInfo info;
                info.x = m.x;
                info.y = m.y;
                info.width = static_cast<std::uint32_t>(m.width);
                info.height = static_cast<std::uint32_t>(m.height);
                if (m.name != None) {
                    if (char* name = XGetAtomName(m_display, m.name)) {
                        info.name = name;
                        XFree(name);
                    }
                }
                screens.push_back(std::move(info));
            }
            if (monitors) {
                XRRFreeMonitors(monitors);
            }
            if (auto error = trap.first_error()) {
                return fail("XRRGetMonitors failed: " + ErrorTrap::describe(m_display, *error));
            }
        }
        if (screens.empty()) {
            // No RandR 1.5, or no active monitor: the root window is the screen.
            auto root = root_size();
            if (!root) {
                return Failure{root.error()};
            }
            screens.push_back(ScreenInfo{0, 0, root->width, root->height, "default"});
        }
        return screens;
    }

    // Pixels come from the root window, so they show what is on screen,
    // overlapping windows included. A screen reaching beyond the root window
    // (possible with `xrandr --setmonitor`) gets the part inside the root and
    // opaque black elsewhere, so the result is always width × height. A screen
    // with no pixel inside the root fails instead: a wholly black image would
    // hide the misconfiguration.
    Result<RgbaBuffer> capture(const ScreenInfo& screen) override {
        if (screen.width == 0 || screen.height == 0) {
            return fail("the screen is empty");
        }
        if (screen.width > max_side || screen.height > max_side) {
            return fail("the screen is larger than X allows");
        }
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return Failure{s.error()};
        }
        auto root = root_size();
        if (!root) {
            return Failure{root.error()};
        }
        // 64-bit arithmetic: x + width may not fit in 32 bits.
        const std::int64_t left = std::max<std::int64_t>(screen.x, 0);
        const std::int64_t top = std::max<std::int64_t>(screen.y, 0);
        const std::int64_t right =
            std::min<std::int64_t>(std::int64_t{screen.x} + screen.width, root->width);
        const std::int64_t bottom =
            std::min<std::int64_t>(std::int64_t{screen.y} + screen.height, root->height);
        if (left >= right || top >= bottom) {
            return fail("the screen lies outside the root window");
        }
        const Rect inside{static_cast<int>(left), static_cast<int>(top),
                          static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};

        XImage* image = nullptr;
        ImagePtr owned;
        if (m_shm_usable) {
            auto grabbed = grab_shm(inside);
            if (!grabbed) {
                return Failure{grabbed.error()};
            }
            image = *grabbed;
        }
        if (!image) {
            auto grabbed = grab_plain(inside);
            if (!grabbed) {
                return Failure{grabbed.error()};
            }
            owned = std::move(*grabbed);
            image = owned.get();
        }

        x11::PixelLayout layout;
        layout.bits_per_pixel = image->bits_per_pixel;
        layout.msb_first = image->byte_order == MSBFirst;
        layout.red_mask = static_cast<std::uint32_t>(m_visual->red_mask);
        layout.green_mask = static_cast<std::uint32_t>(m_visual->green_mask);
        layout.blue_mask = static_cast<std::uint32_t>(m_visual->blue_mask);
        if (Result<void> s = x11::check_layout(layout); !s) {
            return Failure{s.error()};
        }

        RgbaBuffer out;
        out.width = screen.width;
        out.height = screen.height;
        out.pixels.resize(std::size_t{screen.width} * screen.height * 4);
        const std::size_t stride = std::size_t{screen.width} * 4;
        const bool partial = inside.width != screen.width || inside.height != screen.height;
        if (partial) {
            // resize() zeroed the buffer; only the alpha of the outside is missing.
            for (std::size_t i = 3; i < out.pixels.size(); i += 4) {
                out.pixels[i] = 255;
            }
        }
        std::uint8_t* dst = out.pixels.data() +
                            static_cast<std::size_t>(inside.y - std::int64_t{screen.y}) * stride +
                            static_cast<std::size_t>(inside.x - std::int64_t{screen.x}) * 4;
        x11::to_rgba(layout, reinterpret_cast<const std::uint8_t*>(image->data),
                     static_cast<std::size_t>(image->bytes_per_line), inside.width, inside.height, dst,
                     stride);
        return out;
    }

private:
    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    // Opens the connection on first use (and again after a failed attempt).
    Result<void> connect() {
        if (m_display) {
            return {};
        }
        const char* name = m_display_name.empty() ? nullptr : m_display_name.c_str();
        Display* display = XOpenDisplay(name);
        if (!display) {
            return fail(std::string("cannot open display ") + XDisplayName(name));
        }
        const int screen = DefaultScreen(display);
        Visual* visual = DefaultVisual(display, screen);
        if (visual->c_class != TrueColor) {
            XCloseDisplay(display);
            return fail("unsupported visual: only TrueColor displays can be captured");
        }
        m_display = display;
        m_root = RootWindow(display, screen);
        m_visual = visual;
        m_depth = DefaultDepth(display, screen);

        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        m_has_monitors = XRRQueryExtension(display, &event_base, &error_base) &&
                         XRRQueryVersion(display, &major, &minor) &&
                         (major > 1 || (major == 1 && minor >= 5));
        m_shm_usable = XShmQueryExtension(display);
        return {};
    }

    // Asked every time: the root window changes size when monitors change.
    Result<Size> root_size() {
        Window root_return = None;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (!XGetGeometry(m_display, m_root, &root_return, &x, &y, &width, &height, &border,
                          &depth)) {
            return fail("cannot read the root window's size");
        }
        return Size{width, height};
    }

    // The image, or nullptr when shared memory turned out to be unusable
    // (e.g. a remote display); the caller then falls back to XGetImage.
    Result<XImage*> grab_shm(const Rect& r) {
        if (!m_shm_image || static_cast<unsigned>(m_shm_image->width) != r.width ||
            static_cast<unsigned>(m_shm_image->height) != r.height) {
            if (m_shm_image) {
                // The data belongs to the segment, not to the image.
                m_shm_image->data = nullptr;
                XDestroyImage(m_shm_image);
                m_shm_image = nullptr;
            }
            XImage* image = XShmCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth),
                                            ZPixmap, nullptr, &m_shm, r.width, r.height);
            if (!image) {
                return fail("XShmCreateImage failed");
            }
            const std::size_t needed = static_cast<std::size_t>(image->bytes_per_line) * r.height;
            // A segment large enough is kept: screens of several sizes share it.
            if (needed > m_shm_capacity && !create_segment(needed)) {
                image->data = nullptr;
                XDestroyImage(image);
                release_shm();
                m_shm_usable = false;
                return static_cast<XImage*>(nullptr);
            }
            image->data = m_shm.shmaddr;
            m_shm_image = image;
        }
        ErrorTrap trap(m_display);
        const Bool ok = XShmGetImage(m_display, source(), m_shm_image, r.x, r.y, AllPlanes);
        if (auto error = trap.first_error()) {
            return fail("XShmGetImage failed: " + ErrorTrap::describe(m_display, *error));
        }
        if (!ok) {
            return fail("XShmGetImage failed");
        }
        return m_shm_image;
    }

    Result<ImagePtr> grab_plain(const Rect& r) {
        ErrorTrap trap(m_display);
        ImagePtr image(XGetImage(m_display, source(), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap));
        if (auto error = trap.first_error()) {
            return fail("XGetImage failed: " + ErrorTrap::describe(m_display, *error));
        }
        if (!image) {
            return fail("XGetImage failed");
        }
        return image;
    }

    // Replaces the segment with one of `size` bytes that the server has
    // attached. False when the server cannot share memory with us.
    bool create_segment(std::size_t size) {
        detach_segment();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return false;
        }
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        m_shm.shmid = id;
        m_shm.shmaddr = static_cast<char*>(address);
        m_shm.readOnly = False;
        Bool attached = False;
        std::optional<XErrorEvent> error;
        {
            ErrorTrap trap(m_display);
            attached = XShmAttach(m_display, &m_shm);
            // The attach has no reply: only a round trip brings its error.
            XSync(m_display, False);
            error = trap.first_error();
        }
        // Marked for removal now, so the segment goes away with its last
        // user even if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached || error) {
            shmdt(address);
            m_shm = XShmSegmentInfo{};
            return false;
        }
        m_shm_attached = true;
        m_shm_capacity = size;
        return true;
    }

    void detach_segment() {
        if (m_shm_attached) {
            XShmDetach(m_display, &m_shm);
            XSync(m_display, False);
            shmdt(m_shm.shmaddr);
        }
        m_shm = XShmSegmentInfo{};
        m_shm_attached = false;
        m_shm_capacity = 0;
    }

    void release_shm() {
        if (m_shm_image) {
            m_shm_image->data = nullptr;
            XDestroyImage(m_shm_image);
            m_shm_image = nullptr;
        }
        detach_segment();
    }

    // Captures read the frozen copy while there is one.
    Drawable source() const { return m_frozen != None ? m_frozen.load() : m_root; }

    void release_frozen() {
        if (m_frozen != None) {
            XFreePixmap(m_display, m_frozen);
            XFlush(m_display);
            m_frozen = None;
        }
    }

    std::mutex m_mutex;
    std::atomic<unsigned long> m_frozen{None};
    std::string m_display_name;
    Display* m_display = nullptr;
    Window m_root = None;
    Visual* m_visual = nullptr;
    int m_depth = 0;
    bool m_has_monitors = false;
    bool m_shm_usable = false;
    XShmSegmentInfo m_shm{};
    bool m_shm_attached = false;
    std::size_t m_shm_capacity = 0;
    XImage* m_shm_image = nullptr;
};

} // namespace

std::unique_ptr<ScreenSource> make_x11_screen_source() { return make_x11_screen_source(std::string()); }

std::unique_ptr<ScreenSource> make_x11_screen_source(const std::string& display_name) {
    return std::make_unique<X11ScreenSource>(display_name);
}

} // namespace shell
