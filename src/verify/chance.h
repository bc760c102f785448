// How often a reply comes up by chance, so a player knows what a match proves.
#pragma once

#include <cstdint>

#include "verify/reply_match.h"

namespace zvdice::verify {

// Seconds tried when the chance is estimated rather than worked out.
inline constexpr std::uint64_t kEstimateSeconds = 1'000'000;

struct Chance {
    // log10 of the probability that one second gives this reply; minus
    // infinity when no second can.
    double log10Probability = 0;
    // Worked out from the face and row probabilities; otherwise counted over
    // kEstimateSeconds seconds.
    bool exact = false;
    // Estimated, and not one of the seconds tried gave it: the probability is
    // below log10Probability, which is then 1 / kEstimateSeconds.
    bool upperBound = false;
};

// The chance of the claimed reply: exact for damage rolls (the product of the
// faces' probabilities) and background draws, estimated otherwise.
Chance replyChance(const ReplyMatcher& matcher);

// The probability that at least one of `seconds` seconds gives the reply by
// chance.
double chanceInWindow(const Chance& chance, double seconds);

}  // namespace zvdice::verify
