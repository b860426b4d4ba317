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

// Whether two combinations are the same keys, whatever their spelling
// ("Prior" and "Page_Up" name one key).
bool same_combination(const Accelerator& a, const Accelerator& b);

// What the combination already does in nearly every program ("Copy",
// "Undo", "switching windows"), or empty. A system-wide shortcut on one of
// these would take it from all of them.
std::string common_use(const Accelerator& accelerator);

} // namespace shell
