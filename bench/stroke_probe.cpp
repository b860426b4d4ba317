// Measures drawing in Capture and Edit as the user meets it: presses
// Ctrl+Shift+E through XTest, waits for the overlay's first frame, drags a
// selection over nearly the whole screen, picks the pen (P), and then draws
// for two seconds, one pointer step at a time, timing each step until the
// pixel under the pointer shows the pen's colour. The button stays down: the
// caller closes the overlay, then lets it go.
//
// usage: stroke_probe <timeout ms>
// prints: <median step ms> <95th percentile step ms> <steps> (or "timeout ...")

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The pen's default colour, as a 24-bit TrueColor screen holds it.
constexpr unsigned long pen_red = 0xE53935;

unsigned long pixel_at(Display* display, int x, int y)
{
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
}

bool wait_pixel(Display* display, int x, int y, unsigned long value, bool differs, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        if ((pixel_at(display, x, y) == value) != differs)
            return true;
    }
    return false;
}

void move_to(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XFlush(display);
}

void press_keys(Display* display, std::initializer_list<KeySym> keys)
{
    std::vector<KeyCode> codes;
    for (KeySym key : keys)
        codes.push_back(XKeysymToKeycode(display, key));
    for (KeyCode code : codes)
        XTestFakeKeyEvent(display, code, True, 0);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(display, *code, False, 0);
    XFlush(display);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::atoi(argv[1]));
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    const int cx = width / 2, cy = height / 2;
    unsigned long centre = pixel_at(display, cx, cy);
    move_to(display, 4, 4);
    press_keys(display, {XK_Control_L, XK_Shift_L, XK_e});
    if (!wait_pixel(display, cx, cy, centre, true, deadline)) {
        std::printf("timeout timeout 0\n");
        return 1;
    }
    // The selection: nearly the whole screen, until its middle is undimmed.
    XTestFakeButtonEvent(display, 1, True, 0);
    move_to(display, cx, cy);
    move_to(display, width - 4, height - 4);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    if (!wait_pixel(display, cx, cy, centre, false, deadline)) {
        std::printf("timeout timeout 0\n");
        return 1;
    }
    press_keys(display, {XK_p});

    // Along a row, each step to a pixel the pen has not been on yet.
    const int y = height / 3;
    int x = width / 8;
    move_to(display, x, y);
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    std::vector<double> steps;
    auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end && x + 16 < width - 16) {
        x += 16;
        auto moved = Clock::now();
        move_to(display, x, y);
        if (wait_pixel(display, x, y, pen_red, false, moved + std::chrono::seconds(2)))
            steps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - moved).count());
    }
    std::sort(steps.begin(), steps.end());
    if (steps.empty()) {
        std::printf("timeout timeout 0\n");
        return 0;
    }
    std::printf("%.1f %.1f %zu\n", steps[steps.size() / 2], steps[std::min(steps.size() - 1, steps.size() * 95 / 100)],
                steps.size());
    return 0;
}
