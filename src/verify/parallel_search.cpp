// The search over a window, shared out among threads in chunks.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "verify/search.h"
#include "verify/shared_work.h"

namespace zvdice::verify {
namespace {

// Small enough for a steady progress line, large enough that handing out
// chunks costs nothing next to searching them.
constexpr std::uint64_t kChunkSeconds = 1 << 14;
// Below this a thread costs more than it saves.
constexpr std::uint64_t kSecondsPerExtraThread = 1 << 16;

// A thread's chunks ascend, so its first seconds are the ones to keep.
void mergeInto(SearchResult& total, SearchResult&& part) {
    total.matchCount += part.matchCount;
    total.seconds.insert(total.seconds.end(), part.seconds.begin(), part.seconds.end());
    if (total.seconds.size() > kMaxListedMatches) total.seconds.resize(kMaxListedMatches);
}

}  // namespace

SearchResult searchWindow(const ReplyMatcher& matcher, std::int64_t first, std::int64_t last,
                          unsigned threads, const SearchProgress& progress, Engine engine) {
    if (last < first) return {};
    const std::uint64_t total = static_cast<std::uint64_t>(last - first) + 1;
    threads = threadsFor(threads, total / kSecondsPerExtraThread);
    const std::uint64_t chunks = (total + kChunkSeconds - 1) / kChunkSeconds;
    if (threads == 1) {
        SearchResult result;
        for (std::uint64_t offset = 0; offset < total; offset += kChunkSeconds) {
            const std::uint64_t count = std::min(kChunkSeconds, total - offset);
            mergeInto(result, searchRange(matcher, first + static_cast<std::int64_t>(offset), count,
                                          engine));
            if (progress) progress(offset + count, total);
        }
        return result;
    }

    std::atomic<std::uint64_t> nextChunk{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex mutex;
    SearchResult result;

    auto work = [&] {
        SearchResult mine;
        for (auto chunk = nextChunk++; chunk < chunks; chunk = nextChunk++) {
            const std::uint64_t offset = chunk * kChunkSeconds;
            const std::uint64_t count = std::min(kChunkSeconds, total - offset);
            mergeInto(mine, searchRange(matcher, first + static_cast<std::int64_t>(offset), count,
                                        engine));
            done += count;
        }
        const std::lock_guard lock(mutex);
        // Threads finish in any order, so the whole list is sorted before cutting it.
        result.matchCount += mine.matchCount;
        result.seconds.insert(result.seconds.end(), mine.seconds.begin(), mine.seconds.end());
    };
    runShared(threads, work, done, total, progress);

    std::sort(result.seconds.begin(), result.seconds.end());
    if (result.seconds.size() > kMaxListedMatches) result.seconds.resize(kMaxListedMatches);
    return result;
}

}  // namespace zvdice::verify
