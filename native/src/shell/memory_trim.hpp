#pragma once
// Gives back what an idle tray program holds only because it was busy once.
// Showing a page reads tens of megabytes of the web engine's, the JavaScript
// engine's and the graphics driver's code; those pages stay mapped (and
// counted against the program) long after the last page has gone, although
// the kernel keeps them in its file cache and maps them again on the next
// use at the cost of a minor fault. Heap that malloc kept goes back too.

#include <cstddef>
#include <filesystem>

namespace shell {

// Unmaps the resident pages of read-only, unmodified file mappings of this
// process and returns free heap to the system. Pages a mapping changed
// (relocated data made read-only afterwards, copied-on-write pages) are never
// touched, so nothing but residency changes. Returns the kilobytes unmapped.
std::size_t trim_idle_memory();

// Same, for the mappings listed in a smaps file of this process (a seam for
// the tests, which read /proc/self/smaps too).
std::size_t trim_idle_memory(const std::filesystem::path& smaps);

// Every block this large or larger gets pages of its own from the system.
inline constexpr std::size_t own_pages_from = 256 * 1024;

// The most heaps malloc keeps for worker threads.
inline constexpr int worker_heaps = 4;

// Called once before the first thread starts, so that an idle program holds
// what it holds, not what it once used. Blocks of own_pages_from or more
// (frames, crops, encoded pictures, compressor state) get pages of their own
// and give them back when freed: malloc's default raises that bound to the
// largest block freed so far, after which such blocks are cut from the heap
// of whichever worker thread asked, and stay resident there once freed, a
// few megabytes more with each capture that lands on another thread's
// heap. And threads share worker_heaps heaps instead of one heap for each
// of up to eight per core, each keeping its own scraps.
void keep_idle_heap_small();

} // namespace shell
