// Work shared out among threads, with its progress told from the calling
// thread: the search of a window and the audit of a log both run this way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace zvdice::verify {

// Units done so far and in all; called from the thread that started the work.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How many threads to run for `items` pieces of work: `requested` (0: one per
// core), never more than there are pieces, and one in WebAssembly, where a
// page's search already runs in a Web Worker of its own.
unsigned threadsFor(unsigned requested, std::uint64_t items);

// Runs `work` on `threads` threads at once; each takes its next piece itself
// and adds what it finished to `done`. Until every thread has returned,
// `progress` (when set) hears `done` out of `total` every 100 ms, and once
// more with `total` at the end.
void runShared(unsigned threads, const std::function<void()>& work,
               const std::atomic<std::uint64_t>& done, std::uint64_t total,
               const Progress& progress);

}  // namespace zvdice::verify
