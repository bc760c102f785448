// The search over one run of seconds, on the calling thread.
#include "verify/search.h"

#include <algorithm>
#include <memory>

namespace zvdice::verify {
namespace {

void record(SearchResult& result, std::int64_t second) {
    ++result.matchCount;
    if (result.seconds.size() < kMaxListedMatches) result.seconds.push_back(second);
}

}  // namespace

SearchResult searchRange(const ReplyMatcher& matcher, std::int64_t first, std::uint64_t count,
                         Engine engine) {
    SearchResult result;
    if (engine == Engine::scalar || !matcher.checksDraws()) {
        for (std::uint64_t offset = 0; offset < count; ++offset) {
            const std::int64_t second = first + static_cast<std::int64_t>(offset);
            if (matcher.matches(second)) record(result, second);
        }
        return result;
    }
    // A block's seeds are the low 32 bits of its seconds: they wrap at 2^32
    // just as the module's seed does.
    const auto block = std::make_unique<LeadingOutputs>();
    for (std::uint64_t offset = 0; offset < count; offset += kBlockSeeds) {
        const std::int64_t blockFirst = first + static_cast<std::int64_t>(offset);
        computeLeadingOutputs(engine, static_cast<std::uint32_t>(blockFirst), *block);
        const int lanes = static_cast<int>(std::min<std::uint64_t>(kBlockSeeds, count - offset));
        for (int lane = 0; lane < lanes; ++lane) {
            LaneGenerator outputs(*block, lane);
            const std::int64_t second = blockFirst + lane;
            if (matcher.mayMatch(outputs) && matcher.confirms(second)) record(result, second);
        }
    }
    return result;
}

}  // namespace zvdice::verify
