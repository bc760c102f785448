// One chat message in, the NOTICE texts to send out: the part of answering
// that every host (the bot, the client plug-ins) shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/reply_splitter.h"
#include "hostkit/sender_limiter.h"
#include "hostkit/text_codec.h"
#include "hostkit/wire_encoding.h"

namespace zvdice::hostkit {

// What one call of the module gave: a CP932 reply (or none), the clock
// second its dice were drawn in, or a fault (the module wrote no NUL, or
// wrote past the buffer it was given).
struct ModuleOutcome {
    std::optional<std::string> reply;
    std::int64_t second = 0;
    std::string fault;  // empty when the call was sound
};

// CP932 sender, target and message in. The bot and the plug-ins build it
// from a loaded LoadedModule; tests build it from composeReply and a clock
// of their own.
using ModuleCaller = std::function<ModuleOutcome(
    const std::string& sender, const std::string& target, const std::string& message)>;

// A chat message as the host received it, in the host's text encoding.
struct ChatMessage {
    std::string senderNick;
    // Whom the per-sender limit counts: "user@host", or the case-folded nick
    // when the host is not known.
    std::string senderKey;
    // The channel, or the sender's nick for a private roll; the
    // reply lines go there.
    std::string replyTarget;
    std::string text;
};

struct SenderLimits {
    std::size_t commands = 10;  // per window; more and the sender is ignored
    std::chrono::seconds window{60};
    std::chrono::seconds ignoreFor{300};
};

struct DiceReply {
    enum class Status {
        notACommand,    // the module gave no reply: stay silent, log nothing
        answered,       // `lines` are to be sent
        senderIgnored,  // the sender is over the limit; `problem` says so once
        dropped,        // a reply that cannot be sent; `problem` says why
    };
    Status status = Status::notACommand;
    // NOTICE texts to `replyTarget` in the host's encoding, in order, each at
    // most the budget given to answer().
    std::vector<std::string> lines;
    std::int64_t second = 0;
    // The command that recomputes the roll, for the log (UTF-8):
    // zvdice-bot replay --at S --nick 'N' --target 'T' 'MESSAGE'
    std::string replayCommand;
    // Warnings for the log (characters replaced, the sender's limit reached,
    // a faulty module reply), one per entry; never a secret.
    std::vector<std::string> warnings;
    std::string problem;
};

// Converts, limits, calls the module, checks and splits. Not thread-safe;
// a host keeps one per connection or network.
class DiceResponder {
public:
    DiceResponder(ModuleCaller module, WireEncoding encoding, SenderLimits limits);

    // `budget`: the bytes one NOTICE text may take on the wire (512 minus
    // what the server puts around it when relaying). `now` feeds the
    // per-sender limit.
    DiceReply answer(const ChatMessage& message, std::size_t budget,
                     std::chrono::steady_clock::time_point now);

    // New per-sender limits (a reload): a sender being ignored stays ignored.
    void setLimits(SenderLimits limits);

private:
    ModuleCaller module_;
    WireEncoding encoding_;
    WireDecoder decoder_;
    ReplySplitter splitter_;
    SenderLimiter senders_;
    SenderLimits limits_;
    // For the replay line of every answer: opened once, not per command.
    TextConverter toUtf8_{"CP932", "UTF-8", std::string(kUtf8Replacement)};
};

}  // namespace zvdice::hostkit
