// Reading a user's table and rolling it: "飲み物表(6) ＞ 選ばれし者の知的飲料".
#include "bot/api/dice/original_table.h"

#include <map>
#include <optional>

#include "bot/api/dice/dice_expression.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::bot::api {

namespace {

using namespace dice;

// Checked on the whole text before it is split into lines; the row limit below counts accepted
// rows, not blank lines.
constexpr std::size_t kMostTableBytes = 65536;
constexpr std::size_t kMostRows = 1000;

// The dice line: "2D6" (any count and sides in bounds) or a D66 name.
struct TableDice {
    // When set, the dice are a D66 and count and sides stay 0, unread.
    std::optional<D66Order> d66;
    std::int64_t count = 0;
    std::int64_t sides = 0;
};

// Nothing means the line does not have the form of dice; numbers out of bounds throw Refused
// instead, so the user gets the more exact reason. Case does not matter: "2d6" splits at the D
// into count 2 and sides 6, while "D6" is turned down because a count is required.
std::optional<TableDice> readDiceLine(std::string_view line) {
    const std::string name = upperLetters(line);
    if (const auto order = d66Order(name)) return TableDice{order, 0, 0};
    const std::size_t d = name.find('D');
    if (d == std::string::npos || d == 0 || !isDecimalToken(name.substr(0, d)) ||
        d + 1 == name.size() || !isDecimalToken(name.substr(d + 1))) {
        return std::nullopt;
    }
    const auto count = toInt(name.substr(0, d));
    const auto sides = toInt(name.substr(d + 1));
    if (!count || !sides) {
        throw Refused{"at most " + std::to_string(kMostDicePerRequest) + " dice of at most " +
                      std::to_string(kMostSides) + " sides"};
    }
    checkSides(*sides);
    return TableDice{std::nullopt, checkedCount(*count), *sides};
}

// "\n" written in a row's text is a line break of the result.
std::string withLineBreaks(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash as the last byte, or before any letter but n, is kept as it stands.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            result += '\n';
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Gives at least one line even for empty text, which lets the caller read lines[0] unchecked. The
// views point into the given text, so it must outlive them.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// The whole table is read before the first die is drawn, so a malformed one takes nothing from the
// source.
TableRoll readAndRoll(std::string_view table, DiceSource& source) {
    if (table.size() > kMostTableBytes) {
        throw Refused{"a table of at most " + std::to_string(kMostTableBytes) + " bytes"};
    }
    const std::vector<std::string_view> lines = linesOf(table);
    const std::string_view title = trimWhitespace(lines[0]);
    if (title.empty()) throw Refused{"a table needs its title on the first line"};
    const std::string_view diceLine = lines.size() > 1 ? trimWhitespace(lines[1]) : "";
    const auto tableDice = readDiceLine(diceLine);
    if (!tableDice) {
        throw Refused{
            "the second line of a table names its dice: 2D6, 1D100, D66, D66N, D66A, "
            "D66S or D66D, not '" +
            std::string(diceLine) + "'"};
    }
    std::map<std::int32_t, std::string_view> rows;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string_view line = trimWhitespace(lines[i]);
        if (line.empty()) continue;
        // The first colon ends the key, so a row's text may hold more: "3:a:b" is row 3 with
        // "a:b".
        const std::size_t colon = line.find(':');
        const std::string_view key = trimWhitespace(line.substr(0, colon));
        const auto value = colon == std::string_view::npos || key.empty() || !isDecimalToken(key)
                               ? std::nullopt
                               : toInt(key);
        if (!value) {
            throw Refused{"line " + std::to_string(i + 1) + " of the table is not a row N:text"};
        }
        if (!rows.emplace(*value, line.substr(colon + 1)).second) {
            throw Refused{"the table has two rows for " + std::to_string(*value)};
        }
        // Tested after the insertion: row 1000 passes, row 1001 is refused.
        if (rows.size() > kMostRows) {
            throw Refused{"a table of at most " + std::to_string(kMostRows) + " rows"};
        }
    }
    DiceBudget budget;
    DiceDraws draws(source, budget);
    std::int64_t rolled = 0;
    if (tableDice->d66) {
        rolled = rollD66(*tableDice->d66, draws);
    } else {
        for (std::int64_t i = 0; i < tableDice->count; ++i) {
            rolled += draws.roll(static_cast<int>(tableDice->sides));
        }
    }
    // Rows need not cover every result; a gap is refused only when the dice land on it.
    const auto row = rows.find(static_cast<std::int32_t>(rolled));
    if (row == rows.end()) throw Refused{"the table has no row for " + std::to_string(rolled)};
    TableRoll roll;
    // Trimming comes before the escapes are turned into line breaks, so a "\n" written at either
    // end of the row survives.
    roll.text = std::string(title) + "(" + std::to_string(rolled) + ") ＞ " +
                withLineBreaks(trimWhitespace(row->second));
    roll.rands = std::move(draws.rands);
    return roll;
}

}  // namespace

// Only Refused becomes an answer, including those from the bounds checks on count and sides; other
// exceptions pass to the caller.
std::variant<TableRoll, DiceRefusal> rollOriginalTable(std::string_view table, DiceSource& dice) {
    try {
        return readAndRoll(table, dice);
    } catch (const Refused& refused) {
        return DiceRefusal{refused.reason};
    }
}

}  // namespace zvdice::bot::api
