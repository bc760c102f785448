// The first outputs of MT19937 for a block of consecutive seeds, worked out in
// the lanes of SIMD registers, and a generator that serves one seed's outputs
// to the commands' own draw functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zvdice::verify {

// How the seeds of a window are tried: one at a time on the module's own
// generator, or many at once in the lanes of a vector register.
enum class Engine { scalar, avx2, avx512, simd128 };

// Outputs worked out per seed: every draw the quick check makes (the fifteen
// dice of an ability roll) with one to spare.
inline constexpr int kLeadingOutputs = 16;
// Seeds per block: a multiple of every engine's lanes times the chains it
// interleaves (AVX-512: 16 lanes, 8 chains).
inline constexpr int kBlockSeeds = 128;

struct LeadingOutputs {
    // outputs[k * kBlockSeeds + s]: output k of the generator seeded with
    // firstSeed + s (modulo 2^32), so that one output of neighbouring seeds
    // is one vector store.
    alignas(64) std::array<std::uint32_t, kLeadingOutputs * kBlockSeeds> outputs;
};

// The engines this machine runs, scalar first and the fastest last.
std::vector<Engine> availableEngines();
Engine fastestEngine();
std::string_view engineName(Engine engine);
std::optional<Engine> engineNamed(std::string_view name);

// Fills `block` for the seeds firstSeed to firstSeed + kBlockSeeds - 1. The
// engine must be one of availableEngines(); scalar runs the module's own
// generator seed by seed.
void computeLeadingOutputs(Engine engine, std::uint32_t firstSeed, LeadingOutputs& block);

// One seed's outputs of a block, drawn as the module's generator would hand
// them out. Past kLeadingOutputs it serves zeros and says it ran out, so a
// check that needed more draws cannot turn a second away.
class LaneGenerator {
public:
    LaneGenerator(const LeadingOutputs& block, int lane) : column_(block.outputs.data() + lane) {}

    std::uint32_t next() {
        if (drawn_ == kLeadingOutputs) {
            ranOut_ = true;
            return 0;
        }
        return column_[kBlockSeeds * drawn_++];
    }
    bool ranOut() const { return ranOut_; }

private:
    const std::uint32_t* column_;
    int drawn_ = 0;
    bool ranOut_ = false;
};

}  // namespace zvdice::verify
