// Log lines held in memory and written out together.
#include "bot/server/buffered_log.h"

namespace zvdice::bot::server {

BufferedLog::BufferedLog(std::ostream& out, std::size_t bound)
    : out_(out), bound_(bound), heldStream_(&held_), log_(heldStream_) {}

BufferedLog::~BufferedLog() { flush(); }

void BufferedLog::info(std::string_view text) {
    const std::lock_guard lock(mutex_);
    log_.info(text);
    writeOutIfFull();
}

void BufferedLog::warning(std::string_view text) {
    const std::lock_guard lock(mutex_);
    log_.warning(text);
    writeOutIfFull();
}

void BufferedLog::flush() {
    const std::lock_guard lock(mutex_);
    writeOut();
}

void BufferedLog::writeOutIfFull() {
    if (static_cast<std::size_t>(held_.view().size()) >= bound_) writeOut();
}

void BufferedLog::writeOut() {
    if (held_.view().empty()) return;
    out_ << held_.view() << std::flush;
    held_.str({});
}

}  // namespace zvdice::bot::server
