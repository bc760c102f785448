// The C functions the verification page calls in its WebAssembly build.
// Texts are CP932 bytes with their lengths; seconds travel as doubles, which
// hold every second of the next hundred million years exactly.
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "module/plugin/dispatch.h"
#include "verify/chance.h"
#include "verify/search.h"

namespace {

std::unique_ptr<zvdice::verify::ReplyMatcher> currentClaim;
zvdice::verify::SearchResult lastFound;
std::string lastReply;

std::string bytes(const char* text, int length) {
    return {text, static_cast<std::size_t>(std::max(length, 0))};
}

}  // namespace

extern "C" {

// Sets the claim that the following searches test.
__attribute__((used)) void zv_set_claim(const char* nick, int nickLength, const char* target,
                                        int targetLength, const char* message, int messageLength,
                                        const char* reply, int replyLength) {
    currentClaim = std::make_unique<zvdice::verify::ReplyMatcher>(
        zvdice::verify::Claim{bytes(nick, nickLength), bytes(target, targetLength),
                              bytes(message, messageLength), bytes(reply, replyLength)});
}

// Searches `count` seconds from `first`; returns how many match. The page
// calls it chunk by chunk, so that it can show progress between chunks.
__attribute__((used)) double zv_search(double first, double count) {
    lastFound = {};
    if (!currentClaim || count < 1) return 0;
    lastFound = zvdice::verify::searchRange(*currentClaim, static_cast<std::int64_t>(first),
                                            static_cast<std::uint64_t>(count));
    return static_cast<double>(lastFound.matchCount);
}

// The listed matches of the last search: how many, and each one.
__attribute__((used)) int zv_listed_matches() { return static_cast<int>(lastFound.seconds.size()); }
__attribute__((used)) double zv_listed_match(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= lastFound.seconds.size()) return NAN;
    return static_cast<double>(lastFound.seconds[static_cast<std::size_t>(index)]);
}

// log10 of the chance that one second gives the claimed reply; *exact is 1
// when worked out, 0 when estimated, 2 when estimated and below the figure.
__attribute__((used)) double zv_claim_chance(int* exact) {
    if (!currentClaim) return 0;
    const auto chance = zvdice::verify::replyChance(*currentClaim);
    *exact = chance.exact ? 1 : chance.upperBound ? 2 : 0;
    return chance.log10Probability;
}

// The module's CP932 reply to the message in clock second `second`: its
// length (-1 when there is none), then the bytes from zv_reply_bytes.
__attribute__((used)) int zv_reply_at(const char* nick, int nickLength, const char* target,
                                      int targetLength, const char* message, int messageLength,
                                      double second) {
    const auto reply = zvdice::composeReply(
        bytes(nick, nickLength), bytes(target, targetLength), bytes(message, messageLength),
        static_cast<std::uint32_t>(static_cast<std::int64_t>(second)));
    lastReply = reply.value_or("");
    return reply ? static_cast<int>(lastReply.size()) : -1;
}
__attribute__((used)) const char* zv_reply_bytes() { return lastReply.data(); }

}  // extern "C"
