#pragma once
// A value or a reason text: the shared type (lumivora/result.hpp) under the
// shell's names, which the whole app uses.

#include "lumivora/result.hpp"

namespace shell {
using namespace lumivora::common::results;
} // namespace shell
