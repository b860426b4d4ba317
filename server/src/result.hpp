#pragma once
// A value or a reason text: the server reports failure the same way as the
// app, with the shared types (lumivora/result.hpp).

#include "lumivora/result.hpp"

namespace share {
using namespace lumivora::common::results;
} // namespace share
