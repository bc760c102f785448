// "#ZVmake1": the text of a new character's five ability scores and starting money.
#include "module/commands/commands.h"
#include "module/plugin/reply.h"

namespace zvdice {

namespace {

// " / 所持金 = " (money in hand) and the unit "en", in CP932.
constexpr std::string_view kMoneyLeadIn = " / \x8F\x8A\x8E\x9D\x8B\xE0 = ";
constexpr std::string_view kMoneyUnit = "en";

}  // namespace

void appendAbilityText(const AbilityRoll& roll, std::string& reply) {
    for (const auto score : roll.scores) appendBracketed(reply, score);
    reply += kMoneyLeadIn;
    appendInt(reply, roll.money);
    reply += kMoneyUnit;
}

}  // namespace zvdice
