// How often a reply comes up by chance, so a player knows what a match proves.
#pragma once

#include <cstdint>

#include "verify/reply_match.h"

namespace zvdice::verify {

// Seconds tried when the chance is estimated rather than worked out: this
// many at most, and for a narrow window as few as kLeastEstimateSeconds.
inline constexpr std::uint64_t kEstimateSeconds = 1'000'000;
inline constexpr std::uint64_t kLeastEstimateSeconds = 100'000;

// The seconds worth trying for a window of `windowSeconds`: ten thousand per
// second of the window, so that an estimate that finds none still puts the
// window's chance below one in a thousand (what tells a match from a
// coincidence), between the two bounds. A one-second window then costs a
// tenth of a full estimate.
std::uint64_t estimateSecondsFor(std::uint64_t windowSeconds);

struct Chance {
    // log10 of the probability that one second gives this reply; minus
    // infinity when no second can.
    double log10Probability = 0;
    // Worked out from the face and row probabilities; otherwise counted over
    // kEstimateSeconds seconds.
    bool exact = false;
    // Estimated, and not one of the seconds tried gave it: the probability is
    // below log10Probability, which is then 1 / secondsTried.
    bool upperBound = false;
    // The seconds counted over, when estimated.
    std::uint64_t secondsTried = 0;
};

// The chance of the claimed reply: exact for damage rolls (the product of the
// faces' probabilities), ability rolls (the chances of their three-dice
// sums) and background draws, estimated otherwise (a reply over several
// lines) over `estimateSeconds` seconds.
Chance replyChance(const ReplyMatcher& matcher, std::uint64_t estimateSeconds = kEstimateSeconds);

// The chance counted over `seconds` seconds far from today's clock, whatever
// the command.
Chance estimatedChance(const ReplyMatcher& matcher, std::uint64_t seconds);

// The probability that at least one of `seconds` seconds gives the reply by
// chance.
double chanceInWindow(const Chance& chance, double seconds);

}  // namespace zvdice::verify
