// The ModuleCaller every host uses: a loaded module, called with the clock
// second its dice were drawn in.
#pragma once

#include <cstdint>
#include <functional>

#include "hostkit/dice_responder.h"
#include "hostkit/loaded_module.h"

namespace zvdice::hostkit {

// Seconds since the epoch; a parameter so that tests can turn the second.
using SecondClock = std::function<std::int64_t()>;
std::int64_t systemSecond();

// Calls `module` (which must outlive the caller). The module reads the clock
// itself, so the second is read before and after the call; when it turned
// in between, the replay of the later second tells which one was used.
ModuleCaller makeModuleCaller(const LoadedModule& module, SecondClock clock = systemSecond);

}  // namespace zvdice::hostkit
