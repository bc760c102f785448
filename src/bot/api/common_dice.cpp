// The common dice grammar, its rolls and their text.
#include "bot/api/common_dice.h"

namespace zvdice::bot::api {

// Placeholder until the grammar lands: nothing is a common-dice command yet.
CommonOutcome rollCommonDice(std::string_view, DiceSource&, DiceBudget&) { return NotCommonDice{}; }

std::variant<CommandFrame, DiceRefusal> readCommandFrame(std::string_view command) {
    return CommandFrame{false, 1, std::string(command)};
}

std::string joinRepeatedTexts(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) joined += text + "\n";
    return joined;
}

std::string commonDiceHelp() { return {}; }

}  // namespace zvdice::bot::api
