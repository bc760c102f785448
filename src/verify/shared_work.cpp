// Threads that share a piece of work, and the progress of it.
#include "verify/shared_work.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zvdice::verify {

namespace {

// Runs one piece of work on several threads while the calling thread waits and passes on how far
// they are. The workers share a countdown under a mutex; the last to finish wakes the caller,
// which joins them and reports the total.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

unsigned threadsFor(unsigned requested, std::uint64_t items) {
#if defined(__EMSCRIPTEN__)
    requested = 1;
#endif
    if (requested == 0) requested = std::max(1u, std::thread::hardware_concurrency());
    // With no items this still gives 1: 3 items with 8 requested run on 3 threads, 0 items on 1.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(items, 1, requested));
}

void runShared(unsigned threads, const std::function<void()>& work,
               const std::atomic<std::uint64_t>& done, std::uint64_t total,
               const Progress& progress) {
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = threads;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            work();
            const std::lock_guard lock(mutex);
            if (--running == 0) finished.notify_all();
        });
    }
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (finished.wait_for(lock, kProgressInterval, [&] { return running == 0; })) break;
        }
        // The lock is already released here, so a slow callback does not hold up a worker that is
        // finishing.
        if (progress) progress(done, total);
    }
    for (auto& worker : workers) worker.join();
    if (progress) progress(total, total);
}

}  // namespace zvdice::verify
