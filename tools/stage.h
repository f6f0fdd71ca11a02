#pragma once
// The units cmd_rollout.cpp uses, under the names it calls them by (tool::unixNow is the core's
// clock); a file that includes the units themselves needs nothing of this one.
#include "core/clock.h"
#include "tools/args.h"
#include "tools/rollout_manifest.h"

namespace tool {

using T::unixNow;

}  // namespace tool
