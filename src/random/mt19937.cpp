// MT19937 with the published parameters, initialisation and tempering.
#include "random/mt19937.h"

namespace zvdice {

RngState rng;
std::mutex rngMutex;

namespace {

constexpr int kMiddleOffset = 397;
constexpr std::uint32_t kTwist = 0x9908B0DFu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7FFFFFFFu;

// Updates in place and in increasing order, so later words already see the
// regenerated values of earlier ones, as the reference generator does.
void regenerate(RngState& state) {
    auto& w = state.words;
    for (int i = 0; i < kStateWords; ++i) {
        const std::uint32_t y = (w[i] & kUpperMask) | (w[(i + 1) % kStateWords] & kLowerMask);
        w[i] = w[(i + kMiddleOffset) % kStateWords] ^ (y >> 1) ^ ((y & 1u) ? kTwist : 0u);
    }
    state.position = 0;
}

}  // namespace

void seedState(RngState& state, std::uint32_t seed) {
    auto& w = state.words;
    w[0] = seed;
    for (int i = 1; i < kStateWords; ++i) {
        w[i] = 1812433253u * (w[i - 1] ^ (w[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }
    state.position = kStateWords;
}

std::uint32_t nextOutput(RngState& state) {
    if (state.position == kNeverSeeded) seedState(state, kDefaultSeed);
    if (state.position >= kStateWords) regenerate(state);
    std::uint32_t y = state.words[state.position++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

void rngSeed(std::uint32_t seed) { seedState(rng, seed); }

std::uint32_t rngNext() { return nextOutput(rng); }

int rollD6() { return static_cast<int>(rngNext() % 6u) + 1; }

int drawIndex(int rowCount) {
    return static_cast<int>(rngNext() % static_cast<std::uint32_t>(rowCount));
}

}  // namespace zvdice
