#pragma once
// A value or a reason text: the server reports failure the same way as the
// app, with the shell's own types.

#include "shell/result.hpp"

namespace share {

using shell::fail;
using shell::Failure;
using shell::Result;
using shell::Status;

} // namespace share
