#pragma once
// A value or a reason text: the shared type (lumivora/result.hpp) under the
// shell's names, which the whole app uses.

#include "lumivora/result.hpp"

namespace shell {

using lumivora::common::fail;
using lumivora::common::Failure;
using lumivora::common::Result;
using lumivora::common::Status;

} // namespace shell
