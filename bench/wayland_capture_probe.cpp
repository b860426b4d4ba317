// Times captures of each output of the Wayland session it runs in, through
// the program's own screencopy source: prints one line per output with the
// median of `runs` captures in milliseconds.
//
//   wayland_capture_probe [runs]

#include "shell/wayland/wayland_screens.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    auto screens = shell::wayland::WaylandScreens::connect();
    if (!screens) {
        std::fprintf(stderr, "%s\n", screens.error().c_str());
        return 1;
    }
    auto listed = (*screens)->list_screens();
    if (!listed || listed->empty()) {
        std::fprintf(stderr, "no outputs\n");
        return 1;
    }
    for (const auto& screen : *listed) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto captured = (*screens)->capture(screen);
            auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!captured) {
                std::fprintf(stderr, "%s\n", captured.error().c_str());
                return 1;
            }
            times.push_back(took);
        }
        std::sort(times.begin(), times.end());
        std::printf("%s %ux%u %.2f\n", screen.name.c_str(), screen.width, screen.height, times[times.size() / 2]);
    }
    return 0;
}
