// Log text held in memory and written out when the event loop says.
#include "bot/log/batched_log_buffer.h"

#include <utility>

namespace zvdice::bot {

BatchedLogBuffer::BatchedLogBuffer(std::ostream& out, Scheduler schedule, std::size_t bound)
    : out_(out), schedule_(std::move(schedule)), bound_(bound) {}

BatchedLogBuffer::~BatchedLogBuffer() { writeOut(); }

void BatchedLogBuffer::writeOut() {
    if (view().empty()) return;
    out_ << view() << std::flush;
    str({});
}

int BatchedLogBuffer::sync() {
    if (view().size() >= bound_) {
        writeOut();
    } else if (!scheduled_ && !view().empty()) {
        scheduled_ = true;
        schedule_([this] {
            scheduled_ = false;
            writeOut();
        });
    }
    return 0;
}

}  // namespace zvdice::bot
