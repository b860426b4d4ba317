#pragma once
// Key combinations written as text, e.g. "Ctrl+Shift+P".

#include "result.hpp"

#include <string>

namespace shell {

struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key; // a key name: "P", "F5", "Escape"; letters upper case
};

Result<Accelerator> parse_accelerator(const std::string& text);

} // namespace shell
