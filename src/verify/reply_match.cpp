// Comparing the module's reply in a given second with a pasted one.
#include "verify/reply_match.h"

#include <algorithm>

#include "commands/background_table.h"
#include "plugin/dispatch.h"
#include "plugin/tokenizer.h"
#include "random/mt19937.h"

namespace zvdice::verify {
namespace {

// Six faces leave one second in 46656 for the module to confirm.
constexpr std::size_t kFilterFaces = 6;
// An ability roll is five scores of three dice; a background draw three rows.
constexpr int kAbilityScores = 5;
constexpr int kHighestScore = 18;
constexpr int kBackgroundDraws = 3;

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

}  // namespace

std::vector<std::string> replyBodies(std::string_view reply, std::string_view senderName) {
    const std::string marker = std::string(senderName) + " -> ";
    std::vector<std::string> bodies;
    while (!reply.empty()) {
        const auto end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
        if (const auto at = line.find(marker); at != std::string_view::npos) {
            line.remove_prefix(at + marker.size());
        }
        line = trimBlanks(line);
        if (!line.empty()) bodies.emplace_back(line);
    }
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

std::vector<int> bracketedNumbers(std::string_view body) {
    std::vector<int> numbers;
    for (auto open = body.find('['); open != std::string_view::npos; open = body.find('[', open)) {
        const auto close = body.find(']', open);
        if (close == std::string_view::npos) break;
        const auto inside = body.substr(open + 1, close - open - 1);
        const bool digits = !inside.empty() && inside.size() <= 2 && isDecimalToken(inside);
        numbers.push_back(digits ? *toInt(inside) : -1);
        open = close;
    }
    return numbers;
}

bool isDamageCommand(std::string_view messageText) {
    const auto word = firstToken(messageText);
    return word == "#ZVdamage" || word == "#ZVdice";
}

ReplyMatcher::ReplyMatcher(Claim claim)
    : claim_(std::move(claim)), expected_(replyBodies(claim_.pastedReply, claim_.senderName)) {
    const auto word = firstToken(claim_.messageText);
    if (expected_.size() == 1 && isDamageCommand(word)) {
        drawCheck_ = DrawCheck::kLeadingFaces;
        leadingFaces_ = bracketedNumbers(expected_.front());
        if (leadingFaces_.size() > kFilterFaces) leadingFaces_.resize(kFilterFaces);
    } else if (expected_.size() == 1 && word == "#ZVmake1") {
        drawCheck_ = DrawCheck::kAbilityScores;
        allowed_.assign(kHighestScore + 1, false);
        for (const int score : bracketedNumbers(expected_.front())) {
            if (score >= 0 && score <= kHighestScore)
                allowed_[static_cast<std::size_t>(score)] = true;
        }
    } else if (word == "#ZVmake2") {
        drawCheck_ = DrawCheck::kBackgroundRows;
        allowed_.assign(kBackgroundRows, false);
        for (const auto& body : expected_) {
            const auto row = std::find(backgroundTable.begin(), backgroundTable.end(), body);
            if (row != backgroundTable.end())
                allowed_[static_cast<std::size_t>(row - backgroundTable.begin())] = true;
        }
    }
}

bool ReplyMatcher::firstDrawsAgree(std::uint32_t seed) const {
    // One per thread: a state is 5 KB, too much to clear for every second.
    thread_local RngState state;
    seedState(state, seed);
    const auto face = [] { return static_cast<int>(nextOutput(state) % 6u) + 1; };
    switch (drawCheck_) {
        case DrawCheck::kNone:
            return true;
        case DrawCheck::kLeadingFaces:
            return std::all_of(leadingFaces_.begin(), leadingFaces_.end(),
                               [&face](int shown) { return face() == shown; });
        case DrawCheck::kAbilityScores:
            for (int score = 0; score < kAbilityScores; ++score) {
                if (!allowed_[static_cast<std::size_t>(face() + face() + face())]) return false;
            }
            return true;
        case DrawCheck::kBackgroundRows:
            for (int row = 0; row < kBackgroundDraws; ++row) {
                if (!allowed_[nextOutput(state) % kBackgroundRows]) return false;
            }
            return true;
    }
    return true;
}

bool ReplyMatcher::matches(std::int64_t second) const {
    // The module takes the low 32 bits of the clock.
    const auto seed = static_cast<std::uint32_t>(second);
    if (!firstDrawsAgree(seed)) return false;
    const auto reply =
        composeReply(claim_.senderName, claim_.replyTarget, claim_.messageText, seed);
    return reply && replyBodies(*reply, claim_.senderName) == expected_;
}

}  // namespace zvdice::verify
