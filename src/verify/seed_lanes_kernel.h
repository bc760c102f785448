// The seeding chain and first twist of MT19937 over vectors of seeds, written
// once with the compiler's vector extensions; each engine's file compiles it
// for its own register width (-mavx2, -mavx512f, -msimd128). Only <cstdint>
// is included and everything here has internal linkage, so no inline function
// compiled for a wider instruction set can stand in for the plain one.
#pragma once

#include <cstdint>

namespace zvdice::verify::detail {
namespace {

constexpr int kLaneOutputs = 16;      // kLeadingOutputs
constexpr int kLaneBlockSeeds = 128;  // kBlockSeeds
constexpr int kChains = 8;            // independent seeding chains in flight
constexpr int kMiddleOffset = 397;
constexpr std::uint32_t kSeedMultiplier = 1812433253u;
constexpr std::uint32_t kTwist = 0x9908B0DFu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7FFFFFFFu;

// Output k of a fresh state is word k regenerated: it reads the seeded words
// k, k + 1 and k + 397, so the chain runs to word 412 and keeps words 0 to 16
// and 397 to 412. One step is a multiply that waits for the last; eight
// chains side by side keep the multiplier busy.
template <typename Vector>
void computeGroup(std::uint32_t firstSeed, std::uint32_t* outputs, int groupFirst) {
    constexpr int kLanes = sizeof(Vector) / sizeof(std::uint32_t);
    Vector x[kChains];
    for (int chain = 0; chain < kChains; ++chain) {
        for (int lane = 0; lane < kLanes; ++lane) {
            x[chain][lane] =
                firstSeed + static_cast<std::uint32_t>(groupFirst + chain * kLanes + lane);
        }
    }
    Vector head[kLaneOutputs + 1][kChains];
    Vector middle[kLaneOutputs][kChains];
    Vector index = Vector{} + 1u;
    const auto step = [&] {
        for (int chain = 0; chain < kChains; ++chain) {
            x[chain] = kSeedMultiplier * (x[chain] ^ (x[chain] >> 30)) + index;
        }
        index += 1u;
    };
    for (int chain = 0; chain < kChains; ++chain) head[0][chain] = x[chain];
    for (int word = 1; word <= kLaneOutputs; ++word) {
        step();
        for (int chain = 0; chain < kChains; ++chain) head[word][chain] = x[chain];
    }
    for (int word = kLaneOutputs + 1; word < kMiddleOffset; ++word) step();
    for (int word = 0; word < kLaneOutputs; ++word) {
        step();
        for (int chain = 0; chain < kChains; ++chain) middle[word][chain] = x[chain];
    }

    for (int k = 0; k < kLaneOutputs; ++k) {
        for (int chain = 0; chain < kChains; ++chain) {
            const Vector y = (head[k][chain] & kUpperMask) | (head[k + 1][chain] & kLowerMask);
            Vector word = middle[k][chain] ^ (y >> 1) ^ (-(y & 1u) & kTwist);
            word ^= word >> 11;
            word ^= (word << 7) & 0x9D2C5680u;
            word ^= (word << 15) & 0xEFC60000u;
            word ^= word >> 18;
            __builtin_memcpy(outputs + k * kLaneBlockSeeds + groupFirst + chain * kLanes, &word,
                             sizeof word);
        }
    }
}

template <typename Vector>
void computeBlock(std::uint32_t firstSeed, std::uint32_t* outputs) {
    constexpr int kGroupSeeds = kChains * static_cast<int>(sizeof(Vector) / sizeof(std::uint32_t));
    static_assert(kLaneBlockSeeds % kGroupSeeds == 0);
    for (int group = 0; group < kLaneBlockSeeds; group += kGroupSeeds) {
        computeGroup<Vector>(firstSeed, outputs, group);
    }
}

}  // namespace
}  // namespace zvdice::verify::detail
