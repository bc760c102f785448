// The dice every game system of the BCDice family answers besides its own
// commands: sums with arithmetic and a target (2D6+1>=8), each die counted
// (3B6>=4), D66, calculation (C(...)), choice[...], and the secret and repeat
// marks around a command. Pure computation over an injected DiceSource.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bot/api/dice/rand.h"

namespace zvdice::bot::api {

// Where the dice come from: one face from 1 to `sides`. Tests inject a script.
class DiceSource {
public:
    virtual ~DiceSource() = default;
    virtual int roll(int sides) = 0;
};

// A generator of each thread's own, seeded from the system's entropy and not
// from the clock, so that no request's dice follow from another's.
DiceSource& systemDice();

// Bounds on the work one request may ask for.
inline constexpr int kMostDicePerRequest = 1000;
inline constexpr int kMostRepeats = 100;
inline constexpr int kMostSides = 10000;

// The dice a request may still roll, shared by its repeats.
struct DiceBudget {
    int diceLeft = kMostDicePerRequest;
};

struct CommonRoll {
    std::string text;  // as BCDice words it: "(2D6+1) ＞ 7[2,5]+1 ＞ 8"
    bool success = false;
    bool failure = false;
    bool critical = false;
    bool fumble = false;
    std::vector<Rand> rands;
};

// A command of the common grammar that is not rolled, and why (past a bound,
// a division by zero, ...): answered 400 with the reason.
struct DiceRefusal {
    std::string reason;
};

// The command is none of the common dice: another system's word, or chat.
struct NotCommonDice {};

using CommonOutcome = std::variant<NotCommonDice, CommonRoll, DiceRefusal>;

// One command without its secret mark or repeat prefix; letters in any case.
// As in BCDice, the command ends at the first space (what follows is a
// comment), save choice's own items; only the first line is read.
CommonOutcome rollCommonDice(std::string_view command, DiceSource& dice, DiceBudget& budget);

// The marks around a command: a leading "S" or "s" (secret) and "x3 ",
// "rep3 " or "repeat3 " (rolled three times, 1 to kMostRepeats), the secret
// mark before or after the repeat ("Sx3 2D6", "x3 S2D6"). `body` is what is
// left to roll. A mark before '#' stays in the body: the module's own
// commands keep their reading (readRollCommand: "S#ZVmake1" is secret,
// "s#ZVmake1" is no command). A count out of bounds, or a repeat inside a
// repeat, is refused.
struct CommandFrame {
    bool secret = false;
    int repeats = 1;
    std::string body;
};
std::variant<CommandFrame, DiceRefusal> readCommandFrame(std::string_view command);

// The texts of a repeated command's rolls, joined as BCDice joins them.
std::string joinRepeatedTexts(const std::vector<std::string>& texts);

// What a player is told of these commands (Japanese), for help messages.
std::string commonDiceHelp();

}  // namespace zvdice::bot::api
