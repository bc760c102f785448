// Log text held in memory and written out together when the event loop says.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <sstream>

namespace zvdice::bot {

// A busy IRC bot logs a line per answered command, and a write per line
// costs more than the command. A BotLog writing here ends each line with
// std::endl as always; the first line held hands `schedule` the write-out
// (the IRC mode runs it on its event loop a few milliseconds later), so the
// lines of many commands leave in one write. Past `bound` bytes they are
// written at once. What is held when the buffer goes is written then.
// One thread only.
class BatchedLogBuffer : public std::stringbuf {
public:
    using Scheduler = std::function<void(std::function<void()>)>;
    static constexpr std::size_t kDefaultBound = 64 * 1024;

    BatchedLogBuffer(std::ostream& out, Scheduler schedule, std::size_t bound = kDefaultBound);
    ~BatchedLogBuffer() override;
    BatchedLogBuffer(const BatchedLogBuffer&) = delete;
    BatchedLogBuffer& operator=(const BatchedLogBuffer&) = delete;

    void writeOut();

protected:
    int sync() override;

private:
    std::ostream& out_;
    Scheduler schedule_;
    std::size_t bound_;
    bool scheduled_ = false;
};

}  // namespace zvdice::bot
