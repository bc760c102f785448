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
struct RngState {
    std::array<std::uint32_t, kStateWords> words{};
    int position = kNeverSeeded;
};

// The process-wide generator, and the lock that a call holds from its seeding
// to its last draw so that hosts calling from several threads still get the
// dice of their own second.
extern RngState rng;
extern std::mutex rngMutex;

void seedState(RngState& state, std::uint32_t seed);
std::uint32_t nextOutput(RngState& state);

// The same operations on the process-wide generator.
void rngSeed(std::uint32_t seed);
std::uint32_t rngNext();

// One six-sided die: the plain remainder of one output, with no rejection, so
// that a given seed always gives the same faces.
int rollD6();

// One row of `rowCount` (positive): the plain remainder of one output.
int drawIndex(int rowCount);

}  // namespace zvdice
