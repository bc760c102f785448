// The vector engines, each in a file of its own compiled for its instruction
// set; called only where seed_lanes.cpp has seen that the machine runs it.
#pragma once

#include <cstdint>

namespace zvdice::verify::detail {

// Each fills outputs[k * 128 + s] for the 128 seeds from firstSeed.
void leadingOutputsAvx2(std::uint32_t firstSeed, std::uint32_t* outputs);
void leadingOutputsAvx512(std::uint32_t firstSeed, std::uint32_t* outputs);
void leadingOutputsSimd128(std::uint32_t firstSeed, std::uint32_t* outputs);

}  // namespace zvdice::verify::detail
