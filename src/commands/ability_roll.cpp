// "#ZVmake1": a new character's five ability scores and starting money.
#include <algorithm>
#include <array>
#include <cstdint>

#include "commands/commands.h"
#include "plugin/reply.h"
#include "random/mt19937.h"

namespace zvdice {

namespace {

constexpr int kAbilityCount = 5;
constexpr int kDicePerAbility = 3;
// " / 所持金 = " (money in hand) and the unit "en", in CP932.
constexpr std::string_view kMoneyLeadIn = " / \x8F\x8A\x8E\x9D\x8B\xE0 = ";
constexpr std::string_view kMoneyUnit = "en";

}  // namespace

bool rollAbilities(const std::vector<std::string>& /*tokens*/, std::string_view /*prefix*/,
                   std::string& reply) {
    std::array<std::int32_t, kAbilityCount> scores{};
    std::int32_t total = 0;
    for (auto& score : scores) {
        for (int die = 0; die < kDicePerAbility; ++die) score += rollD6();
        total += score;
    }
    std::sort(scores.begin(), scores.end());
    for (const auto score : scores) reply += formatBracketed(score);
    // The abler the character, the poorer the start.
    const std::int32_t money = 1000 - 10 * total;
    reply.append(kMoneyLeadIn).append(formatInt(money)).append(kMoneyUnit);
    return true;
}

}  // namespace zvdice
