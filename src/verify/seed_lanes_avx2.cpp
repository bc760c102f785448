// The seeds' first outputs eight lanes at a time (-mavx2).
#include "verify/seed_lanes_engines.h"
#include "verify/seed_lanes_kernel.h"

namespace zvdice::verify::detail {

void leadingOutputsAvx2(std::uint32_t firstSeed, std::uint32_t* outputs) {
    using Vector = std::uint32_t __attribute__((vector_size(32)));
    computeBlock<Vector>(firstSeed, outputs);
}

}  // namespace zvdice::verify::detail
