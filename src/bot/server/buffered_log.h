// The API server's log: the bot's log lines, written out in batches.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "bot/log/bot_log.h"

namespace zvdice::bot::server {

// A busy server logs a line per roll, and a write per line would cost about
// as much as the roll itself; so lines wait here until flush() (the server
// calls it every 100 ms) or until `bound` bytes wait, when they are written
// at once. Thread-safe.
class BufferedLog {
public:
    static constexpr std::size_t kDefaultBound = 64 * 1024;

    explicit BufferedLog(std::ostream& out, std::size_t bound = kDefaultBound);
    ~BufferedLog();
    BufferedLog(const BufferedLog&) = delete;
    BufferedLog& operator=(const BufferedLog&) = delete;

    void info(std::string_view text);
    void warning(std::string_view text);
    void flush();

private:
    void writeOutIfFull();
    void writeOut();

    std::ostream& out_;
    std::size_t bound_;
    std::mutex mutex_;
    // The lines, made by BotLog, in one string whose room is kept from batch
    // to batch: a buffer dropped and grown again for every batch had its
    // fresh pages faulted in each time.
    std::string held_;
};

}  // namespace zvdice::bot::server
