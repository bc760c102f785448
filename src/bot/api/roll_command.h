// A client's command as the module reads it: the secret mark and the
// one-word forms that clients which send one word only can give.
#pragma once

#include <string>
#include <string_view>

namespace zvdice::bot::api {

// The sender and the reply target the server names in every call of the
// module. The reply's text leaves them out, but a damage pool too large for
// one reply with them is refused, so replay and verify need them too.
inline constexpr std::string_view kSenderName = "api";
inline constexpr std::string_view kReplyTarget = "#api";

struct RollCommand {
    std::string message;  // offered to the module (UTF-8)
    bool secret = false;
};

// " S#ZVmake1 " is the secret "#ZVmake1"; "#ZVdamage5,3" is "#ZVdamage 5 3"
// and "#ZVdamage5,3,1,6" is "#ZVdamage 5 3 1 6" (two to four numbers, the
// same for every word of the damage command; words after such a form are
// dropped, its numbers being all in it). The command word and the secret
// mark are read in any letter case, as every BCDice system reads its
// commands, and offered in the module's own ("s#zvmake1" is the secret
// "#ZVmake1"). Anything else is offered as it stands: the module alone
// decides what it answers, so full-width letters and plain chat reach it
// unchanged and get no answer.
RollCommand readRollCommand(std::string_view command);

// True when the command's first word (after a secret mark) starts with one
// of the module's words in any letter case: the module's to answer, not the
// common dice's.
bool namesZvdiceCommand(std::string_view command);

// Regular expressions (JavaScript and Ruby alike, compared without regard to
// case as clients do) that match the commands the server answers, behind a
// secret mark and a repeat ("x3 "): what a client may test a line against
// before sending it. commandPattern() is ZVdice's, its words and the common
// dice; commonDicePattern() is DiceBot's, the common dice alone. A damage
// pool too large for one reply matches but is refused.
std::string commandPattern();
std::string commonDicePattern();

// What /v2/game_system/ZVdice shows a player about ZVdice's own commands
// and the forms above, in Japanese.
std::string helpMessage();

}  // namespace zvdice::bot::api
