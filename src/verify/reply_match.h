// Whether a clock second gives the reply that a player says the bot sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module/commands/commands.h"
#include "verify/seed_lanes.h"

namespace zvdice::verify {

// Everything in the module's encoding (CP932), as the bot saw and said it.
struct Claim {
    std::string senderName;
    std::string replyTarget;
    std::string messageText;
    // The reply as a client showed it: whole NOTICE lines, or only what
    // follows "NICK -> ", lines in any order, with the client's own
    // decorations before the name.
    std::string pastedReply;
};

// The text of each line after "SENDER -> " (or the whole line when the name
// is not in it), without surrounding blanks, empty lines left out, sorted:
// the same for a reply as the module writes it and as a client shows it.
std::vector<std::string> replyBodies(std::string_view reply, std::string_view senderName);

// The numbers in brackets, in order: the faces of a damage reply (pool, then
// bonus dice, as drawn) or the scores of an ability roll. A bracket holding
// anything but one or two digits gives -1, which no die or score shows.
std::vector<int> bracketedNumbers(std::string_view body);

// True when the message is a damage command ("#ZVdamage", "#ZVdice").
bool isDamageCommand(std::string_view messageText);

class ReplyMatcher {
public:
    explicit ReplyMatcher(Claim claim);

    // True when the module, called in clock second `second`, says exactly
    // the claimed reply: mayMatch, then confirms. Every member is safe to
    // call from several threads at once.
    bool matches(std::int64_t second) const { return mayMatch(second) && confirms(second); }

    // The cheap first test of matches(): false only for seconds that cannot
    // give the claimed reply. It runs the commands' own draw functions, on
    // a generator seeded with the second or on the outputs an engine worked
    // out for it.
    bool mayMatch(std::int64_t second) const;
    bool mayMatch(LaneGenerator& outputs) const;

    // Whether the first test looks at draws at all; when it does not, every
    // second goes straight to confirms().
    bool checksDraws() const { return drawCheck_ != DrawCheck::none; }

    // The module's own reply in that second, on a generator of the thread's
    // own, against the claimed one.
    bool confirms(std::int64_t second) const;

    const Claim& claim() const { return claim_; }
    const std::vector<std::string>& expectedBodies() const { return expected_; }

private:
    template <typename Generator>
    bool drawsAgree(Generator& generator) const;

    // What the claimed reply tells of the command's draws.
    enum class DrawCheck { none, leadingFaces, abilityScores, backgroundRows };

    Claim claim_;
    std::vector<std::string> expected_;
    DrawCheck drawCheck_ = DrawCheck::none;
    // The leading faces of a damage roll in order, the five scores of an
    // ability roll smallest first, or the three rows of a background draw
    // in table order.
    std::vector<int> shown_;
    // The requests that draw just the leading faces of a damage roll, and
    // the first of them.
    DamageRequest leadingDice_;
    DamageRequest firstLaneDice_;
};

}  // namespace zvdice::verify
