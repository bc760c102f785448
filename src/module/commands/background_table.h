// The 56 character background statements, one per sorted triple of d6 faces.
#pragma once

#include <array>
#include <string_view>

namespace zvdice {

inline constexpr std::size_t kBackgroundRows = 56;

// CP932 rows "d1d2d3:statement", in ascending key order (111 first, 666 last).
using BackgroundTable = std::array<std::string_view, kBackgroundRows>;

extern const BackgroundTable backgroundTable;

}  // namespace zvdice
