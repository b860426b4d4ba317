#pragma once

#include <cstddef>

namespace shell {

// Hands back to the system what an idle program keeps resident without
// needing it: the free memory the allocator holds, and the pages of mapped
// files (the web engine's libraries, tens of MB once a page has run) that no
// one has touched since. Those stay in the page cache and come back on first
// use at the cost of a minor fault each. Returns the bytes of file mappings
// the kernel was asked to page out; 0 where it cannot do that.
std::size_t trim_working_set();

} // namespace shell
