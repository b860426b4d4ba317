#include "x11_screens.hpp"

#include "../cairo_holders.hpp"
#include "../memory_trim.hpp"
#include "x11_error_trap.hpp"
#include "x11_pixels.hpp"
#include "x11_screens_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shell {
namespace {

using x11::ErrorTrap;

using lumivora::common::c_handle;

// XDestroyImage is a macro: these give it an address.
void destroy_image(XImage* image)
{
    XDestroyImage(image);
}
// An image over a shared memory segment: the data belongs to the segment,
// not to the image.
void destroy_image_header(XImage* image)
{
    image->data = nullptr;
    XDestroyImage(image);
}
using ImagePtr = c_handle<XImage, destroy_image>;
using ShmImagePtr = c_handle<XImage, destroy_image_header>;
// What Xlib hands out with XFree.
template <class T>
using XMemory = c_handle<T, XFree>;

struct Rect {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// X sizes travel as 16-bit numbers, so nothing larger can be read.
constexpr std::uint32_t max_side = 65535;

// A frozen copy lent out: the pixmap stays until the last holder (this, or
// a surface made from it) lets go of `keep`.
class LentPixmap final : public X11FrozenStill, public std::enable_shared_from_this<LentPixmap> {
public:
    LentPixmap(Pixmap pixmap, std::uint32_t width, std::uint32_t height, std::shared_ptr<const void> keep)
        : m_pixmap(pixmap), m_width(width), m_height(height), m_keep(std::move(keep))
    {}

    std::uint32_t width() const override { return m_width; }
    std::uint32_t height() const override { return m_height; }
    unsigned long pixmap() const override { return m_pixmap; }

    // The whole copy is shown as it is, borrowed; any other part is copied
    // into a pixmap of its own, on the server, before this returns.
    cairo_surface_t* part(cairo_surface_t* target, int x, int y, int width, int height) const override
    {
        if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_XLIB || width <= 0 || height <= 0)
            return nullptr;
        Display* display = cairo_xlib_surface_get_display(target);
        Screen* screen = cairo_xlib_surface_get_screen(target);
        Visual* visual = DefaultVisualOfScreen(screen);
        static cairo_user_data_key_t keeping;
        if (x == 0 && y == 0 && width == static_cast<int>(m_width) && height == static_cast<int>(m_height)) {
            cairo_surface_t* still = cairo_xlib_surface_create(display, m_pixmap, visual, width, height);
            cairo_surface_set_user_data(
                still, &keeping, new std::shared_ptr<const LentPixmap>(shared_from_this()),
                [](void* keep) { delete static_cast<std::shared_ptr<const LentPixmap>*>(keep); });
            return still;
        }
        Pixmap pixmap
            = XCreatePixmap(display, RootWindowOfScreen(screen), static_cast<unsigned>(width),
                            static_cast<unsigned>(height), static_cast<unsigned>(DefaultDepthOfScreen(screen)));
        cairo_surface_t* still = cairo_xlib_surface_create(display, pixmap, visual, width, height);
        {
            CairoSurface source(cairo_xlib_surface_create(display, m_pixmap, visual, static_cast<int>(m_width),
                                                          static_cast<int>(m_height)));
            CairoContext cr(cairo_create(still));
            cairo_set_source_rgb(cr.get(), 0, 0, 0);
            cairo_paint(cr.get());
            cairo_set_source_surface(cr.get(), source.get(), -x, -y);
            cairo_paint(cr.get());
        }
        cairo_surface_flush(still);
        XSync(display, False);
        // The pixmap lives as long as the surface.
        struct Free {
            Display* display;
            Pixmap pixmap;
        };
        static cairo_user_data_key_t freeing;
        cairo_surface_set_user_data(still, &freeing, new Free {display, pixmap}, [](void* data) {
            auto* f = static_cast<Free*>(data);
            XFreePixmap(f->display, f->pixmap);
            delete f;
        });
        return still;
    }

private:
    Pixmap m_pixmap;
    std::uint32_t m_width;
    std::uint32_t m_height;
    std::shared_ptr<const void> m_keep;
};

class X11ScreenSource final : public ScreenSource {
public:
    explicit X11ScreenSource(std::string display_name) : m_display_name(std::move(display_name)) {}

    ~X11ScreenSource() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_reap.notify_all();
        if (m_reaper.joinable()) {
            m_reaper.join();
        }
        std::lock_guard lock(m_mutex);
        if (m_display) {
            // Whoever borrowed a frozen copy is done with it by now: the app
            // closes its windows before its screen source.
            if (m_frame) {
                free_frame(*m_frame);
            }
            for (auto& frame : m_retired) {
                free_frame(*frame);
            }
            release_shm();
            XCloseDisplay(m_display);
        }
    }

    // The copy is kept from one overlay to the next (for a while, see
    // keep_for) and only replaced when the root changes size or the last
    // copy is still lent out: a new
    // desktop-sized pixmap costs the X server a page fault per page, which on
    // a 4K screen takes longer than the copy itself.
    Result<void> freeze() override
    {
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return s;
        }
        auto root = root_size();
        if (!root) {
            return Failure {root.error()};
        }
        m_is_frozen = false;
        m_reap_armed = false;
        free_returned_frames();
        if (m_frame && (m_frame->width != root->width || m_frame->height != root->height || m_frame.use_count() > 1)) {
            m_retired.push_back(std::move(m_frame));
        }
        if (!m_frame) {
            auto made = make_frame(*root);
            if (!made) {
                return Failure {made.error()};
            }
            m_frame = std::move(*made);
        }
        ErrorTrap trap(m_display);
        XGCValues values {};
        // What is on screen: the root's pixels with every window over them.
        values.subwindow_mode = IncludeInferiors;
        GC gc = XCreateGC(m_display, m_frame->pixmap, GCSubwindowMode, &values);
        XCopyArea(m_display, m_root, m_frame->pixmap, gc, 0, 0, root->width, root->height, 0, 0);
        XFreeGC(m_display, gc);
        // Other connections (the window that shows the copy) may use it as
        // soon as this returns, and captures read its memory directly.
        XSync(m_display, False);
        if (auto error = trap.first_error()) {
            free_frame(*m_frame);
            m_frame.reset();
            return fail("cannot copy the screen: " + ErrorTrap::describe(m_display, *error));
        }
        m_is_frozen = true;
        return {};
    }

    void thaw() override
    {
        std::lock_guard lock(m_mutex);
        m_is_frozen = false;
        free_returned_frames();
        arm_reaper();
    }

    std::shared_ptr<const FrozenStill> lend_frozen() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_is_frozen || !m_frame) {
            return nullptr;
        }
        return std::make_shared<LentPixmap>(m_frame->pixmap, m_frame->width, m_frame->height, m_frame);
    }

    Result<std::vector<ScreenInfo>> list_screens() override
    {
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return Failure {s.error()};
        }
        std::vector<ScreenInfo> screens;
        if (m_has_monitors) {
            ErrorTrap trap(m_display);
            int count = 0;
            c_handle<XRRMonitorInfo, XRRFreeMonitors> monitors(XRRGetMonitors(m_display, m_root, True, &count));
            for (int i = 0; i < count; ++i) {
                const XRRMonitorInfo& m = monitors.get()[i];
                if (m.width <= 0 || m.height <= 0) {
                    continue;
                }
                ScreenInfo info;
                info.x = m.x;
                info.y = m.y;
                info.width = static_cast<std::uint32_t>(m.width);
                info.height = static_cast<std::uint32_t>(m.height);
                if (m.name != None) {
                    if (XMemory<char> name {XGetAtomName(m_display, m.name)})
                        info.name = name.get();
                }
                screens.push_back(std::move(info));
            }
            if (auto error = trap.first_error()) {
                return fail("XRRGetMonitors failed: " + ErrorTrap::describe(m_display, *error));
            }
        }
        if (screens.empty()) {
            // No RandR 1.5, or no active monitor: the root window is the screen.
            auto root = root_size();
            if (!root) {
                return Failure {root.error()};
            }
            screens.push_back(ScreenInfo {0, 0, root->width, root->height, "default"});
        }
        return screens;
    }

    // The window manager's list, bottom to top, gives the windows the user
    // sees and _NET_FRAME_EXTENTS the frames it drew around them. Without a
    // window manager, the root's mapped children are the windows, without
    // frames.
    Result<std::vector<DesktopRect>> window_frames() override
    {
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return Failure {s.error()};
        }
        ErrorTrap trap(m_display);
        std::vector<::Window> stacking = window_list(m_root, "_NET_CLIENT_LIST_STACKING");
        const bool managed = !stacking.empty();
        if (!managed) {
            ::Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            const bool listed = XQueryTree(m_display, m_root, &root, &parent, &children, &count);
            XMemory<::Window> owned_children(children);
            if (listed) {
                stacking.assign(children, children + count);
            }
        }
        const Atom desktop_type = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        std::vector<DesktopRect> frames;
        for (auto window = stacking.rbegin(); window != stacking.rend(); ++window) {
            XWindowAttributes attributes {};
            // A window may go away meanwhile: its errors are trapped and it is left out.
            if (!XGetWindowAttributes(m_display, *window, &attributes) || attributes.map_state != IsViewable) {
                continue;
            }
            if (!managed && attributes.override_redirect) {
                continue;
            }
            // The desktop's background window would be picked wherever no
            // window is: a click there picks nothing instead.
            auto types = atom_list(*window, "_NET_WM_WINDOW_TYPE");
            if (std::find(types.begin(), types.end(), desktop_type) != types.end()) {
                continue;
            }
            int x = 0, y = 0;
            ::Window child = None;
            if (!XTranslateCoordinates(m_display, *window, m_root, 0, 0, &x, &y, &child)) {
                continue;
            }
            std::int64_t border = attributes.border_width;
            std::int64_t left = border, right = border, top = border, bottom = border;
            auto extents = cardinal_list(*window, "_NET_FRAME_EXTENTS");
            if (extents.size() == 4) {
                left += extents[0];
                right += extents[1];
                top += extents[2];
                bottom += extents[3];
            }
            DesktopRect frame;
            frame.x = static_cast<std::int32_t>(x - left);
            frame.y = static_cast<std::int32_t>(y - top);
            frame.width = static_cast<std::uint32_t>(attributes.width + left + right);
            frame.height = static_cast<std::uint32_t>(attributes.height + top + bottom);
            frames.push_back(frame);
        }
        (void)trap.first_error();
        return frames;
    }

    // Pixels come from the root window, so they show what is on screen,
    // overlapping windows included. A screen reaching beyond the root window
    // (possible with `xrandr --setmonitor`) gets the part inside the root and
    // opaque black elsewhere, so the result is always width × height. A screen
    // with no pixel inside the root fails instead: a wholly black image would
    // hide the misconfiguration.
    Result<RgbaBuffer> capture(const ScreenInfo& screen) override
    {
        if (screen.width == 0 || screen.height == 0) {
            return fail("the screen is empty");
        }
        if (screen.width > max_side || screen.height > max_side) {
            return fail("the screen is larger than X allows");
        }
        std::lock_guard lock(m_mutex);
        if (Result<void> s = connect(); !s) {
            return Failure {s.error()};
        }
        auto root = root_size();
        if (!root) {
            return Failure {root.error()};
        }
        // 64-bit arithmetic: x + width may not fit in 32 bits.
        const std::int64_t left = std::max<std::int64_t>(screen.x, 0);
        const std::int64_t top = std::max<std::int64_t>(screen.y, 0);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t {screen.x} + screen.width, root->width);
        const std::int64_t bottom = std::min<std::int64_t>(std::int64_t {screen.y} + screen.height, root->height);
        if (left >= right || top >= bottom) {
            return fail("the screen lies outside the root window");
        }
        const Rect inside {static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(right - left),
                           static_cast<unsigned>(bottom - top)};

        XImage* image = nullptr;
        ImagePtr owned;
        XImage in_frame {};
        if (m_is_frozen && m_frame->shm.shmaddr) {
            // The frozen pixels are already in our memory.
            in_frame.width = static_cast<int>(inside.width);
            in_frame.height = static_cast<int>(inside.height);
            in_frame.bits_per_pixel = m_frame->bits_per_pixel;
            in_frame.bytes_per_line = static_cast<int>(m_frame->stride);
            in_frame.byte_order = ImageByteOrder(m_display);
            in_frame.data
                = m_frame->shm.shmaddr + static_cast<std::size_t>(inside.y) * m_frame->stride
                  + static_cast<std::size_t>(inside.x) * static_cast<std::size_t>(m_frame->bits_per_pixel / 8);
            image = &in_frame;
        }
        if (!image && m_shm_usable) {
            auto grabbed = grab_shm(inside);
            if (!grabbed) {
                return Failure {grabbed.error()};
            }
            image = *grabbed;
        }
        if (!image) {
            auto grabbed = grab_plain(inside);
            if (!grabbed) {
                return Failure {grabbed.error()};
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
            return Failure {s.error()};
        }

        RgbaBuffer out;
        out.width = screen.width;
        out.height = screen.height;
        out.pixels.resize(std::size_t {screen.width} * screen.height * 4);
        const std::size_t stride = std::size_t {screen.width} * 4;
        const bool partial = inside.width != screen.width || inside.height != screen.height;
        if (partial) {
            // resize() zeroed the buffer; only the alpha of the outside is missing.
            for (std::size_t i = 3; i < out.pixels.size(); i += 4) {
                out.pixels[i] = 255;
            }
        }
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(inside.y - std::int64_t {screen.y}) * stride
                            + static_cast<std::size_t>(inside.x - std::int64_t {screen.x}) * 4;
        x11::to_rgba(layout, reinterpret_cast<const std::uint8_t*>(image->data),
                     static_cast<std::size_t>(image->bytes_per_line), inside.width, inside.height, dst, stride);
        return out;
    }

private:
    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    // A 32-bit property's items; empty when the window has none of that name.
    template <typename Item>
    std::vector<Item> property_items(::Window window, const char* name, Atom type)
    {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Item> items;
        Atom property = XInternAtom(m_display, name, False);
        const bool read = XGetWindowProperty(m_display, window, property, 0, 4096, False, type, &actual, &format,
                                             &count, &after, &data)
                          == Success;
        XMemory<unsigned char> owned_data(data);
        if (read && data && format == 32) {
            // Xlib hands 32-bit items as longs.
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                items.push_back(static_cast<Item>(values[i]));
            }
        }
        return items;
    }
    std::vector<::Window> window_list(::Window window, const char* name)
    {
        return property_items<::Window>(window, name, XA_WINDOW);
    }
    std::vector<Atom> atom_list(::Window window, const char* name)
    {
        return property_items<Atom>(window, name, XA_ATOM);
    }
    std::vector<long> cardinal_list(::Window window, const char* name)
    {
        return property_items<long>(window, name, XA_CARDINAL);
    }

    // Opens the connection on first use (and again after a failed attempt).
    Result<void> connect()
    {
        if (m_display) {
            return {};
        }
        const char* name = m_display_name.empty() ? nullptr : m_display_name.c_str();
        c_handle<Display, XCloseDisplay> opened(XOpenDisplay(name));
        if (!opened) {
            return fail(std::string("cannot open display ") + XDisplayName(name));
        }
        Display* display = opened.get();
        const int screen = DefaultScreen(display);
        Visual* visual = DefaultVisual(display, screen);
        if (visual->c_class != TrueColor) {
            return fail("unsupported visual: only TrueColor displays can be captured");
        }
        // From here the source closes the connection (in its destructor,
        // after what it made on it).
        m_display = opened.release();
        m_root = RootWindow(display, screen);
        m_visual = visual;
        m_depth = DefaultDepth(display, screen);

        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        m_has_monitors = XRRQueryExtension(display, &event_base, &error_base)
                         && XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
        m_shm_usable = XShmQueryExtension(display);
        Bool shared_pixmaps = False;
        m_shm_pixmaps = m_shm_usable && XShmQueryVersion(display, &major, &minor, &shared_pixmaps) && shared_pixmaps
                        && XShmPixmapFormat(display) == ZPixmap;
        return {};
    }

    // Where a frozen copy lives: a pixmap in a segment shared with the X
    // server where it can, so that captures read it from memory; a plain
    // pixmap elsewhere (a remote display), read with XGetImage.
    struct FrozenFrame {
        Pixmap pixmap = None;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        XShmSegmentInfo shm {}; // shmaddr is null for a plain pixmap
        std::size_t stride = 0;
        int bits_per_pixel = 0;
    };

    Result<std::shared_ptr<FrozenFrame>> make_frame(const Size& size)
    {
        auto frame = std::make_shared<FrozenFrame>();
        frame->width = size.width;
        frame->height = size.height;
        if (m_shm_pixmaps) {
            if (ShmImagePtr probe {XShmCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap,
                                                   nullptr, &frame->shm, size.width, size.height)}) {
                // The server lays the pixmap out as it would this image.
                frame->stride = static_cast<std::size_t>(probe->bytes_per_line);
                frame->bits_per_pixel = probe->bits_per_pixel;
            }
            if (frame->stride && frame->bits_per_pixel % 8 == 0
                && attach_segment(frame->stride * size.height, frame->shm)) {
                ErrorTrap trap(m_display);
                frame->pixmap = XShmCreatePixmap(m_display, m_root, frame->shm.shmaddr, &frame->shm, size.width,
                                                 size.height, static_cast<unsigned>(m_depth));
                XSync(m_display, False);
                if (!trap.first_error() && frame->pixmap != None) {
                    return frame;
                }
                frame->pixmap = None;
                detach_segment(frame->shm);
            }
            frame->shm = XShmSegmentInfo {};
            // Shared pixmaps were offered but do not work here.
            m_shm_pixmaps = false;
        }
        ErrorTrap trap(m_display);
        frame->pixmap = XCreatePixmap(m_display, m_root, size.width, size.height, static_cast<unsigned>(m_depth));
        XSync(m_display, False);
        if (auto error = trap.first_error()) {
            return fail("cannot copy the screen: " + ErrorTrap::describe(m_display, *error));
        }
        return frame;
    }

    void free_frame(FrozenFrame& frame)
    {
        if (frame.pixmap != None) {
            XFreePixmap(m_display, frame.pixmap);
            frame.pixmap = None;
        }
        detach_segment(frame.shm);
        XFlush(m_display);
    }

    // Copies that were replaced while lent go once nobody shows them.
    void free_returned_frames()
    {
        std::erase_if(m_retired, [this](std::shared_ptr<FrozenFrame>& frame) {
            if (frame.use_count() > 1) {
                return false;
            }
            free_frame(*frame);
            return true;
        });
    }

    // Asked every time: the root window changes size when monitors change.
    Result<Size> root_size()
    {
        Window root_return = None;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (!XGetGeometry(m_display, m_root, &root_return, &x, &y, &width, &height, &border, &depth)) {
            return fail("cannot read the root window's size");
        }
        return Size {width, height};
    }

    // The image, or nullptr when shared memory turned out to be unusable
    // (e.g. a remote display); the caller then falls back to XGetImage.
    Result<XImage*> grab_shm(const Rect& r)
    {
        if (!m_shm_image || static_cast<unsigned>(m_shm_image->width) != r.width
            || static_cast<unsigned>(m_shm_image->height) != r.height) {
            m_shm_image.reset();
            ShmImagePtr image(XShmCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, nullptr,
                                              &m_shm, r.width, r.height));
            if (!image) {
                return fail("XShmCreateImage failed");
            }
            const std::size_t needed = static_cast<std::size_t>(image->bytes_per_line) * r.height;
            // A segment large enough is kept: screens of several sizes share it.
            if (needed > m_shm_capacity && !create_segment(needed)) {
                image.reset();
                release_shm();
                m_shm_usable = false;
                return static_cast<XImage*>(nullptr);
            }
            image->data = m_shm.shmaddr;
            m_shm_image = std::move(image);
        }
        ErrorTrap trap(m_display);
        const Bool ok = XShmGetImage(m_display, source(), m_shm_image.get(), r.x, r.y, AllPlanes);
        if (auto error = trap.first_error()) {
            return fail("XShmGetImage failed: " + ErrorTrap::describe(m_display, *error));
        }
        if (!ok) {
            return fail("XShmGetImage failed");
        }
        return m_shm_image.get();
    }

    Result<ImagePtr> grab_plain(const Rect& r)
    {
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

    // Replaces the capture segment with one of `size` bytes that the server
    // has attached. False when the server cannot share memory with us.
    bool create_segment(std::size_t size)
    {
        detach_segment(m_shm);
        if (!attach_segment(size, m_shm)) {
            return false;
        }
        m_shm_capacity = size;
        return true;
    }

    bool attach_segment(std::size_t size, XShmSegmentInfo& shm)
    {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return false;
        }
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        shm.shmid = id;
        shm.shmaddr = static_cast<char*>(address);
        shm.readOnly = False;
        Bool attached = False;
        std::optional<XErrorEvent> error;
        {
            ErrorTrap trap(m_display);
            attached = XShmAttach(m_display, &shm);
            // The attach has no reply: only a round trip brings its error.
            XSync(m_display, False);
            error = trap.first_error();
        }
        // Marked for removal now, so the segment goes away with its last
        // user even if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached || error) {
            shmdt(address);
            shm = XShmSegmentInfo {};
            return false;
        }
        return true;
    }

    // A segment is attached exactly when it has an address.
    void detach_segment(XShmSegmentInfo& shm)
    {
        if (shm.shmaddr) {
            XShmDetach(m_display, &shm);
            XSync(m_display, False);
            shmdt(shm.shmaddr);
        }
        shm = XShmSegmentInfo {};
    }

    void release_shm()
    {
        m_shm_image.reset();
        detach_segment(m_shm);
        m_shm_capacity = 0;
    }

    // A desktop-sized copy and the capture's shared memory are kept this
    // long after the last capture, for an overlay opened again soon (made
    // anew, the copy's pages cost the 4K overlay's first frame some 70 ms);
    // then the memory goes back (at 4K, 33 MB shared with the X server).
    static constexpr auto keep_for = std::chrono::seconds(30);

    // Called with m_mutex held.
    void arm_reaper()
    {
        m_reap_at = std::chrono::steady_clock::now() + keep_for;
        m_reap_armed = true;
        if (!m_reaper.joinable()) {
            m_reaper = std::thread([this] { reap(); });
        }
        m_reap.notify_all();
    }

    void reap()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (!m_reap_armed) {
                m_reap.wait(lock);
                continue;
            }
            if (m_reap.wait_until(lock, m_reap_at) != std::cv_status::timeout || !m_reap_armed || m_is_frozen) {
                continue;
            }
            if (m_frame && m_frame.use_count() > 1) {
                // Still shown by an overlay: asked again later.
                m_reap_at = std::chrono::steady_clock::now() + keep_for;
                continue;
            }
            m_reap_armed = false;
            if (m_frame) {
                free_frame(*m_frame);
                m_frame.reset();
            }
            free_returned_frames();
            release_shm();
            if (m_display) {
                XFlush(m_display);
            }
            trim_idle_memory();
        }
    }

    // Captures read the frozen copy while there is one.
    Drawable source() const { return m_is_frozen ? m_frame->pixmap : m_root; }

    std::mutex m_mutex;
    std::condition_variable m_reap;
    std::thread m_reaper;
    std::chrono::steady_clock::time_point m_reap_at;
    bool m_reap_armed = false;
    bool m_stopping = false;
    std::shared_ptr<FrozenFrame> m_frame;
    std::vector<std::shared_ptr<FrozenFrame>> m_retired;
    bool m_is_frozen = false;
    bool m_shm_pixmaps = false;
    std::string m_display_name;
    Display* m_display = nullptr;
    Window m_root = None;
    Visual* m_visual = nullptr;
    int m_depth = 0;
    bool m_has_monitors = false;
    bool m_shm_usable = false;
    XShmSegmentInfo m_shm {};
    std::size_t m_shm_capacity = 0;
    ShmImagePtr m_shm_image;
};

} // namespace

std::unique_ptr<ScreenSource> make_x11_screen_source()
{
    return make_x11_screen_source(std::string());
}

std::unique_ptr<ScreenSource> make_x11_screen_source(const std::string& display_name)
{
    return std::make_unique<X11ScreenSource>(display_name);
}

} // namespace shell
