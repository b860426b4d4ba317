// Test tool: paints a PNG onto the X root window at (0, 0) as its background,
// prints "shown" and keeps the connection open until it is killed (so the
// background stays). Used to put known pixels on the screen.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: show_image <file.png>\n");
        return 2;
    }
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1]))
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
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XSync(display, False);
    std::printf("shown\n");
    std::fflush(stdout);
    pause();
    return 0;
}
