// Reading and evaluating the common dice's arithmetic.
#include "bot/api/dice/dice_expression.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zvdice::bot::api::dice {

namespace {

constexpr std::string_view kTooLarge = "the numbers grow too large to compute";
constexpr int kD66Sides = 66;  // a die of 66 sides is two d6, tens and ones

bool isDigit(char character) { return character >= '0' && character <= '9'; }

std::uint64_t magnitude(std::int64_t value) {
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

std::int64_t valueOf(const Expression& expression, int index, DiceDraws* draws, std::string* shown);

std::string joined(const std::vector<int>& faces) {
    std::string text;
    for (const int face : faces) {
        if (!text.empty()) text += ',';
        text += std::to_string(face);
    }
    return text;
}

}  // namespace

std::int64_t checkedCount(std::int64_t count) {
    if (count < 1) throw Refused{"a roll needs at least one die"};
    if (count > kMostDicePerRequest) {
        throw Refused{"at most " + std::to_string(kMostDicePerRequest) + " dice per request"};
    }
    return count;
}

namespace {

std::int64_t rollDice(const Expression& expression, const Node& node, DiceDraws& draws,
                      std::string* shown) {
    const std::int64_t count = checkedCount(valueOf(expression, node.left, nullptr, nullptr));
    const std::int64_t sides = valueOf(expression, node.right, nullptr, nullptr);
    checkSides(sides);
    std::vector<int> faces;
    for (std::int64_t i = 0; i < count; ++i) {
        if (sides == kD66Sides) {
            faces.push_back(rollD66(D66Order::asRolled, draws));
        } else {
            faces.push_back(draws.roll(static_cast<int>(sides)));
        }
    }
    std::vector<int> sorted = faces;
    std::sort(sorted.begin(), sorted.end());
    const auto size = static_cast<std::int64_t>(sorted.size());
    const std::int64_t n = std::clamp<std::int64_t>(node.selection.count, 0, size);
    auto first = sorted.begin();
    auto last = sorted.end();
    switch (node.selection.kind) {
        case Selection::Kind::all:
            break;
        case Selection::Kind::keepHighest:
            first = last - n;
            break;
        case Selection::Kind::keepLowest:
            last = first + n;
            break;
        case Selection::Kind::dropHighest:
            last -= n;
            break;
        case Selection::Kind::dropLowest:
            first += n;
            break;
    }
    std::int64_t total = 0;
    for (auto face = first; face != last; ++face) total += *face;  // at most 1000 × 10000
    if (shown) {
        if (node.selection.kind == Selection::Kind::all && count == 1) {
            *shown += std::to_string(total);
        } else {
            const bool all = node.selection.kind == Selection::Kind::all;
            *shown += std::to_string(total) + "[" + joined(all ? faces : sorted) + "]";
        }
    }
    return total;
}

// The node's value; with `draws` null, dice are no part of the grammar here.
std::int64_t valueOf(const Expression& expression, int index, DiceDraws* draws,
                     std::string* shown) {
    const Node& node = expression.nodes[static_cast<std::size_t>(index)];
    const auto operand = [&](int child, std::string_view before = {}) {
        if (shown) *shown += before;
        return valueOf(expression, child, draws, shown);
    };
    switch (node.kind) {
        case Node::Kind::number:
            if (shown) *shown += std::to_string(node.number);
            return node.number;
        case Node::Kind::dice:
            if (!draws) throw NotDice{};
            return rollDice(expression, node, *draws, shown);
        case Node::Kind::negate:
            return checkedSubtract(0, operand(node.left, "-"));
        case Node::Kind::group: {
            const std::int64_t value = operand(node.left, "(");
            if (shown) *shown += ')';
            return value;
        }
        case Node::Kind::add: {
            const std::int64_t left = operand(node.left);
            return checkedAdd(left, operand(node.right, "+"));
        }
        case Node::Kind::subtract: {
            const std::int64_t left = operand(node.left);
            return checkedSubtract(left, operand(node.right, "-"));
        }
        case Node::Kind::multiply: {
            const std::int64_t left = operand(node.left);
            return checkedMultiply(left, operand(node.right, "*"));
        }
        case Node::Kind::divide: {
            const std::int64_t left = operand(node.left);
            const std::int64_t right = operand(node.right, "/");
            if (shown && node.roundingMark) *shown += node.roundingMark;
            const Rounding rounding = node.roundingMark == 'C' || node.roundingMark == 'U'
                                          ? Rounding::up
                                      : node.roundingMark == 'R' ? Rounding::nearest
                                                                 : Rounding::down;
            return checkedDivide(left, right, rounding);
        }
    }
    throw NotDice{};
}

}  // namespace

std::string upperLetters(std::string_view text) {
    std::string upper(text);
    for (char& character : upper) {
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
    }
    return upper;
}

std::int64_t checkedAdd(std::int64_t left, std::int64_t right) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(left, right, &result)) throw Refused{std::string(kTooLarge)};
    return result;
}

std::int64_t checkedSubtract(std::int64_t left, std::int64_t right) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(left, right, &result)) throw Refused{std::string(kTooLarge)};
    return result;
}

std::int64_t checkedMultiply(std::int64_t left, std::int64_t right) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(left, right, &result)) throw Refused{std::string(kTooLarge)};
    return result;
}

std::int64_t checkedDivide(std::int64_t dividend, std::int64_t divisor, Rounding rounding) {
    if (divisor == 0) throw Refused{"division by zero"};
    if (dividend == std::numeric_limits<std::int64_t>::min() && divisor == -1) {
        throw Refused{std::string(kTooLarge)};
    }
    const std::int64_t quotient = dividend / divisor;  // toward zero
    const std::int64_t remainder = dividend % divisor;
    if (remainder == 0) return quotient;
    const bool negative = (dividend < 0) != (divisor < 0);
    switch (rounding) {
        case Rounding::down:
            return negative ? quotient - 1 : quotient;
        case Rounding::up:
            return negative ? quotient : quotient + 1;
        case Rounding::nearest: {
            // Halves away from zero: the remainder is at least half the divisor.
            const std::uint64_t part = magnitude(remainder);
            if (part < magnitude(divisor) - part) return quotient;
            return negative ? quotient - 1 : quotient + 1;
        }
    }
    return quotient;
}

void DiceDraws::expect(std::int64_t count) const {
    if (count > budget_.diceLeft) {
        throw Refused{"at most " + std::to_string(kMostDicePerRequest) + " dice per request"};
    }
}

int DiceDraws::roll(int sides) {
    expect(1);
    --budget_.diceLeft;
    const int face = source_.roll(sides);
    rands.push_back(Rand{face, sides});
    return face;
}

void checkSides(std::int64_t sides) {
    if (sides < 1) throw Refused{"a die needs at least one side"};
    if (sides > kMostSides) {
        throw Refused{"at most " + std::to_string(kMostSides) + " sides a die"};
    }
}

std::optional<D66Order> d66Order(std::string_view name) {
    if (name == "D66" || name == "D66N") return D66Order::asRolled;
    if (name == "D66A" || name == "D66S") return D66Order::ascending;
    if (name == "D66D") return D66Order::descending;
    return std::nullopt;
}

int rollD66(D66Order order, DiceDraws& draws) {
    int tens = draws.roll(6);
    int ones = draws.roll(6);
    if ((order == D66Order::ascending && tens > ones) ||
        (order == D66Order::descending && tens < ones)) {
        std::swap(tens, ones);
    }
    return tens * 10 + ones;
}

bool holds(Comparison comparison, std::int64_t left, std::int64_t right) {
    switch (comparison) {
        case Comparison::atLeast:
            return left >= right;
        case Comparison::greater:
            return left > right;
        case Comparison::atMost:
            return left <= right;
        case Comparison::less:
            return left < right;
        case Comparison::equal:
            return left == right;
        case Comparison::notEqual:
            return left != right;
    }
    return false;
}

bool Expression::hasDice() const {
    return std::any_of(nodes.begin(), nodes.end(),
                       [](const Node& node) { return node.kind == Node::Kind::dice; });
}

Expression ExpressionReader::readExpression() {
    Expression expression;
    expression.root = sum(expression, 0);
    return expression;
}

Expression ExpressionReader::readTerm() {
    Expression expression;
    expression.root = product(expression, 0);
    return expression;
}

std::optional<Comparison> ExpressionReader::readComparison() {
    // Longest first, so that ">=" is not read as ">" and "=".
    static constexpr std::pair<std::string_view, Comparison> kComparisons[] = {
        {">=", Comparison::atLeast},  {"<=", Comparison::atMost}, {"<>", Comparison::notEqual},
        {"!=", Comparison::notEqual}, {"==", Comparison::equal},  {">", Comparison::greater},
        {"<", Comparison::less},      {"=", Comparison::equal},
    };
    for (const auto& [word, comparison] : kComparisons) {
        if (takeWord(word)) return comparison;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ExpressionReader::readNumber() {
    if (!isDigit(peek())) return std::nullopt;
    std::int64_t value = 0;
    while (isDigit(peek())) {
        value = checkedAdd(checkedMultiply(value, 10), text_[position_] - '0');
        ++position_;
    }
    return value;
}

bool ExpressionReader::take(char character) {
    if (peek() != character) return false;
    ++position_;
    return true;
}

bool ExpressionReader::takeWord(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
}

int ExpressionReader::add(Expression& expression, Node node) {
    expression.nodes.push_back(node);
    return static_cast<int>(expression.nodes.size()) - 1;
}

int ExpressionReader::sum(Expression& expression, int depth) {
    if (depth > kMostNesting) {
        throw Refused{"parentheses nested more than " + std::to_string(kMostNesting) + " deep"};
    }
    int left = product(expression, depth);
    while (true) {
        Node node;
        if (take('+')) {
            node.kind = Node::Kind::add;
        } else if (take('-')) {
            node.kind = Node::Kind::subtract;
        } else {
            return left;
        }
        node.left = left;
        node.right = product(expression, depth);
        left = add(expression, node);
    }
}

int ExpressionReader::product(Expression& expression, int depth) {
    int left = unary(expression, depth);
    while (true) {
        Node node;
        if (take('*')) {
            node.kind = Node::Kind::multiply;
        } else if (take('/')) {
            node.kind = Node::Kind::divide;
        } else {
            return left;
        }
        node.left = left;
        node.right = unary(expression, depth);
        if (node.kind == Node::Kind::divide && !atEnd() &&
            std::string_view("FCUR").find(peek()) != std::string_view::npos) {
            node.roundingMark = text_[position_++];
        }
        left = add(expression, node);
    }
}

int ExpressionReader::unary(Expression& expression, int depth) {
    if (take('-')) {
        Node node;
        node.kind = Node::Kind::negate;
        node.left = unary(expression, depth);
        return add(expression, node);
    }
    return primary(expression, depth);
}

int ExpressionReader::primary(Expression& expression, int depth) {
    if (take('(')) {
        const int inner = sum(expression, depth + 1);
        if (!take(')')) throw NotDice{};
        if (peek() == 'D') return diceAfter(expression, inner, depth);
        Node group;
        group.kind = Node::Kind::group;
        group.left = inner;
        return add(expression, group);
    }
    if (const auto number = readNumber()) {
        Node literal;
        literal.number = *number;
        const int index = add(expression, literal);
        return peek() == 'D' ? diceAfter(expression, index, depth) : index;
    }
    if (peek() == 'D') {  // "D6" is one d6
        Node one;
        one.number = 1;
        return diceAfter(expression, add(expression, one), depth);
    }
    throw NotDice{};
}

int ExpressionReader::diceAfter(Expression& expression, int count, int depth) {
    take('D');
    Node dice;
    dice.kind = Node::Kind::dice;
    dice.left = count;
    if (take('(')) {
        dice.right = sum(expression, depth + 1);
        if (!take(')')) throw NotDice{};
    } else if (const auto sides = readNumber()) {
        Node literal;
        literal.number = *sides;
        dice.right = add(expression, literal);
    } else {
        throw NotDice{};
    }
    using Kind = Selection::Kind;
    static constexpr std::pair<std::string_view, Kind> kCounted[] = {{"KH", Kind::keepHighest},
                                                                     {"KL", Kind::keepLowest},
                                                                     {"DH", Kind::dropHighest},
                                                                     {"DL", Kind::dropLowest}};
    for (const auto& [word, kind] : kCounted) {
        if (!takeWord(word)) continue;
        const auto n = readNumber();
        if (!n) throw NotDice{};
        dice.selection = Selection{kind, *n};
        return add(expression, dice);
    }
    if (takeWord("MAX"))
        dice.selection = Selection{Kind::keepHighest, 1};
    else if (takeWord("MIN"))
        dice.selection = Selection{Kind::keepLowest, 1};
    return add(expression, dice);
}

std::int64_t constantValue(const Expression& expression) {
    return valueOf(expression, expression.root, nullptr, nullptr);
}

std::int64_t plannedDice(const Expression& expression) {
    std::int64_t total = 0;
    for (const Node& node : expression.nodes) {
        if (node.kind != Node::Kind::dice) continue;
        const std::int64_t count = checkedCount(valueOf(expression, node.left, nullptr, nullptr));
        const std::int64_t sides = valueOf(expression, node.right, nullptr, nullptr);
        checkSides(sides);
        total = checkedAdd(total, sides == kD66Sides ? 2 * count : count);
    }
    return total;
}

Evaluated evaluate(const Expression& expression, DiceDraws& draws) {
    Evaluated evaluated;
    evaluated.value = valueOf(expression, expression.root, &draws, &evaluated.shown);
    return evaluated;
}

}  // namespace zvdice::bot::api::dice
