// The search over one run of seconds, on the calling thread.
#include "verify/search.h"

namespace zvdice::verify {

SearchResult searchRange(const ReplyMatcher& matcher, std::int64_t first, std::uint64_t count) {
    SearchResult result;
    for (std::uint64_t offset = 0; offset < count; ++offset) {
        const std::int64_t second = first + static_cast<std::int64_t>(offset);
        if (!matcher.matches(second)) continue;
        ++result.matchCount;
        if (result.seconds.size() < kMaxListedMatches) result.seconds.push_back(second);
    }
    return result;
}

}  // namespace zvdice::verify
