// Time of one capture of a 3840×2160 screen from a private Xvfb, and of the
// pixel conversion alone.

#include "xvfb_server.hpp"
#include "shell/x11/x11_pixels.hpp"
#include "shell/x11/x11_screens_display.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One size serves the server's screen, the painted image and the conversion's buffers. At four
// bytes a pixel, a frame is 3840 × 2160 × 4 = 33,177,600 bytes.
constexpr unsigned width = 3840;
constexpr unsigned height = 2160;

// Noise: flat colours would let a broken copy look fast.
std::uint32_t next_noise(std::uint64_t& state)
{
    // A linear congruential step modulo 2^64. The upper half is returned because the low bits of
    // such a generator repeat after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 32);
}

bool paint_noise(Display* display)
{
    const int screen = DefaultScreen(display);
    // Given a line length of 0, Xlib works out bytes_per_line itself, so the buffer can be sized
    // only after this call.
    XImage* image
        = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                       ZPixmap, 0, nullptr, width, height, 32, 0);
    if (!image) {
        return false;
    }
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
    std::uint64_t state = 42;
    for (std::size_t i = 0, n = static_cast<std::size_t>(image->bytes_per_line) * height / 4; i < n; ++i) {
        const std::uint32_t v = next_noise(state);
        std::memcpy(image->data + i * 4, &v, 4);
    }
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display, gc);
    // Frees image->data along with the image, which is why the buffer comes from malloc.
    XDestroyImage(image);
    // Waits until the server has handled the drawing, so that a capture made afterwards finds the
    // noise on the screen.
    XSync(display, False);
    return true;
}

// The server, started on first use and ended at exit, with a painter
// connection held open so it never resets and the pixels stay.
struct SharedServer {
    std::unique_ptr<testsupport::XvfbServer> server;
    Display* painter = nullptr;
    // Empty means ready. A constructor cannot return an error, so the reason is kept here for the
    // benchmark to skip with.
    std::string failure;

    SharedServer()
    {
        auto started = testsupport::XvfbServer::start({width, height, 24, {}});
        if (!started) {
            failure = "cannot start Xvfb: " + started.error();
            return;
        }
        server = std::move(*started);
        painter = XOpenDisplay(server->display_name().c_str());
        if (!painter || !paint_noise(painter)) {
            failure = "cannot paint onto " + server->display_name();
        }
    }
    ~SharedServer()
    {
        // This body runs before the members are destroyed, so the connection closes while the
        // server object still exists.
        if (painter) {
            XCloseDisplay(painter);
        }
    }
};

SharedServer& shared_server()
{
    // Built on the first call only, so a run filtered down to BM_ConvertBgrx starts no server.
    static SharedServer shared;
    return shared;
}

void BM_CaptureFullScreen(benchmark::State& state)
{
    SharedServer& shared = shared_server();
    if (!shared.failure.empty()) {
        state.SkipWithError(shared.failure.c_str());
        return;
    }
    auto source = shell::make_x11_screen_source(shared.server->display_name());
    auto screens = source->list_screens();
    if (!screens || screens->empty()) {
        state.SkipWithError(screens ? "no screens" : screens.error().c_str());
        return;
    }
    const shell::ScreenInfo screen = screens->front();
    // Warm-up: connection, SHM segment and first-touch costs stay out.
    for (int i = 0; i < 3; ++i) {
        if (!source->capture(screen)) {
            state.SkipWithError("capture failed");
            return;
        }
    }
    for (auto _ : state) {
        auto got = source->capture(screen);
        if (!got) {
            state.SkipWithError(got.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(got->pixels.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t {width} * height * 4);
}
// Each repetition times a single capture, so the reported median is that of 21 captures, not of
// averages. Wall time is used because the X server's share of the work is not in this process's
// CPU time.
BENCHMARK(BM_CaptureFullScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(21);

void BM_ConvertBgrx(benchmark::State& state)
{
    // The masks pick one byte each out of a 32-bit pixel: from 0x00112233 they select 0x11, 0x22
    // and 0x33 in turn.
    const shell::x11::PixelLayout layout {32, false, 0xff0000, 0xff00, 0xff};
    std::vector<std::uint8_t> src(std::size_t {width} * height * 4);
    std::uint64_t seed = 7;
    for (std::size_t i = 0; i < src.size(); i += 4) {
        const std::uint32_t v = next_noise(seed);
        std::memcpy(&src[i], &v, 4);
    }
    // Allocated and zeroed ahead of the loop, which keeps the cost of first touching its pages out
    // of the timing.
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        shell::x11::to_rgba(layout, src.data(), std::size_t {width} * 4, width, height, dst.data(),
                            std::size_t {width} * 4);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the written pixels as read, so it cannot drop the stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_ConvertBgrx)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
