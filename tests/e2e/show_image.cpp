// Test tool: puts known pixels on the screen. `show_image <file.png>` paints
// the PNG onto the X root window at (0, 0) as its background;
// `show_image --window X Y <file.png>` shows it instead as an ordinary
// top-level window asking to be placed at (X, Y), for the window manager to
// frame. Prints "shown" once the pixels are up and keeps the connection open
// until it is killed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    bool as_window = argc == 5 && std::strcmp(argv[1], "--window") == 0;
    if (argc != 2 && !as_window) {
        std::fprintf(stderr, "usage: show_image [--window X Y] <file.png>\n");
        return 2;
    }
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[argc - 1]))
        return 1;
    image.format = PNG_FORMAT_BGRA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return 1;

    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    int depth = DefaultDepth(display, screen);
    XImage* ximage = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(depth), ZPixmap, 0,
                                  reinterpret_cast<char*>(pixels.data()), image.width, image.height, 32, 0);
    Pixmap pixmap = XCreatePixmap(display, root, image.width, image.height, static_cast<unsigned>(depth));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, ximage, 0, 0, 0, 0, image.width, image.height);
    if (!as_window) {
        XSetWindowBackgroundPixmap(display, root, pixmap);
        XClearWindow(display, root);
        XSync(display, False);
    } else {
        int x = std::atoi(argv[2]);
        int y = std::atoi(argv[3]);
        XSetWindowAttributes attributes {};
        attributes.background_pixmap = pixmap;
        attributes.event_mask = ExposureMask | StructureNotifyMask;
        Window window = XCreateWindow(display, root, x, y, image.width, image.height, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
        XSizeHints hints {};
        hints.flags = USPosition | PPosition | PMinSize | PMaxSize;
        hints.x = x;
        hints.y = y;
        hints.min_width = hints.max_width = static_cast<int>(image.width);
        hints.min_height = hints.max_height = static_cast<int>(image.height);
        XSetWMNormalHints(display, window, &hints);
        XStoreName(display, window, "pattern window");
        XMapWindow(display, window);
        for (XEvent event;;) {
            XNextEvent(display, &event);
            if (event.type == Expose)
                break;
        }
        XSync(display, False);
        std::printf("window 0x%lx\n", window);
    }
    std::printf("shown\n");
    std::fflush(stdout);
    pause();
    return 0;
}
