// The module's one export: reads the clock, composes the reply, delivers it.
#include <ctime>
#include <string>

#include "module/plugin/dispatch.h"
#include "module/plugin/reply.h"
#include "zvdice.h"

namespace {

// Only the low 32 bits of the second are used; a clock that cannot be read
// gives -1 and so the seed 4294967295.
std::uint32_t clockSeed() { return static_cast<std::uint32_t>(std::time(nullptr)); }

}  // namespace

extern "C" ZVDICE_API void ZVdice(const char* senderName, const void* /*unused2*/,
                                  const void* /*unused3*/, const void* /*unused4*/,
                                  const char* replyTarget, const char* messageText,
                                  char* replyBuffer) {
    // No failure (exhausted memory included) may unwind into the host, and the
    // buffer is written only once the whole reply exists.
    try {
        const auto reply = zvdice::composeReply(senderName, replyTarget, messageText, clockSeed());
        if (reply) zvdice::deliverReply(*reply, replyBuffer);
    } catch (...) {
    }
}
