// Measures an overlay as a hurried user meets it. Presses Ctrl+Shift+P through
// XTest (or starts the given command instead) and polls one pixel of the
// screen until the overlay's dimming changes it: the first frame. Then, the
// moment it shows, presses the button and drags, and polls a pixel inside the
// dragged rectangle until it shows the desktop undimmed again: the selection
// drawn. Then keeps dragging for two seconds, one step at a time, and times
// each step until a pixel just inside the new corner is undimmed. The button
// stays down: the caller closes the overlay, then lets it go.
//
// usage: overlay_probe <x> <y> <timeout ms> [command args...]
// prints: <first frame ms> <selection drawn ms> <median step ms> <95th percentile step ms>
// (each "timeout" when it never came).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

unsigned long pixel_at(Display* display, int x, int y)
{
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls until the pixel equals (or, with `differs`, stops equalling) the value.
bool wait_pixel(Display* display, int x, int y, unsigned long value, bool differs, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        bool equal = pixel_at(display, x, y) == value;
        if (equal != differs)
            return true;
    }
    return false;
}

void move_to(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XFlush(display);
}

std::string ms(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    auto timeout = std::chrono::milliseconds(std::atoi(argv[3]));
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    // The drag: from a quarter of the way in from the probe, towards it.
    int x0 = x / 2, y0 = y / 2;
    int inside_x = (x0 + x) / 2, inside_y = (y0 + y) / 2;
    unsigned long before = pixel_at(display, x, y);
    unsigned long inside_before = pixel_at(display, inside_x, inside_y);
    // The steps of the long drag and the desktop's pixels at their corners.
    // Each step's pixel lies outside the rectangle of the step before, clear
    // of the border and of the handles a peer may draw at the corner.
    constexpr int step_x = 12, step_y = 6, back_x = 8, back_y = 4;
    int width = DisplayWidth(display, DefaultScreen(display));
    int height = DisplayHeight(display, DefaultScreen(display));
    std::vector<std::pair<int, int>> corners;
    for (int i = 1; x + i * step_x < width - 8 && y + i * step_y < height - 8; ++i)
        corners.push_back({x + i * step_x, y + i * step_y});
    std::vector<unsigned long> corner_before;
    for (auto [cx, cy] : corners)
        corner_before.push_back(pixel_at(display, cx - back_x, cy - back_y));
    move_to(display, x0 - 40, y0 - 40);

    auto start = Clock::now();
    auto deadline = start + timeout;
    if (argc > 4) {
        // A peer started by its own command: the command's start is the trigger.
        pid_t child = fork();
        if (child == 0) {
            // Not into our output, which the caller reads to its end.
            int sink = open("/dev/null", O_WRONLY);
            dup2(sink, 1);
            dup2(sink, 2);
            execvp(argv[4], argv + 4);
            _exit(127);
        }
    } else {
        KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L), shift = XKeysymToKeycode(display, XK_Shift_L),
                p = XKeysymToKeycode(display, XK_p);
        for (KeyCode key : {ctrl, shift, p})
            XTestFakeKeyEvent(display, key, True, 0);
        for (KeyCode key : {p, shift, ctrl})
            XTestFakeKeyEvent(display, key, False, 0);
        XFlush(display);
    }
    if (!wait_pixel(display, x, y, before, true, deadline)) {
        std::printf("timeout timeout timeout timeout\n");
        return 1;
    }
    double first_frame = since(start);

    // The user presses and drags the moment the dimmed desktop shows.
    move_to(display, x0, y0);
    XTestFakeButtonEvent(display, 1, True, 0);
    move_to(display, (x0 + x) / 2, (y0 + y) / 2);
    move_to(display, x, y);
    // A hand keeps moving: a peer may wait for more than one move before it
    // starts a selection, so the pointer wobbles by a pixel until it shows.
    std::string selection = "timeout";
    for (int wobble = 1; Clock::now() < deadline; wobble = -wobble) {
        if (wait_pixel(display, inside_x, inside_y, inside_before, false,
                       Clock::now() + std::chrono::milliseconds(8))) {
            selection = ms(since(start));
            break;
        }
        move_to(display, x + (wobble > 0 ? 1 : 0), y + (wobble > 0 ? 1 : 0));
    }

    // Two seconds of dragging: each step, then its corner undimmed.
    std::vector<double> steps;
    auto drag_end = Clock::now() + std::chrono::seconds(2);
    for (size_t i = 0; i < corners.size() && Clock::now() < drag_end; ++i) {
        auto [cx, cy] = corners[i];
        auto moved = Clock::now();
        move_to(display, cx, cy);
        if (wait_pixel(display, cx - back_x, cy - back_y, corner_before[i], false, moved + std::chrono::seconds(2)))
            steps.push_back(since(moved));
    }
    std::sort(steps.begin(), steps.end());
    if (steps.empty()) {
        std::printf("%s %s timeout timeout\n", ms(first_frame).c_str(), selection.c_str());
        return 0;
    }
    double median = steps[steps.size() / 2];
    double p95 = steps[std::min(steps.size() - 1, steps.size() * 95 / 100)];
    std::printf("%s %s %s %s\n", ms(first_frame).c_str(), selection.c_str(), ms(median).c_str(), ms(p95).c_str());
    return 0;
}
