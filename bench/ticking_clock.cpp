// time() for the benchmark executables: the real clock, or one that ticks per read.
#include "ticking_clock.h"

#include <ctime>

namespace {

std::uint32_t nextSecond = 0;
bool ticking = false;

}  // namespace

// The module seeds from time(). This definition takes the place of the C
// library's for the module too (the executable exports it), so that every call
// sees a new second: with a repeated seed the reference generator, whose
// regeneration branches on each word, would look faster than it is. Default
// visibility, as the build hides every symbol that does not ask to be seen.
__attribute__((visibility("default"))) std::time_t time(std::time_t* result) noexcept {
    std::time_t now = 0;
    if (ticking) {
        now = nextSecond++;
    } else {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (result != nullptr) *result = now;
    return now;
}

namespace zvdice::bench {

void startTickingClock(std::uint32_t first) {
    nextSecond = first;
    ticking = true;
}

void stopTickingClock() { ticking = false; }

}  // namespace zvdice::bench
