// A clock that moves on one second per read, for benchmarks of the module.
#pragma once

#include <cstdint>

namespace zvdice::bench {

// From now on every clock read of the process (the module's included) gives
// the next second, starting with `first`; until stopTickingClock, which
// returns to the real clock.
void startTickingClock(std::uint32_t first);
void stopTickingClock();

}  // namespace zvdice::bench
