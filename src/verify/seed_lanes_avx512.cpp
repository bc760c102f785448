// The seeds' first outputs sixteen lanes at a time (-mavx512f).
#include "verify/seed_lanes_engines.h"
#include "verify/seed_lanes_kernel.h"

namespace zvdice::verify::detail {

void leadingOutputsAvx512(std::uint32_t firstSeed, std::uint32_t* outputs) {
    using Vector = std::uint32_t __attribute__((vector_size(64)));
    computeBlock<Vector>(firstSeed, outputs);
}

}  // namespace zvdice::verify::detail
