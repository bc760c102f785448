// One random draw behind a roll, as the BCDice-API contract lists it.
#pragma once

namespace zvdice::bot::api {

// A die's face from 1 to `sides`; for ZVdice, a d6 face, or a row of the
// background table counted from 1 (sides 56).
struct Rand {
    int value = 0;
    int sides = 0;
    bool operator==(const Rand&) const = default;
};

}  // namespace zvdice::bot::api
