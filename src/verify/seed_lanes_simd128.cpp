// The seeds' first outputs four lanes at a time in WebAssembly (-msimd128).
#include "verify/seed_lanes_engines.h"
#include "verify/seed_lanes_kernel.h"

namespace zvdice::verify::detail {

void leadingOutputsSimd128(std::uint32_t firstSeed, std::uint32_t* outputs) {
    using Vector = std::uint32_t __attribute__((vector_size(16)));
    computeBlock<Vector>(firstSeed, outputs);
}

}  // namespace zvdice::verify::detail
