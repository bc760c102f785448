// The arithmetic inside the common dice: a recursive-descent reader of sums
// with dice terms (2D6+1, (1+3)D(2+2)/2U, 5D6KH3), comparisons, and their
// evaluation with checked integers, dice drawn through a budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/api/dice/common_dice.h"

namespace zvdice::bot::api::dice {

// Thrown where the text is not a command of this grammar: the caller answers
// NotCommonDice.
struct NotDice {};

// Thrown where a command reads but may not be rolled: the caller answers a
// DiceRefusal with this reason.
struct Refused {
    std::string reason;
};

// The longest command text read; a longer one is refused before reading.
inline constexpr std::size_t kMostCommandBytes = 1000;
// Parentheses deeper than this are refused, so reading never runs deep.
inline constexpr int kMostNesting = 32;

// The text with ASCII letters in upper case, every other byte as it is:
// commands are read without regard to case.
std::string upperLetters(std::string_view text);

// Checked 64-bit arithmetic: a result out of range is refused, never wrapped.
std::int64_t checkedAdd(std::int64_t left, std::int64_t right);
std::int64_t checkedSubtract(std::int64_t left, std::int64_t right);
std::int64_t checkedMultiply(std::int64_t left, std::int64_t right);

enum class Rounding { down, up, nearest };
// Integer division rounded as asked (down and up toward the infinities,
// nearest with halves away from zero); a zero divisor is refused.
std::int64_t checkedDivide(std::int64_t dividend, std::int64_t divisor, Rounding rounding);

// The draws of one request: each face is charged to the shared budget and
// listed in draw order.
class DiceDraws {
public:
    DiceDraws(DiceSource& source, DiceBudget& budget) : source_(source), budget_(budget) {}
    // Refuses at once when `count` more dice would pass the budget.
    void expect(std::int64_t count) const;
    int roll(int sides);
    std::vector<Rand> rands;

private:
    DiceSource& source_;
    DiceBudget& budget_;
};

// A die's sides as a request may ask for them: 1 to kMostSides.
void checkSides(std::int64_t sides);
// A count of dice as one term may ask for it: 1 to kMostDicePerRequest.
std::int64_t checkedCount(std::int64_t count);

// D66: two d6 as tens and ones, as they fall or with the smaller or the
// larger die as the tens.
enum class D66Order { asRolled, ascending, descending };
// "D66" and "D66N" (as rolled), "D66A" and "D66S" (ascending), "D66D"
// (descending), in upper case; nothing for any other text.
std::optional<D66Order> d66Order(std::string_view name);
int rollD66(D66Order order, DiceDraws& draws);

enum class Comparison { atLeast, greater, atMost, less, equal, notEqual };
bool holds(Comparison comparison, std::int64_t left, std::int64_t right);

// Dice kept of a roll: all of them, or so many of the highest or lowest.
struct Selection {
    enum class Kind { all, keepHighest, keepLowest, dropHighest, dropLowest };
    Kind kind = Kind::all;
    std::int64_t count = 0;
};

struct Node {
    enum class Kind { number, dice, negate, add, subtract, multiply, divide, group };
    Kind kind = Kind::number;
    std::int64_t number = 0;
    int left = -1;          // operand, or a dice term's count
    int right = -1;         // operand, or a dice term's sides
    char roundingMark = 0;  // F, C, U or R after a divisor, as written
    Selection selection;
};

// One parsed expression: nodes in an arena, the root last.
struct Expression {
    std::vector<Node> nodes;
    int root = -1;
    bool hasDice() const;
};

// The value of an expression and how its intermediate step reads
// ("7[2,5]+1" for 2D6+1).
struct Evaluated {
    std::int64_t value = 0;
    std::string shown;
};

// Reads the grammar from an upper-case ASCII text, left to right.
class ExpressionReader {
public:
    explicit ExpressionReader(std::string_view text) : text_(text) {}

    Expression readExpression();
    // A signed product (a term of a sum) as its own expression, for the
    // modifiers of an upper-infinite roll.
    Expression readTerm();
    std::optional<Comparison> readComparison();
    std::optional<std::int64_t> readNumber();
    bool take(char character);
    bool takeWord(std::string_view word);
    bool atEnd() const { return position_ == text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[position_]; }
    std::size_t position() const { return position_; }

private:
    int sum(Expression& expression, int depth);
    int product(Expression& expression, int depth);
    int unary(Expression& expression, int depth);
    int primary(Expression& expression, int depth);
    int diceAfter(Expression& expression, int count, int depth);
    static int add(Expression& expression, Node node);

    std::string_view text_;
    std::size_t position_ = 0;
};

// An expression without dice, such as a target or a dice term's count.
std::int64_t constantValue(const Expression& expression);
// How many dice rolling the expression takes; counts and sides are checked.
std::int64_t plannedDice(const Expression& expression);
// Rolls the expression's dice left to right.
Evaluated evaluate(const Expression& expression, DiceDraws& draws);

}  // namespace zvdice::bot::api::dice
