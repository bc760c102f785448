// Drives the bot's IRC protocol core with sequences of (time step, server
// line) and the transport's other inputs, and checks after each one what a
// hostile server must never obtain: a line over the limit or holding CR, LF
// or NUL, or queues and state beyond a fixed byte bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bot/irc/core/irc_client.h"
#include "module/plugin/dispatch.h"

using namespace zvdice::bot::irc;

namespace {

constexpr std::int64_t kRollSecond = 1000000000;
constexpr std::size_t kQueueLines = 20;
constexpr std::size_t kChannels = 3;  // the configured three merge to two; a reload adds one
// Every line the client may hold is at most the longest LINELEN it accepts
// (8191) with CR LF; besides lines, the capability list, the nicks tried
// and names of the server's (each cut short) may be kept.
constexpr std::size_t kLongestWireLine = 8191 + 2;
constexpr std::size_t kHeldBytesBound =
    (kQueueLines + IrcClient::kControlLines + 2 * kChannels + 1) * kLongestWireLine +
    IrcClient::kCapListBytes + 16 * 1024;

void check(bool ok, const char* what, std::string_view detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "irc_core_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// The settings the first byte picks: logins, pacing and encoding vary.
IrcSettings settingsFor(std::uint8_t choice) {
    IrcSettings settings;
    settings.host = "irc.example.net";
    settings.port = 6697;
    settings.tls = (choice & 1) != 0;
    settings.nick = "zvbot";
    settings.username = "zvdice";
    settings.realname = "ZVdice ダイス";
    settings.channels = {{"#dice", ""}, {"&t", "key"}, {"#DICE", ""}};
    if ((choice & 2) != 0) {
        settings.saslAccount = "dice";
        settings.saslPassword = "s3cret";
        settings.nickservIdentify = (choice & 4) != 0;
        settings.allowPlaintextCredentials = true;
    }
    if ((choice & 8) != 0) settings.serverPassword = "letmein";
    settings.verbose = (choice & 16) != 0;
    settings.encoding = static_cast<WireEncoding>((choice >> 5) % 3);
    settings.floodBurst = 5;
    settings.queueLines = kQueueLines;
    settings.senderCommands = 5;
    settings.rejoinDelay = std::chrono::seconds((choice & 0x80) != 0 ? 0 : 10);
    return settings;
}

class Driver {
public:
    explicit Driver(std::uint8_t choice)
        : settings_(settingsFor(choice)),
          client_(settings_, [](const std::string& sender, const std::string& target,
                                const std::string& text) {
              return zvdice::hostkit::ModuleOutcome{
                  zvdice::composeReply(sender, target, text,
                                       static_cast<std::uint32_t>(kRollSecond)),
                  kRollSecond,
                  {}};
          }) {}

    void run(std::string_view records) {
        take(client_.start(now_));
        while (!records.empty() && !finished_) {
            const std::size_t end = records.find('\n');
            const std::string_view record = records.substr(0, end);
            records = end == std::string_view::npos ? std::string_view{} : records.substr(end + 1);
            if (record.empty()) continue;
            step(static_cast<std::uint8_t>(record.front()), record.substr(1));
        }
        if (!finished_) take(client_.stop("done", now_));
    }

private:
    // One record: an operation byte, then a line (or a parameter).
    void step(std::uint8_t op, std::string_view line) {
        const auto later = std::chrono::milliseconds(250) * (op >> 3);
        switch (op & 7) {
            case 0:
            case 1:
            case 2:
            case 3:
                now_ += later;
                return take(client_.received(line, now_));
            case 4:
                // The timer, at the time the client asked for (or a while on).
                now_ = wakeAt_ && *wakeAt_ > now_ ? *wakeAt_ : now_ + later;
                return take(client_.tick(now_));
            case 5:
                return take(client_.connected(
                    now_, ConnectionInfo{(op & 8) != 0, (op & 16) != 0, (op & 32) != 0}));
            case 6:
                now_ += later;
                return take(client_.disconnected(std::string(line.substr(0, 40)), now_));
            default:
                return other(op >> 3, line);
        }
    }

    void other(std::uint8_t which, std::string_view line) {
        switch (which % 4) {
            case 0:
                return take(client_.writeBacklog(line.size() * 512, now_));
            case 1: {
                // A reload: channels, nick and limits from the line's bytes.
                IrcSettings next = settings_;
                next.floodBurst = 1 + line.size() % 7;
                next.queueLines = 1 + line.size() % kQueueLines;
                if (line.size() % 2 == 1) next.channels.push_back({"#new", ""});
                if (line.size() % 3 == 0) next.nick = "zvother";
                if (line.size() % 5 == 0) next.tlsCertFile = "bot.pem";
                return take(client_.reload(next, now_));
            }
            case 2:
                return take(client_.stop(std::string(line.substr(0, 40)), now_));
            default:
                client_.knowStsPolicy("IRC.example.net", 6697, std::chrono::seconds(line.size()),
                                      line.size() + 1, now_);
                return;
        }
    }

    void take(const Actions& actions) {
        const std::size_t limit = client_.lineLimit();
        for (const auto& line : actions.lines) {
            check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0,
                  "a line without CR LF", line);
            const std::string_view body(line.data(), line.size() - 2);
            check(body.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
                  "CR, LF or NUL inside a line", line);
            check(line.size() <= limit, "a line over the limit", line);
            check(!body.empty() && body.front() != ' ' && body.front() != ':',
                  "a line that is no command", line);
        }
        check(client_.heldBytes() <= kHeldBytesBound, "held bytes beyond the bound");
        check(client_.queuedReplyLines() <= kQueueLines, "reply lines beyond the queue");
        check(client_.queuedControlLines() <= IrcClient::kControlLines + 2 * kChannels + 1,
              "protocol lines beyond the bound");
        wakeAt_ = actions.wakeAt;
        finished_ = actions.finished;
        // The transport opens what it is asked to at once; the connection
        // is then open until a record says otherwise.
        if (actions.connect && !finished_) {
            take(client_.connected(now_, ConnectionInfo{actions.connect->tls, true, false}));
        }
    }

    IrcSettings settings_;
    IrcClient client_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(24);
    std::optional<Clock::time_point> wakeAt_;
    bool finished_ = false;
};

}  // namespace

// Input: one byte picks the settings; then records, one per line: an
// operation byte (its low three bits: a server line, the timer, connected,
// disconnected, or another input; the high ones a time step or a detail)
// and the rest of the record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Driver driver(data[0]);
    driver.run(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
