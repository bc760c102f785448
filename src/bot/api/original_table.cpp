// Reading a user's table and rolling it.
#include "bot/api/original_table.h"

namespace zvdice::bot::api {

// Placeholder until the table reader lands.
std::variant<TableRoll, DiceRefusal> rollOriginalTable(std::string_view, DiceSource&) {
    return DiceRefusal{"user tables are not read yet"};
}

}  // namespace zvdice::bot::api
