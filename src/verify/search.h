// Searching a window of clock seconds for those that give a claimed reply.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "verify/reply_match.h"
#include "verify/shared_work.h"

namespace zvdice::verify {

// At most this many matching seconds are kept; all are counted.
inline constexpr std::size_t kMaxListedMatches = 1000;

struct SearchResult {
    std::vector<std::int64_t> seconds;  // ascending, at most kMaxListedMatches
    std::uint64_t matchCount = 0;
};

// The seconds first, first + 1, ..., first + count - 1, on the calling thread.
// A vector engine works out many seconds' first draws at once and hands each
// to the matcher; scalar seeds the module's generator second by second.
// Both give the same result.
SearchResult searchRange(const ReplyMatcher& matcher, std::int64_t first, std::uint64_t count,
                         Engine engine = fastestEngine());

// Seconds done so far and in all; called from the thread that searches.
using SearchProgress = Progress;

// The seconds first to last inclusive, spread over `threads` threads (0: one
// per core) when the window is large enough to gain from it.
SearchResult searchWindow(const ReplyMatcher& matcher, std::int64_t first, std::int64_t last,
                          unsigned threads, const SearchProgress& progress,
                          Engine engine = fastestEngine());

}  // namespace zvdice::verify
