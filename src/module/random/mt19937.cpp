// MT19937 with the published parameters, initialisation and tempering.
#include "module/random/mt19937.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zvdice {

RngState rng;
std::mutex rngMutex;

namespace {

constexpr int kMiddleOffset = 397;
// The first word whose middle term is itself a word of the current round.
constexpr int kWrapStart = kStateWords - kMiddleOffset;
constexpr std::uint32_t kTwist = 0x9908B0DFu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7FFFFFFFu;
constexpr std::uint32_t kSeedMultiplier = 1812433253u;
// Words regenerated per refill: a command's few draws take one refill, and a
// large pool extends the seeding by no more than it uses.
constexpr int kRefillWords = 16;

// Without a branch on the low bit: on random words such a branch is
// mispredicted every other time.
constexpr std::uint32_t twist(std::uint32_t current, std::uint32_t next, std::uint32_t middle) {
    const std::uint32_t y = (current & kUpperMask) | (next & kLowerMask);
    return middle ^ (y >> 1) ^ (kTwist & (0u - (y & 1u)));
}

// The seeding is one chain of dependent multiplications; it is carried only
// as far as the words about to be regenerated read, and what an earlier call
// of the same seed carried already is copied.
void extendSeeding(RngState& state, int end) {
    if (end <= state.seeded) return;
    auto* w = state.words.data();
    auto* chain = state.seeding.data();
    const int known = std::clamp(state.seedingWords, state.seeded, end);
    std::copy(chain + state.seeded, chain + known, w + state.seeded);
    std::uint32_t x = chain[known - 1];
    for (int i = known; i < end; ++i) {
        x = kSeedMultiplier * (x ^ (x >> 30)) + static_cast<std::uint32_t>(i);
        chain[i] = x;
        w[i] = x;
    }
    state.seedingWords = std::max(state.seedingWords, end);
    state.seeded = end;
}

#if defined(__SSE2__)
__m128i splat(std::uint32_t word) { return _mm_set1_epi32(static_cast<int>(word)); }

__m128i temperFour(__m128i y) {
    y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), splat(0x9D2C5680u)));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), splat(0xEFC60000u)));
    return _mm_xor_si128(y, _mm_srli_epi32(y, 18));
}
#endif

// In place and in increasing order, so later words see the regenerated values
// of earlier ones, as the reference generator does: from kWrapStart on the
// middle term is a word of this round, and the last word's next is word 0.
void regenerate(RngState& state, int begin, int end) {
    auto* w = state.words.data();
    auto* out = state.outputs.data();
    int i = begin;
    while (i < end) {
#if defined(__SSE2__)
        // Four words at once when none of them wraps around the array.
        const bool middleInOneRun = i + 3 < kWrapStart || i >= kWrapStart;
        if (end - i >= 4 && i + 4 < kStateWords && middleInOneRun) {
            const int middle = i < kWrapStart ? i + kMiddleOffset : i - kWrapStart;
            const __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 1));
            const __m128i far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + middle));
            const __m128i y = _mm_or_si128(_mm_and_si128(current, splat(kUpperMask)),
                                           _mm_and_si128(next, splat(kLowerMask)));
            const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(y, 31), 31);
            const __m128i word = _mm_xor_si128(_mm_xor_si128(far, _mm_srli_epi32(y, 1)),
                                               _mm_and_si128(odd, splat(kTwist)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), word);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), temperFour(word));
            i += 4;
            continue;
        }
#endif
        const int next = i + 1 < kStateWords ? i + 1 : 0;
        const int middle = i < kWrapStart ? i + kMiddleOffset : i - kWrapStart;
        w[i] = twist(w[i], w[next], w[middle]);
        out[i] = temper(w[i]);
        ++i;
    }
}

}  // namespace

void seedState(RngState& state, std::uint32_t seed) {
    if (state.seedingWords == 0 || state.seedingOf != seed) {
        state.seeding[0] = seed;
        state.seedingOf = seed;
        state.seedingWords = 1;
    }
    state.words[0] = seed;
    state.seeded = 1;
    state.ready = 0;
    state.position = kStateWords;
}

std::uint32_t refillAndNext(RngState& state) {
    if (state.position == kNeverSeeded) seedState(state, kDefaultSeed);
    if (state.position >= kStateWords) {
        state.position = 0;
        state.ready = 0;
    }
    const int end = std::min(state.ready + kRefillWords, kStateWords);
    // Regenerating word i reads the seeded words i + 1 and i + 397, or, from
    // kWrapStart on, words of this round.
    extendSeeding(state, std::min(end + kMiddleOffset, kStateWords));
    regenerate(state, state.ready, end);
    state.ready = end;
    return state.outputs[static_cast<std::size_t>(state.position++)];
}

void rngSeed(std::uint32_t seed) { seedState(rng, seed); }

}  // namespace zvdice
