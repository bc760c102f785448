// The common dice's forms, the marks around a command, and their text.
#include "bot/api/dice/common_dice.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>

#include "bot/api/dice/dice_expression.h"
#include "hostkit/text_helpers.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::bot::api {

namespace {

using namespace dice;

constexpr std::string_view kStep = " ＞ ";
constexpr std::string_view kSuccess = "成功";
constexpr std::string_view kFailure = "失敗";
constexpr std::string_view kChoice = "choice";
// A range's items are all shown in the text: "choice[1-100]" may not grow a
// command of a few bytes into a text of kilobytes, a hundred times repeated.
constexpr std::int32_t kMostRangeItems = 100;
// Items of a command within its bound are few enough to be a die's sides.
static_assert(kMostCommandBytes / 2 + kMostRangeItems <= kMostSides);

// Seeded from the system's entropy (std::random_device reads the kernel's
// generator), never from the clock; faces drawn without modulo bias.
class SystemDice final : public DiceSource {
public:
    SystemDice() {
        std::random_device entropy;
        std::array<std::uint32_t, 16> words{};
        for (auto& word : words) word = entropy();
        std::seed_seq seeds(words.begin(), words.end());
        engine_.seed(seeds);
    }
    int roll(int sides) override { return std::uniform_int_distribution<int>(1, sides)(engine_); }

private:
    std::mt19937_64 engine_;
};

bool isDigit(char character) { return character >= '0' && character <= '9'; }

// The command word in upper case; letters of other scripts are no command.
std::string upperAscii(std::string_view word) {
    for (const char character : word) {
        if (static_cast<unsigned char>(character) >= 0x80) throw NotDice{};
    }
    return upperLetters(word);
}

std::string countText(std::string_view label, std::int64_t count) {
    return std::string(label) + std::to_string(count);
}

void judge(CommonRoll& roll, bool success) {
    roll.success = success;
    roll.failure = !success;
}

// A command that counts what meets a target succeeds when one does.
void judgeCount(CommonRoll& roll, std::int64_t met) {
    roll.text += std::string(kStep) + countText("成功数", met);
    judge(roll, met > 0);
}

void requireEnd(const ExpressionReader& reader) {
    if (!reader.atEnd()) throw NotDice{};
}

struct Target {
    Comparison comparison;
    std::int64_t value;
};

std::optional<Target> readTarget(ExpressionReader& reader) {
    const auto comparison = reader.readComparison();
    if (!comparison) return std::nullopt;
    return Target{*comparison, constantValue(reader.readExpression())};
}

// 2D6+1>=8: "(2D6+1>=8) ＞ 7[2,5]+1 ＞ 8 ＞ 成功".
CommonRoll rollSum(const std::string& command, DiceDraws& draws) {
    ExpressionReader reader(command);
    const Expression expression = reader.readExpression();
    if (!expression.hasDice()) throw NotDice{};  // "1+2>=3" is chat
    const auto target = readTarget(reader);
    requireEnd(reader);
    draws.expect(plannedDice(expression));
    const Evaluated evaluated = evaluate(expression, draws);
    CommonRoll roll;
    const std::string total = std::to_string(evaluated.value);
    roll.text = "(" + command + ")" + std::string(kStep);
    if (evaluated.shown != total) roll.text += evaluated.shown + std::string(kStep);
    roll.text += total;
    if (target) {
        const bool met = holds(target->comparison, evaluated.value, target->value);
        roll.text += std::string(kStep) + std::string(met ? kSuccess : kFailure);
        judge(roll, met);
    }
    return roll;
}

// C(1+2*3): "計算結果 ＞ 7".
CommonRoll calculate(std::string_view expressionText) {
    ExpressionReader reader(expressionText);
    const Expression expression = reader.readExpression();
    requireEnd(reader);
    CommonRoll roll;
    roll.text = "計算結果" + std::string(kStep) + std::to_string(constantValue(expression));
    return roll;
}

struct DiceTerm {
    std::int64_t count = 0;
    std::int64_t sides = 0;
};

// "2B6+3B10" or "2U4+1U6": terms of one letter joined by '+', read up to
// what follows them; `rest` is left after the last term.
std::vector<DiceTerm> readTerms(std::string_view text, char letter, std::string_view& rest) {
    std::vector<DiceTerm> terms;
    while (true) {
        ExpressionReader reader(text);
        const auto count = reader.readNumber();
        if (!count || !reader.take(letter)) break;
        const auto sides = reader.readNumber();
        if (!sides) throw NotDice{};
        checkSides(*sides);
        terms.push_back(DiceTerm{checkedCount(*count), *sides});
        text.remove_prefix(reader.position());
        rest = text;
        if (text.empty() || text[0] != '+') break;
        text.remove_prefix(1);
    }
    if (terms.empty()) throw NotDice{};
    return terms;
}

std::int64_t diceIn(const std::vector<DiceTerm>& terms) {
    std::int64_t total = 0;
    for (const DiceTerm& term : terms) total = checkedAdd(total, term.count);
    return total;
}

// 3B6>=4: "(3B6>=4) ＞ 2,5,6 ＞ 成功数2"; without a target the faces alone.
CommonRoll rollEach(const std::string& command, DiceDraws& draws) {
    std::string_view rest;
    const std::vector<DiceTerm> terms = readTerms(command, 'B', rest);
    ExpressionReader reader(rest);
    const auto target = readTarget(reader);
    requireEnd(reader);
    draws.expect(diceIn(terms));
    CommonRoll roll;
    roll.text = "(" + command + ")" + std::string(kStep);
    std::int64_t met = 0;
    bool first = true;
    for (const DiceTerm& term : terms) {
        for (std::int64_t i = 0; i < term.count; ++i) {
            const int face = draws.roll(static_cast<int>(term.sides));
            if (!first) roll.text += ',';
            first = false;
            roll.text += std::to_string(face);
            if (target && holds(target->comparison, face, target->value)) ++met;
        }
    }
    if (target) judgeCount(roll, met);
    return roll;
}

std::string signedText(std::int64_t value) {
    return (value < 0 ? "" : "+") + std::to_string(value);
}

// 2U6[4]>=10 (or 2U6>=10@4): each die at or above 4 rolls again and adds to
// its group; "(2U6[4]>=10) ＞ 13[6,4,3],2 ＞ 成功数1". Without a target,
// "... ＞ 13/15(最大/合計)". A modifier is added once to each group, and once
// to the total.
CommonRoll rollUpward(const std::string& command, DiceDraws& draws) {
    std::string_view rest;
    const std::vector<DiceTerm> terms = readTerms(command, 'U', rest);
    ExpressionReader reader(rest);
    std::optional<std::int64_t> threshold;
    if (reader.take('[')) {
        threshold = reader.readNumber();
        if (!threshold || !reader.take(']')) throw NotDice{};
    }
    std::optional<std::int64_t> modifier;
    while (reader.peek() == '+' || reader.peek() == '-') {
        const bool minus = reader.peek() == '-';
        reader.take(reader.peek());
        const std::int64_t term = constantValue(reader.readTerm());
        modifier = minus ? checkedSubtract(modifier.value_or(0), term)
                         : checkedAdd(modifier.value_or(0), term);
    }
    const auto target = readTarget(reader);
    if (reader.take('@')) {
        if (threshold) throw NotDice{};
        threshold = reader.readNumber();
        if (!threshold) throw NotDice{};
    }
    requireEnd(reader);
    CommonRoll roll;
    roll.text = "(" + command + ")" + std::string(kStep);
    if (!threshold) throw Refused{"give the threshold to roll again at, as in 2U6[5] or 2U6>=10@5"};
    if (*threshold <= 1) {
        roll.text += "無限ロールの条件がまちがっています";
        return roll;
    }
    draws.expect(diceIn(terms));
    const std::int64_t added = modifier.value_or(0);
    std::int64_t met = 0;
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    std::int64_t total = added;
    bool first = true;
    for (const DiceTerm& term : terms) {
        for (std::int64_t i = 0; i < term.count; ++i) {
            std::vector<int> faces;
            std::int64_t sum = 0;
            do {  // the budget ends a run that would not end
                faces.push_back(draws.roll(static_cast<int>(term.sides)));
                sum += faces.back();
            } while (faces.back() >= *threshold);
            if (!first) roll.text += ',';
            first = false;
            roll.text += std::to_string(sum);
            if (faces.size() > 1) {
                roll.text += '[';
                for (std::size_t f = 0; f < faces.size(); ++f) {
                    roll.text += (f ? "," : "") + std::to_string(faces[f]);
                }
                roll.text += ']';
            }
            const std::int64_t group = checkedAdd(sum, added);
            highest = std::max(highest, group);
            total = checkedAdd(total, sum);
            if (target && holds(target->comparison, group, target->value)) ++met;
        }
    }
    if (modifier) roll.text += signedText(added);
    if (target) {
        judgeCount(roll, met);
    } else {
        roll.text += std::string(kStep) + std::to_string(highest) + "/" + std::to_string(total) +
                     "(最大/合計)";
    }
    return roll;
}

// D66 (as D66N), D66N, D66A, D66S or D66D: "(D66A) ＞ 36".
std::optional<CommonRoll> rollD66(const std::string& command, DiceDraws& draws) {
    const auto order = d66Order(command);
    if (!order) return std::nullopt;
    CommonRoll roll;
    roll.text = "(" + command + ")" + std::string(kStep) + std::to_string(rollD66(*order, draws));
    return roll;
}

// "A-E", "a-c" or "5-10" as the items they stand for; nothing for any
// other item.
std::optional<std::vector<std::string>> itemRange(std::string_view item) {
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == item.size()) return std::nullopt;
    const std::string_view from = item.substr(0, dash);
    const std::string_view to = item.substr(dash + 1);
    std::vector<std::string> items;
    if (isDecimalToken(from) && isDecimalToken(to)) {
        const auto first = toInt(from);
        const auto last = toInt(to);
        if (!first || !last || *first > *last) return std::nullopt;
        if (*last - *first >= kMostRangeItems) {
            throw Refused{"a range of at most " + std::to_string(kMostRangeItems) + " items"};
        }
        for (auto n = *first; n <= *last; ++n) items.push_back(std::to_string(n));
        return items;
    }
    const auto letter = [](std::string_view text, char low, char high) {
        return text.size() == 1 && text[0] >= low && text[0] <= high;
    };
    const bool capitals = letter(from, 'A', 'Z') && letter(to, 'A', 'Z');
    const bool smalls = letter(from, 'a', 'z') && letter(to, 'a', 'z');
    if ((!capitals && !smalls) || from[0] > to[0]) return std::nullopt;
    for (char c = from[0]; c <= to[0]; ++c) items.emplace_back(1, c);
    return items;
}

// choice[A,B,C], choice(A,B,C) or "choice A B C", and choice2[...] for two
// different items: "(choice[A,B,C]) ＞ B", "(choice2[A,B,C]) ＞ C, A".
CommonRoll rollChoice(std::string_view line, DiceDraws& draws) {
    if (line.size() > kMostCommandBytes) {
        throw Refused{"a command of at most " + std::to_string(kMostCommandBytes) + " bytes"};
    }
    std::string_view rest = line.substr(kChoice.size());
    std::size_t digits = 0;
    while (digits < rest.size() && isDigit(rest[digits])) ++digits;
    const std::string_view countDigits = rest.substr(0, digits);
    rest.remove_prefix(digits);
    if (rest.empty()) throw NotDice{};
    const char open = rest[0];
    char close = ' ';
    char separator = ' ';
    std::string_view list;
    if (open == '[' || open == '(') {
        close = open == '[' ? ']' : ')';
        separator = ',';
        const std::size_t end = rest.find(close);
        if (end == std::string_view::npos) throw NotDice{};
        list = rest.substr(1, end - 1);
        const std::string_view after = rest.substr(end + 1);
        if (!after.empty() && after[0] != ' ') throw NotDice{};
        if (list.find(open) != std::string_view::npos) throw NotDice{};
    } else if (open == ' ') {
        list = rest;
    } else {
        throw NotDice{};
    }
    std::vector<std::string> items;
    while (true) {
        const std::size_t cut = list.find(separator);
        const std::string_view item = trimWhitespace(list.substr(0, cut));
        if (!item.empty()) {
            items.emplace_back(item);
        } else if (separator == ',') {
            throw NotDice{};  // "choice[A,,B]"
        }
        if (cut == std::string_view::npos) break;
        list.remove_prefix(cut + 1);
    }
    if (items.size() == 1) {
        if (auto range = itemRange(items[0])) items = std::move(*range);
    }
    if (items.empty()) throw NotDice{};
    const std::optional<std::int32_t> count = digits ? toInt(countDigits) : 1;
    if (!count || *count < 1 || static_cast<std::size_t>(*count) > items.size()) {
        throw Refused{"choose from 1 to " + std::to_string(items.size()) + " of the items"};
    }
    CommonRoll roll;
    roll.text = "(" + std::string(kChoice) + std::string(countDigits);
    const std::string joiner(1, separator);
    roll.text += open == ' ' ? " " : std::string(1, open);
    for (std::size_t i = 0; i < items.size(); ++i) roll.text += (i ? joiner : "") + items[i];
    if (open != ' ') roll.text += close;
    roll.text += ")" + std::string(kStep);
    for (std::int32_t i = 0; i < *count; ++i) {
        const auto picked =
            static_cast<std::size_t>(draws.roll(static_cast<int>(items.size())) - 1);
        roll.text += (i ? ", " : "") + items[picked];
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(picked));
    }
    return roll;
}

CommonRoll rollWord(const std::string& command, DiceDraws& draws) {
    if (auto d66 = rollD66(command, draws)) return *d66;
    if (command[0] == 'C') return calculate(std::string_view(command).substr(1));
    std::size_t digits = 0;
    while (digits < command.size() && isDigit(command[digits])) ++digits;
    if (digits > 0 && digits < command.size()) {
        if (command[digits] == 'B') return rollEach(command, draws);
        if (command[digits] == 'U') return rollUpward(command, draws);
    }
    return rollSum(command, draws);
}

std::string_view firstLine(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// "x3 ", "rep3 " or "repeat3 " and what follows; nothing when the text does
// not start so.
struct RepeatPrefix {
    std::string_view digits;
    std::string_view body;
};
std::optional<RepeatPrefix> repeatPrefix(std::string_view text) {
    for (const std::string_view word : {"repeat", "rep", "x"}) {
        if (!hostkit::startsWithIgnoringAsciiCase(text, word)) continue;
        std::size_t end = word.size();
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end == word.size() || end == text.size() || text[end] != ' ') return std::nullopt;
        const std::string_view body = trimWhitespace(text.substr(end));
        if (body.empty()) return std::nullopt;
        return RepeatPrefix{text.substr(word.size(), end - word.size()), body};
    }
    return std::nullopt;
}

// A secret mark before what is not a module command: "S#ZV..." keeps its
// mark, which the module's own reading (readRollCommand) takes.
bool takeSecretMark(std::string_view& text) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] == '#' || text[1] == ' ')
        return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

DiceSource& systemDice() {
    thread_local SystemDice dice;
    return dice;
}

CommonOutcome rollCommonDice(std::string_view command, DiceSource& dice, DiceBudget& budget) {
    const std::string_view line = firstLine(trimWhitespace(command));
    DiceDraws draws(dice, budget);
    try {
        CommonRoll roll;
        if (hostkit::startsWithIgnoringAsciiCase(line, kChoice)) {
            roll = rollChoice(line, draws);
        } else {
            const std::string_view word = line.substr(0, line.find(' '));
            if (word.empty() ||
                std::string_view("0123456789(-DdCc").find(word[0]) == std::string_view::npos) {
                return NotCommonDice{};
            }
            if (word.size() > kMostCommandBytes) {
                throw Refused{"a command of at most " + std::to_string(kMostCommandBytes) +
                              " bytes"};
            }
            roll = rollWord(upperAscii(word), draws);
        }
        roll.rands = std::move(draws.rands);
        return roll;
    } catch (const NotDice&) {
        return NotCommonDice{};
    } catch (const Refused& refused) {
        return DiceRefusal{refused.reason};
    }
}

std::variant<CommandFrame, DiceRefusal> readCommandFrame(std::string_view command) {
    CommandFrame frame;
    std::string_view text = trimWhitespace(command);
    std::string_view unmarked = text;
    const bool marked = takeSecretMark(unmarked);
    if (const auto prefix = repeatPrefix(unmarked)) {
        const auto repeats = toInt(prefix->digits);
        if (!repeats || *repeats < 1 || *repeats > kMostRepeats) {
            return DiceRefusal{"repeat a command 1 to " + std::to_string(kMostRepeats) + " times"};
        }
        std::string_view body = prefix->body;
        frame.secret = marked;
        if (takeSecretMark(body)) frame.secret = true;
        if (repeatPrefix(body)) return DiceRefusal{"a repeated command cannot repeat again"};
        frame.repeats = *repeats;
        frame.body = std::string(body);
        return frame;
    }
    frame.secret = marked;
    frame.body = std::string(marked ? unmarked : text);
    return frame;
}

std::string joinRepeatedTexts(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += "#" + std::to_string(i + 1) + "\n" + texts[i];
    }
    return joined;
}

std::string commonDiceHelp() {
    return "【共通コマンド】\n"
           "・加算ロール xDy：y面ダイスをx個振って合計（例 2D6+1、1D100<=50）\n"
           "　+ - * / とカッコで計算。割り算は切り捨て、/2U で切り上げ、/2R で四捨五入\n"
           "　>= > <= < = <> で目標値と比べて成功・失敗（例 2D6+2>=7）\n"
           "　KH3 KL3 DH3 DL3 MAX MIN で出目を選ぶ（例 5D6KH3）\n"
           "・バラバラロール xBy：出目を一つずつ表示、比べると成功数（例 3B6>=4）\n"
           "・上方無限ロール xUy[n]：n以上の出目は振り足す（例 2U6[5]>=10、2U6>=10@5）\n"
           "・D66：十の位と一の位（D66N そのまま、D66A 昇順、D66D 降順）\n"
           "・計算 C(式)：例 C(10-4*3/2+2)\n"
           "・choice[A,B,C]、choice(A,B,C)、choice A B C：一つを選ぶ（choice2[...] で二つ）\n"
           "・繰り返し x3 2D6、rep3 2D6、repeat3 2D6：100回まで\n"
           "・先頭に S でシークレットロール（例 S2D6）\n"
           "・ダイスは一度に1000個、面数は10000まで\n";
}

}  // namespace zvdice::bot::api
