// Log lines held in memory and written out together.
#include "bot/server/buffered_log.h"

namespace zvdice::bot::server {

BufferedLog::HeldLines::int_type BufferedLog::HeldLines::overflow(int_type byte) {
    if (!traits_type::eq_int_type(byte, traits_type::eof())) {
        text += traits_type::to_char_type(byte);
    }
    return traits_type::not_eof(byte);
}

std::streamsize BufferedLog::HeldLines::xsputn(const char* bytes, std::streamsize count) {
    text.append(bytes, static_cast<std::size_t>(count));
    return count;
}

// Room for a batch at its bound and the longest line that can end it.
BufferedLog::BufferedLog(std::ostream& out, std::size_t bound)
    : out_(out), bound_(bound), held_(bound + 16 * 1024), heldStream_(&held_), log_(heldStream_) {}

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
    if (held_.text.size() >= bound_) writeOut();
}

void BufferedLog::writeOut() {
    if (held_.text.empty()) return;
    out_.write(held_.text.data(), static_cast<std::streamsize>(held_.text.size()));
    out_.flush();
    held_.text.clear();
}

}  // namespace zvdice::bot::server
