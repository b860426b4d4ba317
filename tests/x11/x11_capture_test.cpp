// Capture against a private Xvfb: pixels painted onto the root window must
// come back exactly, and monitors defined with xrandr must be listed.

#include "x11_test_support.hpp"

#include "../support/xvfb_server.hpp"
#include "shell/x11/x11_screens.hpp"
#include "shell/x11/x11_screens_display.hpp"
#include "shell/x11/x11_error_trap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <X11/Xutil.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using shell::ScreenInfo;
using testsupport::run_program;
using testsupport::XvfbConfig;
using testsupport::XvfbServer;
using x11_test::Canvas;
using x11_test::DisplayPtr;
using x11_test::shows_canvas;

// The default server size. Two monitors of 640 by 480 side by side fill it exactly (2 × 640 =
// 1280), which the monitor test relies on.
constexpr unsigned width = 1280;
constexpr unsigned height = 480;

// A test first calls start() or start_default(), because the server, the painter and the source
// are null until then. The call is wrapped in ASSERT_NO_FATAL_FAILURE, since a fatal assertion
// inside a helper returns from the helper alone and the test would go on with null pointers. After
// that, noise goes in through m_painter, comes out through m_source, and m_canvas holds what is
// expected.
class X11Capture : public ::testing::Test {
protected:
    // Starts the server, paints noise and makes a source for it.
    void start(XvfbConfig config)
    {
        // A display name is only known once the server has started, so painter and source both
        // come after it.
        auto server = XvfbServer::start(config);
        ASSERT_TRUE(server.ok()) << server.error();
        m_server = std::move(*server);
        // This connection stays open for the whole test so the painted
        // pixels and defined monitors are never lost to a server reset.
        m_painter.reset(XOpenDisplay(m_server->display_name().c_str()));
        // Checked before painting, since XOpenDisplay returns null on failure and paint_noise
        // needs a live connection.
        ASSERT_NE(m_painter, nullptr) << "cannot connect to " << m_server->display_name();
        m_canvas = x11_test::paint_noise(m_painter.get(), 0x5eed0001);
        // The canvas must have the requested size; otherwise the rectangles that the tests derive
        // from that size would miss the edges they aim at.
        ASSERT_EQ(m_canvas.width, config.width);
        ASSERT_EQ(m_canvas.height, config.height);
        // The source gets the display's name and not m_painter, so what it captures was painted by
        // a different connection.
        m_source = shell::make_x11_screen_source(m_server->display_name());
    }

    // For tests that need no special server: depth 24 with the red, green and blue masks checked.
    // Tests that pass extra server arguments or another depth call start() themselves.
    void start_default()
    {
        start(XvfbConfig {width, height, 24, {}});
        // A fatal failure in start() comes back here as a normal return. Without this check the
        // mask assertions would go on to judge a canvas that was never painted.
        if (HasFatalFailure()) {
            return;
        }
        // The usual layout, so these tests run the fast conversion.
        ASSERT_EQ(m_canvas.masks.red, 0xff0000u);
        ASSERT_EQ(m_canvas.masks.green, 0xff00u);
        ASSERT_EQ(m_canvas.masks.blue, 0xffu);
    }

    ::testing::AssertionResult captures(int x, int y, unsigned w, unsigned h)
    {
        // The rectangle is in root window coordinates, and x and y may be negative. The same four
        // numbers go to the capture and to the comparison, so a shifted picture counts as a
        // difference. The result is returned rather than asserted here, so that a failure is
        // reported at the line of the calling test.
        auto got = m_source->capture(ScreenInfo {x, y, w, h, "test"});
        if (!got) {
            return ::testing::AssertionFailure() << "capture failed: " << got.error();
        }
        return shows_canvas(*got, m_canvas, x, y, w, h);
    }

    // The one screen listed when no monitors are defined: the whole root.
    ::testing::AssertionResult lists_only_the_root(ScreenInfo* out)
    {
        // Compares with the file's width and height, so it suits only servers started at 1280 by
        // 480. The caller's ScreenInfo is written on success alone, which is why tests assert the
        // result before they read it.
        auto screens = m_source->list_screens();
        if (!screens) {
            return ::testing::AssertionFailure() << "listing failed: " << screens.error();
        }
        // The size is checked before front(), which is undefined on an empty list.
        if (screens->size() != 1) {
            return ::testing::AssertionFailure() << screens->size() << " screens listed";
        }
        const ScreenInfo& s = screens->front();
        if (s.x != 0 || s.y != 0 || s.width != width || s.height != height) {
            return ::testing::AssertionFailure() << "listed " << s.width << "x" << s.height << "+" << s.x << "+" << s.y;
        }
        *out = s;
        return ::testing::AssertionSuccess();
    }

    // Runs the real xrandr program against the private server. The -d argument is needed so that
    // it does not pick the display named in the environment. A program that could not be run and
    // one that returned a non-zero code are reported separately.
    void xrandr(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv {"xrandr", "-d", m_server->display_name()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto code = run_program(argv, 20s);
        ASSERT_TRUE(code.ok()) << code.error();
        ASSERT_EQ(*code, 0) << "xrandr failed";
    }

    // Members are destroyed in reverse order: the source and the painter's connection go first and
    // the server last, so that neither outlives the server it talks to.
    std::unique_ptr<XvfbServer> m_server;
    DisplayPtr m_painter;
    Canvas m_canvas;
    std::unique_ptr<shell::ScreenSource> m_source;
};

// Returns a pointer into the given vector, valid only while that vector lives unchanged, or null
// when no screen has that name. With equal names the first one wins.
const ScreenInfo* find(const std::vector<ScreenInfo>& screens, const std::string& name)
{
    auto it = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& s) { return s.name == name; });
    return it == screens.end() ? nullptr : &*it;
}

TEST_F(X11Capture, ListsTheServerOutputAsOneMonitor)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    ScreenInfo s;
    ASSERT_TRUE(lists_only_the_root(&s));
    // The test does not fix the name, only that there is one. On a server without RANDR a definite
    // name, "default", is expected instead.
    EXPECT_FALSE(s.name.empty());
}

TEST_F(X11Capture, WholeScreenIsPixelExact)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    auto screens = m_source->list_screens();
    ASSERT_TRUE(screens.ok()) << screens.error();
    ASSERT_EQ(screens->size(), 1u);
    // Passes on the listed screen itself instead of a rectangle made by hand, so this also shows
    // that listing and capture agree on coordinates.
    auto got = m_source->capture(screens->front());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(shows_canvas(*got, m_canvas, 0, 0, width, height));
}

TEST_F(X11Capture, OffsetRectangleIsPixelExact)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    // Odd sizes leave a remainder after the four-pixel steps.
    EXPECT_TRUE(captures(123, 45, 301, 207));
    // The bottom right corner: columns 1273 to 1279 and rows 477 to 479, ending exactly on the
    // last pixel. A width of 7 is one step of four pixels and three left over.
    EXPECT_TRUE(captures(width - 7, height - 3, 7, 3));
    // The smallest capture, with no complete four-pixel step at all.
    EXPECT_TRUE(captures(0, 0, 1, 1));
}

TEST_F(X11Capture, SegmentReuseAcrossSizesKeepsPixelsRight)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    // Large, small, large again, then the same size twice. If a reused segment kept its old row
    // length or old contents, the pixels of a later capture would not match.
    EXPECT_TRUE(captures(0, 0, width, height));
    EXPECT_TRUE(captures(10, 20, 64, 32));
    EXPECT_TRUE(captures(0, 0, width, height));
    EXPECT_TRUE(captures(500, 100, 333, 111));
    EXPECT_TRUE(captures(500, 100, 333, 111));
    // New pixels must show up: nothing is served from a stale copy.
    m_canvas = x11_test::paint_noise(m_painter.get(), 0x5eed0002);
    // The same rectangle as the last capture before repainting, so handing out the previous
    // picture again would fail here.
    EXPECT_TRUE(captures(500, 100, 333, 111));
    EXPECT_TRUE(captures(0, 0, width, height));
}

// Chosen behaviour: the part inside the root window, opaque black elsewhere.
TEST_F(X11Capture, ScreenPartlyOutsideRootIsPaddedWithOpaqueBlack)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    // Columns -50 to -1 are black and the other 150 are real. Rows 380 to 479 are real and the 200
    // below them are black.
    EXPECT_TRUE(captures(-50, height - 100, 200, 300));
    // This one leaves the root at the right and at the top: 30 of the 100 columns and 30 of the 50
    // rows are real.
    EXPECT_TRUE(captures(width - 30, -20, 100, 50));
    // Larger than the root on each side, which leaves a black frame 10 pixels wide around the
    // whole picture.
    EXPECT_TRUE(captures(-10, -10, width + 20, height + 20));
}

// Chosen behaviour: nothing of the screen is visible, so capture fails.
TEST_F(X11Capture, ScreenWhollyOutsideRootFails)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    // The first two touch the root without overlapping it: "right" starts at column 1280, one past
    // the last, and "left" covers columns -100 to -1. An off-by-one in the overlap test would let
    // them through.
    for (const ScreenInfo& s :
         {ScreenInfo {static_cast<int>(width), 0, 100, 100, "right"}, ScreenInfo {-100, 0, 100, 100, "left"},
          ScreenInfo {0, static_cast<int>(height) + 5, 10, 10, "below"},
          ScreenInfo {-300, -300, 100, 100, "above left"}}) {
        auto got = m_source->capture(s);
        ASSERT_FALSE(got.ok()) << s.name;
        EXPECT_NE(got.error().find("outside the root window"), std::string::npos) << got.error();
    }
    // This rectangle starts inside the root, so it is refused for its zero width and not for its
    // position.
    auto empty = m_source->capture(ScreenInfo {0, 0, 0, 10, "empty"});
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().find("empty"), std::string::npos) << empty.error();
    // A failure leaves the source usable.
    EXPECT_TRUE(captures(1, 2, 30, 40));
}

TEST_F(X11Capture, MonitorsDefinedWithSetmonitorAreListedAndCaptured)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    // The geometry reads width/millimetres x height/millimetres + x + y, and "none" attaches no
    // output. So "640/0x480/0+640+0" is 640 by 480 pixels at column 640, with no physical size
    // given.
    ASSERT_NO_FATAL_FAILURE(xrandr({"--setmonitor", "left", "640/0x480/0+0+0", "none"}));
    ASSERT_NO_FATAL_FAILURE(xrandr({"--setmonitor", "right", "640/0x480/0+640+0", "none"}));

    auto screens = m_source->list_screens();
    ASSERT_TRUE(screens.ok()) << screens.error();
    // Looked up by name, so the test depends neither on the order of the list nor on further
    // entries in it.
    const ScreenInfo* left = find(*screens, "left");
    const ScreenInfo* right = find(*screens, "right");
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(left->x, 0);
    EXPECT_EQ(left->y, 0);
    EXPECT_EQ(left->width, 640u);
    EXPECT_EQ(left->height, 480u);
    EXPECT_EQ(right->x, 640);
    EXPECT_EQ(right->y, 0);
    EXPECT_EQ(right->width, 640u);
    EXPECT_EQ(right->height, 480u);

    // The right monitor's pixels start at canvas column 640. A capture that ignored the monitor's
    // offset would return the noise of the left half and fail.
    auto right_pixels = m_source->capture(*right);
    ASSERT_TRUE(right_pixels.ok()) << right_pixels.error();
    EXPECT_TRUE(shows_canvas(*right_pixels, m_canvas, 640, 0, 640, 480));
    auto left_pixels = m_source->capture(*left);
    ASSERT_TRUE(left_pixels.ok()) << left_pixels.error();
    EXPECT_TRUE(shows_canvas(*left_pixels, m_canvas, 0, 0, 640, 480));

    // Deleting a monitor is seen by the next listing on the same connection.
    ASSERT_NO_FATAL_FAILURE(xrandr({"--delmonitor", "left"}));
    auto after = m_source->list_screens();
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(find(*after, "left"), nullptr);
    EXPECT_NE(find(*after, "right"), nullptr);
}

TEST_F(X11Capture, WithoutRandrTheRootWindowIsTheOnlyScreen)
{
    // The extra arguments make Xvfb run without RANDR. The size must stay at the default because
    // lists_only_the_root() compares with it.
    ASSERT_NO_FATAL_FAILURE(start(XvfbConfig {width, height, 24, {"-extension", "RANDR"}}));
    ScreenInfo s;
    ASSERT_TRUE(lists_only_the_root(&s));
    EXPECT_EQ(s.name, "default");
    auto got = m_source->capture(s);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(shows_canvas(*got, m_canvas, 0, 0, width, height));
}

TEST_F(X11Capture, WithoutShmXGetImageGivesTheSamePixels)
{
    // Without MIT-SHM the server cannot share memory with the capture. The three rectangles cover
    // the whole root, an inner part of odd size, and one that crosses the top left corner, where
    // 15 by 15 pixels are real and the rest black.
    ASSERT_NO_FATAL_FAILURE(start(XvfbConfig {width, height, 24, {"-extension", "MIT-SHM"}}));
    EXPECT_TRUE(captures(0, 0, width, height));
    EXPECT_TRUE(captures(123, 45, 301, 207));
    EXPECT_TRUE(captures(-5, -5, 20, 20));
}

TEST_F(X11Capture, Depth16IsScaledFromItsMasks)
{
    ASSERT_NO_FATAL_FAILURE(start(XvfbConfig {320, 200, 16, {}}));
    // Five bits of red, 0xf800, prove that the server really uses a narrow layout. Otherwise the
    // captures below could pass without any channel being scaled up to eight bits.
    ASSERT_EQ(m_canvas.masks.red, 0xf800u);
    EXPECT_TRUE(captures(0, 0, 320, 200));
    EXPECT_TRUE(captures(17, 9, 101, 77));
}

TEST_F(X11Capture, Depth30IsScaledFromItsMasks)
{
    ASSERT_NO_FATAL_FAILURE(start(XvfbConfig {320, 200, 30, {}}));
    // Ten bits of red, bits 20 to 29. Here channels have to be scaled down to eight bits.
    ASSERT_EQ(m_canvas.masks.red, 0x3ff00000u);
    EXPECT_TRUE(captures(0, 0, 320, 200));
    EXPECT_TRUE(captures(17, 9, 101, 77));
}

TEST_F(X11Capture, ConcurrentCapturesFromManyThreads)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    // One per thread, and each thread writes to its own alone, so no lock is needed. Failures are
    // kept as text and reported by the main thread; ok stays false until all five rounds have
    // passed.
    struct Job {
        ScreenInfo screen;
        bool ok = false;
        std::string failure;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 8; ++i) {
        // Each job has its own place and size, so pixels mixed up between threads would show. The
        // last one, i = 7, is 291 by 199 at (259, 77) and ends at (550, 276), still inside the
        // root.
        jobs.push_back(Job {ScreenInfo {i * 37, i * 11, 200u + 13u * static_cast<unsigned>(i),
                                        150u + 7u * static_cast<unsigned>(i), "t"},
                            false,
                            {}});
    }
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        // The thread keeps a reference to its job. That holds because the vector is complete
        // before the first thread starts and does not grow afterwards.
        threads.emplace_back([this, &job] {
            for (int round = 0; round < 5; ++round) {
                auto got = m_source->capture(job.screen);
                if (!got) {
                    job.failure = got.error();
                    return;
                }
                auto same
                    = shows_canvas(*got, m_canvas, job.screen.x, job.screen.y, job.screen.width, job.screen.height);
                if (!same) {
                    job.failure = same.message();
                    return;
                }
            }
            job.ok = true;
        });
    }
    for (auto& t : threads) {
        // Joining comes before the results are read, and it is required anyway: destroying a
        // std::thread that is still joinable ends the program.
        t.join();
    }
    for (const Job& job : jobs) {
        EXPECT_TRUE(job.ok) << job.failure;
    }
}

// Whether `drawable` exists on the server and holds the canvas, read through
// another connection with XGetImage, as a window showing it would.
// `drawable` shows the canvas's part at (x, y), width × height, black where
// that part leaves the canvas.
::testing::AssertionResult drawable_shows(Display* display, unsigned long drawable, const Canvas& canvas, int x, int y,
                                          unsigned width, unsigned height)
{
    // An id that the server does not know raises an X error, and Xlib's default handler would end
    // the program. The trap turns it into a value that can be tested.
    shell::x11::ErrorTrap trap(display);
    XImage* image = XGetImage(display, drawable, 0, 0, width, height, AllPlanes, ZPixmap);
    XSync(display, False);
    // Both are checked, since an error may be recorded even when an image came back; that image
    // still has to be freed.
    if (trap.first_error() || !image) {
        if (image) {
            XDestroyImage(image);
        }
        return ::testing::AssertionFailure() << "the drawable cannot be read";
    }
    std::size_t wrong = 0;
    for (unsigned row = 0; row < height; ++row) {
        for (unsigned column = 0; column < width; ++column) {
            // Signed and wider than int, so that parts left of or above the canvas work: with x =
            // -4, column 0 gives -4, which is outside, and column 4 gives 0, the first canvas
            // column.
            const long cx = x + static_cast<long>(column);
            const long cy = y + static_cast<long>(row);
            const bool inside
                = cx >= 0 && cy >= 0 && cx < static_cast<long>(canvas.width) && cy < static_cast<long>(canvas.height);
            // Compared as raw pixel values in the server's own layout, with no conversion to RGBA
            // in between. Zero is black in that layout.
            const unsigned long expected
                = inside ? canvas.raw[static_cast<std::size_t>(cy) * canvas.width + static_cast<std::size_t>(cx)] : 0;
            // Adds 1 for each difference instead of stopping at the first, so the message tells a
            // few bad pixels from a wholly wrong picture.
            wrong += XGetPixel(image, static_cast<int>(column), static_cast<int>(row)) != expected;
        }
    }
    XDestroyImage(image);
    if (wrong) {
        return ::testing::AssertionFailure() << wrong << " pixels differ";
    }
    return ::testing::AssertionSuccess();
}

// Gives 0 for a null pointer and for a still that is not the X11 kind, and 0 is never a valid X
// drawable. The id is only a number: it does not keep the pixmap alive.
unsigned long pixmap_of(const std::shared_ptr<const shell::FrozenStill>& still)
{
    auto* x11 = dynamic_cast<const shell::X11FrozenStill*>(still.get());
    return x11 ? x11->pixmap() : 0;
}

// What a window on this display would show of the frozen copy: the part
// the still paints for a surface of that display.
::testing::AssertionResult part_shows(Display* display, const shell::FrozenStill& still, const Canvas& canvas,
                                      const ScreenInfo& part)
{
    Screen* screen = DefaultScreenOfDisplay(display);
    // One pixel is enough, as nothing is drawn on it. It only tells part() which display, screen
    // and visual the result is meant for.
    cairo_surface_t* target
        = cairo_xlib_surface_create(display, RootWindowOfScreen(screen), DefaultVisualOfScreen(screen), 1, 1);
    cairo_surface_t* painted
        = still.part(target, part.x, part.y, static_cast<int>(part.width), static_cast<int>(part.height));
    cairo_surface_destroy(target);
    // The target is already released here, so the painted surface has to stand on its own.
    if (!painted) {
        return ::testing::AssertionFailure() << "no surface for " << part.name;
    }
    // The painted surface must stay alive until its drawable has been read, which is why it is
    // destroyed only after this call. Its pixel (0, 0) corresponds to (part.x, part.y) of the
    // canvas.
    auto result = drawable_shows(display, cairo_xlib_surface_get_drawable(painted), canvas, part.x, part.y, part.width,
                                 part.height);
    cairo_surface_destroy(painted);
    return result;
}

// XGetGeometry is used for its reply alone: it asks the server and gives zero for an unknown
// drawable. The values it fills in are required by the call and then ignored.
bool drawable_exists(Display* display, unsigned long drawable)
{
    shell::x11::ErrorTrap trap(display);
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned w = 0;
    unsigned h = 0;
    unsigned border = 0;
    unsigned depth = 0;
    Status ok = XGetGeometry(display, drawable, &root, &x, &y, &w, &h, &border, &depth);
    return ok && !trap.first_error();
}

// Every kind of server the capture supports: the frozen copy lives in shared
// memory where the server offers it and in a plain pixmap elsewhere.
struct FreezeCase {
    // Also becomes the end of the test's name, so it must be unique and consist of letters, digits
    // and underscores.
    const char* name;
    XvfbConfig config;
};

void PrintTo(const FreezeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds the parameter through WithParamInterface because X11Capture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class X11Freeze : public X11Capture, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(X11Freeze, CapturesWhileFrozenShowTheMomentOfFreezing)
{
    ASSERT_NO_FATAL_FAILURE(start(GetParam().config));
    // Taken from the canvas, since the servers in the list differ in size: 1280 by 480 or 320 by
    // 200.
    const unsigned w = m_canvas.width;
    const unsigned h = m_canvas.height;
    for (std::uint64_t round = 0; round < 2; ++round) {
        // The second round freezes into the copy that the first one kept.
        ASSERT_TRUE(m_source->freeze().ok());
        // The expected picture must be copied before the repaint below, which replaces m_canvas.
        // From then on "frozen" is the moment of freezing and m_canvas the live screen.
        Canvas frozen = m_canvas;
        // The seed changes with the round, so a copy left over from the first round cannot pass in
        // the second.
        m_canvas = x11_test::paint_noise(m_painter.get(), 0x5eed0100 + round);
        // At 1280 by 480, "part" is 641 by 160, and "edge" starts at (-4, 475), so 36 of its 40
        // columns and 5 of its 20 rows are real.
        for (const ScreenInfo& s : {ScreenInfo {0, 0, w, h, "all"}, ScreenInfo {17, 9, w / 2 + 1, h / 3, "part"},
                                    ScreenInfo {-4, static_cast<int>(h) - 5, 40, 20, "edge"}}) {
            auto got = m_source->capture(s);
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_TRUE(shows_canvas(*got, frozen, s.x, s.y, s.width, s.height)) << s.name << ", round " << round;
        }
        // Held until the end of the round, so thaw() below runs while the copy is still lent. It
        // is given back before the next round freezes again.
        auto lent = m_source->lend_frozen();
        ASSERT_TRUE(lent);
        EXPECT_EQ(lent->width(), w);
        EXPECT_EQ(lent->height(), h);
        EXPECT_TRUE(drawable_shows(m_painter.get(), pixmap_of(lent), frozen, 0, 0, w, h));
        // What the overlay's windows show: the whole desktop borrowed, or a
        // monitor's part (black past the desktop's edge) copied.
        for (const ScreenInfo& part : {ScreenInfo {0, 0, w, h, "all"}, ScreenInfo {17, 9, w / 2 + 1, h / 3, "part"},
                                       ScreenInfo {-4, static_cast<int>(h) - 5, 40, 20, "edge"}}) {
            EXPECT_TRUE(part_shows(m_painter.get(), *lent, frozen, part)) << part.name << ", round " << round;
        }
        m_source->thaw();
        EXPECT_FALSE(m_source->lend_frozen());
        // Compares with m_canvas, the newer painting: after thawing, captures must show the live
        // screen again.
        EXPECT_TRUE(captures(0, 0, w, h)) << "after thawing, round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, X11Freeze,
                         ::testing::Values(FreezeCase {"SharedMemory", XvfbConfig {width, height, 24, {}}},
                                           FreezeCase {"NoSharedMemory",
                                                       XvfbConfig {width, height, 24, {"-extension", "MIT-SHM"}}},
                                           FreezeCase {"Depth16", XvfbConfig {320, 200, 16, {}}},
                                           FreezeCase {"Depth30", XvfbConfig {320, 200, 30, {}}}),
                         [](const ::testing::TestParamInfo<FreezeCase>& info) { return info.param.name; });

// A window may still show the copy after the overlay let go of the screen,
// or while the next freeze happens: what it borrowed stays as it was until
// it gives it back, and is freed then.
TEST_F(X11Capture, ALentFrozenCopyOutlivesThawAndTheNextFreeze)
{
    ASSERT_NO_FATAL_FAILURE(start_default());
    ASSERT_TRUE(m_source->freeze().ok());
    // Kept aside because the repaint below replaces m_canvas, while the first copy is still
    // checked near the end.
    Canvas first = m_canvas;
    auto lent = m_source->lend_frozen();
    ASSERT_NE(pixmap_of(lent), 0u);
    // A surface made from the whole copy borrows it too.
    Screen* screen = DefaultScreenOfDisplay(m_painter.get());
    cairo_surface_t* target
        = cairo_xlib_surface_create(m_painter.get(), RootWindowOfScreen(screen), DefaultVisualOfScreen(screen), 1, 1);
    // At full size and offset zero the result borrows the copy, so from here on it has two
    // holders: lent and this surface.
    cairo_surface_t* shown = lent->part(target, 0, 0, width, height);
    cairo_surface_destroy(target);
    ASSERT_TRUE(shown);
    m_source->thaw();
    m_canvas = x11_test::paint_noise(m_painter.get(), 0x5eed0200);
    ASSERT_TRUE(m_source->freeze().ok());
    auto second = m_source->lend_frozen();
    // The second freeze needs a pixmap of its own. Writing into the first would change the picture
    // its borrowers still show.
    EXPECT_NE(pixmap_of(second), pixmap_of(lent));
    EXPECT_TRUE(drawable_shows(m_painter.get(), pixmap_of(lent), first, 0, 0, width, height));
    EXPECT_TRUE(drawable_shows(m_painter.get(), pixmap_of(second), m_canvas, 0, 0, width, height));
    EXPECT_TRUE(captures(0, 0, width, height));
    // The ids are saved as plain numbers because both handles are about to be dropped, and the
    // server is asked about them later.
    const unsigned long returned = pixmap_of(lent);
    const unsigned long kept = pixmap_of(second);
    // After these resets the cairo surface is the only borrower of the first copy left, and the
    // second copy has none.
    lent.reset();
    second.reset();
    m_source->thaw();
    EXPECT_TRUE(drawable_shows(m_painter.get(), returned, first, 0, 0, width, height))
        << "the surface still shows the copy it borrowed";
    // The last borrower goes. Only now may the first pixmap disappear, so the check that it still
    // holds its pixels had to come before this.
    cairo_surface_destroy(shown);
    m_source->thaw();
    EXPECT_FALSE(drawable_exists(m_painter.get(), returned)) << "a copy nobody shows is freed";
    EXPECT_TRUE(drawable_exists(m_painter.get(), kept)) << "the last copy is kept for the next freeze";
    ASSERT_TRUE(m_source->freeze().ok());
    // The same id again means that the kept pixmap is used for the new freeze instead of a fresh
    // one.
    EXPECT_EQ(pixmap_of(m_source->lend_frozen()), kept);
    m_source->thaw();
}

TEST(X11CaptureNoServer, MissingDisplayIsAFailureNotACrash)
{
    // Display numbers this high are never handed out here; make sure.
    struct stat st {};
    // A local X server for display N has its socket at /tmp/.X11-unix/XN, so a failing stat means
    // that none listens under this number.
    ASSERT_NE(stat("/tmp/.X11-unix/X64999", &st), 0) << "display :64999 unexpectedly exists";
    // Making the source already has to work without a server; the failure is expected from the
    // calls on it.
    auto source = shell::make_x11_screen_source(":64999");
    auto screens = source->list_screens();
    ASSERT_FALSE(screens.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(screens.error().rfind("cannot open display", 0), 0u) << screens.error();
    auto got = source->capture(ScreenInfo {0, 0, 10, 10, "x"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("cannot open display", 0), 0u) << got.error();
}

} // namespace
