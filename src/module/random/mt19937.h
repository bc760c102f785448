// The process's one MT19937 generator and the die and row-draw primitives built on it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace zvdice {

inline constexpr int kStateWords = 624;
inline constexpr int kNeverSeeded = kStateWords + 1;
inline constexpr std::uint32_t kDefaultSeed = 5489;

// MT19937 state. `position` is the index of the next word to hand out:
// kStateWords means "regenerate before the next output", kNeverSeeded means
// the state has never been initialised.
//
// The work is done lazily, because a call re-seeds and then draws a handful of
// outputs, or none: seeding only stores the seed, and each draw that finds no
// regenerated word at hand regenerates the next few, first extending the
// seeding just as far as those words need (output i of a fresh state depends
// only on the seeded words i, i + 1 and i + 397). The outputs are those of
// the eager reference generator, bit for bit.
struct RngState {
    // Below `ready`, the words of the current round; from there up to
    // `seeded`, the words the seeding left (only the first round after a
    // seeding stops short of all of them).
    std::array<std::uint32_t, kStateWords> words{};
    // The tempered outputs of the words below `ready`, tempered in bulk when
    // they are regenerated.
    std::array<std::uint32_t, kStateWords> outputs{};
    int position = kNeverSeeded;
    int ready = 0;
    int seeded = 0;
    // The seeding of `seedingOf`, as far as any call carried it: a busy host
    // seeds call after call with the same clock second, and the seeding is
    // the slow part of a call's few draws, one chain of dependent
    // multiplications. A call of the same seed copies it instead.
    std::array<std::uint32_t, kStateWords> seeding{};
    std::uint32_t seedingOf = 0;
    int seedingWords = 0;

    std::uint32_t next();
};

// The process-wide generator, and the lock that a call holds from its seeding
// to its last draw so that hosts calling from several threads still get the
// dice of their own second.
extern RngState rng;
extern std::mutex rngMutex;

void seedState(RngState& state, std::uint32_t seed);

// Regenerates the next words of the round (seeding first if the state never
// was) and hands out the next output: the slow path of nextOutput.
std::uint32_t refillAndNext(RngState& state);

// The published output function.
constexpr std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// Inline because a large dice pool draws in a tight loop; only one draw in
// many leaves this fast path.
inline std::uint32_t nextOutput(RngState& state) {
    if (state.position < state.ready) [[likely]] {
        return state.outputs[static_cast<std::size_t>(state.position++)];
    }
    return refillAndNext(state);
}

inline std::uint32_t RngState::next() { return nextOutput(*this); }

// The same operations on the process-wide generator.
void rngSeed(std::uint32_t seed);
inline std::uint32_t rngNext() { return nextOutput(rng); }

// The commands draw through these from any generator with next(): the
// module's own state, or a checker's stand-in that serves outputs it worked
// out itself, so that a command's draws are written once.

// One six-sided die: the plain remainder of one output, with no rejection, so
// that a given seed always gives the same faces.
template <typename Generator>
int rollD6(Generator& generator) {
    return static_cast<int>(generator.next() % 6u) + 1;
}

// One row of `rowCount` (positive): the plain remainder of one output.
template <typename Generator>
int drawIndex(Generator& generator, int rowCount) {
    return static_cast<int>(generator.next() % static_cast<std::uint32_t>(rowCount));
}

}  // namespace zvdice
