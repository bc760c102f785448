// A user's own table in BCDice's table text: a title line, a dice line
// (1D6, 2D6, D66, 1D100, ...) and "N:text" rows; rolled once.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bot/api/dice/common_dice.h"

namespace zvdice::bot::api {

struct TableRoll {
    std::string text;  // as BCDice words it
    std::vector<Rand> rands;
};

// The table text as a client posts it; a table that does not read is refused
// with the reason.
std::variant<TableRoll, DiceRefusal> rollOriginalTable(std::string_view table, DiceSource& dice);

}  // namespace zvdice::bot::api
