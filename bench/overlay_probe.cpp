// Measures trigger → painted overlay: presses Ctrl+Shift+P through XTest (or
// starts the given command instead) and polls one pixel of the screen until
// the overlay's dimming changes it.
// usage: overlay_probe <x> <y> <timeout ms> [command args...]; prints the delay in ms.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

static unsigned long pixel_at(Display* display, int x, int y)
{
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    auto timeout = std::chrono::milliseconds(std::atoi(argv[3]));
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    unsigned long before = pixel_at(display, x, y);
    auto start = std::chrono::steady_clock::now();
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
    while (std::chrono::steady_clock::now() - start < timeout) {
        if (pixel_at(display, x, y) != before) {
            auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
            std::printf("%.1f\n", elapsed.count());
            return 0;
        }
    }
    std::printf("timeout\n");
    return 1;
}
