// Choosing the engine this machine runs best, and the scalar engine: the
// module's own generator, seed by seed.
#include "verify/seed_lanes.h"

#include "module/random/mt19937.h"
#include "verify/seed_lanes_engines.h"

// The vector engines that this build holds.
#if defined(__EMSCRIPTEN__)
#define ZVDICE_HAS_SIMD128 1
#elif (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZVDICE_HAS_X86_ENGINES 1
#endif

namespace zvdice::verify {
namespace {

constexpr std::array<std::string_view, 4> kEngineNames = {"scalar", "avx2", "avx512", "simd128"};

void computeScalar(std::uint32_t firstSeed, LeadingOutputs& block) {
    RngState state;
    for (int seed = 0; seed < kBlockSeeds; ++seed) {
        seedState(state, firstSeed + static_cast<std::uint32_t>(seed));
        for (int k = 0; k < kLeadingOutputs; ++k) {
            block.outputs[static_cast<std::size_t>(k * kBlockSeeds + seed)] = state.next();
        }
    }
}

}  // namespace

std::vector<Engine> availableEngines() {
    std::vector<Engine> engines{Engine::scalar};
#if defined(ZVDICE_HAS_SIMD128)
    engines.push_back(Engine::simd128);
#elif defined(ZVDICE_HAS_X86_ENGINES)
    // The check asks the system too: a CPU with AVX-512 under a system that
    // does not save its registers cannot use it.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) engines.push_back(Engine::avx2);
    if (__builtin_cpu_supports("avx512f")) engines.push_back(Engine::avx512);
#endif
    return engines;
}

Engine fastestEngine() {
    static const Engine fastest = availableEngines().back();
    return fastest;
}

std::string_view engineName(Engine engine) {
    return kEngineNames[static_cast<std::size_t>(engine)];
}

std::optional<Engine> engineNamed(std::string_view name) {
    for (std::size_t i = 0; i < kEngineNames.size(); ++i) {
        if (kEngineNames[i] == name) return static_cast<Engine>(i);
    }
    return std::nullopt;
}

void computeLeadingOutputs(Engine engine, std::uint32_t firstSeed, LeadingOutputs& block) {
    std::uint32_t* outputs = block.outputs.data();
    switch (engine) {
#if defined(ZVDICE_HAS_X86_ENGINES)
        case Engine::avx2:
            return detail::leadingOutputsAvx2(firstSeed, outputs);
        case Engine::avx512:
            return detail::leadingOutputsAvx512(firstSeed, outputs);
#endif
#if defined(ZVDICE_HAS_SIMD128)
        case Engine::simd128:
            return detail::leadingOutputsSimd128(firstSeed, outputs);
#endif
        default:
            return computeScalar(firstSeed, block);
    }
}

}  // namespace zvdice::verify
