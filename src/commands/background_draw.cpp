// "#ZVmake2": three background rows drawn with equal weight, shown in table order.
#include <algorithm>
#include <array>

#include "commands/background_table.h"
#include "commands/commands.h"
#include "plugin/reply.h"
#include "random/mt19937.h"

namespace zvdice {

namespace {

constexpr int kRowsDrawn = 3;

}  // namespace

bool drawBackgrounds(const std::vector<std::string>& /*tokens*/, std::string_view prefix,
                     std::string& reply) {
    // Rows are drawn directly, not by rolling three dice and looking up their
    // sorted faces, so that every row is equally likely; repeats stand.
    std::array<int, kRowsDrawn> indices{};
    for (auto& index : indices) index = drawIndex(static_cast<int>(backgroundTable.size()));
    std::sort(indices.begin(), indices.end());
    reply.append(backgroundTable[indices[0]]);
    for (int i = 1; i < kRowsDrawn; ++i) appendLine(reply, prefix, backgroundTable[indices[i]]);
    return true;
}

}  // namespace zvdice
