// Log lines held in memory and written out together.
#include "bot/server/buffered_log.h"

namespace zvdice::bot::server {

// Room for a batch at its bound and the longest line that can end it.
BufferedLog::BufferedLog(std::ostream& out, std::size_t bound) : out_(out), bound_(bound) {
    held_.reserve(bound + 16 * 1024);
}

BufferedLog::~BufferedLog() { flush(); }

void BufferedLog::info(std::string_view text) {
    const std::lock_guard lock(mutex_);
    BotLog::appendLine(held_, "info", text);
    writeOutIfFull();
}

void BufferedLog::warning(std::string_view text) {
    const std::lock_guard lock(mutex_);
    BotLog::appendLine(held_, "warning", text);
    writeOutIfFull();
}

void BufferedLog::flush() {
    const std::lock_guard lock(mutex_);
    writeOut();
}

void BufferedLog::writeOutIfFull() {
    if (held_.size() >= bound_) writeOut();
}

void BufferedLog::writeOut() {
    if (held_.empty()) return;
    out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    out_.flush();
    held_.clear();
}

}  // namespace zvdice::bot::server
