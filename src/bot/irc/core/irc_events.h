// What the protocol core reports of what happened, as typed events: the
// transport or main turns them into log lines and keeps what must outlive
// the process (the STS policies). The core writes no log and no file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zvdice::bot::irc {

// Where to open a connection.
struct ConnectTarget {
    std::string host;
    std::uint16_t port = 6667;
    bool tls = false;
    bool operator==(const ConnectTarget&) const = default;
};

namespace event {

using Seconds = std::chrono::seconds;

// ---- The connection ----

// TLS without verification: said at every start.
struct InsecureTls {
    bool operator==(const InsecureTls&) const = default;
};
// `stsPolicy`: the configured plain target was replaced by the TLS port a
// policy names.
struct Connecting {
    ConnectTarget target;
    bool stsPolicy = false;
    bool operator==(const Connecting&) const = default;
};
// Credentials go out where they can be read (--allow-plaintext-credentials).
struct PlaintextCredentials {
    bool operator==(const PlaintextCredentials&) const = default;
};
// A plain connection was told of the TLS port and is replaced by one there.
struct StsRedirect {
    std::uint16_t port = 0;
    bool operator==(const StsRedirect&) const = default;
};
struct StsPolicyIgnored {
    std::string why;
    bool operator==(const StsPolicyIgnored&) const = default;
};
// A policy to keep: `host` takes TLS only on `port` for `duration` seconds
// from now (0: forget it). Sent when a verified TLS connection announces it
// and again whenever a verified TLS connection to the host ends while a
// policy is known (`atClose`), whatever that connection announced, since the
// policy runs from the end of the last secure connection.
struct StsPolicyLearnt {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t duration = 0;
    bool atClose = false;
    bool operator==(const StsPolicyLearnt&) const = default;
};
struct Registered {
    std::string nick;
    bool operator==(const Registered&) const = default;
};
struct Disconnected {
    std::string reason;
    bool operator==(const Disconnected&) const = default;
};
struct Reconnecting {
    Seconds delay{};
    bool operator==(const Reconnecting&) const = default;
};
struct Stopping {
    std::string reason;
    bool operator==(const Stopping&) const = default;
};
// New settings taken; `fromNextConnection` names the options (as on the
// command line, without dashes) that wait for the next connection.
struct Reloaded {
    std::vector<std::string> fromNextConnection;
    bool operator==(const Reloaded&) const = default;
};

// ---- Logging in ----

struct Login {
    enum class Step {
        noSasl,            // the server offers no SASL: no login
        noSaslNickServ,    // the server offers no SASL: NickServ after registration
        capRefused,        // CAP NAK of sasl
        noMechanism,       // nothing fits what is offered (`detail`: why)
        mechanismChosen,   // `mechanism`, and why a better one was passed over (`detail`)
        mechanismMissing,  // `mechanism` cannot be made
        started,           // `mechanism` as `account` (empty: the certificate's)
        error,             // `detail`: what went wrong in the exchange
        unproven,          // 903 from a server that did not prove it knows the password
        succeeded,
        failed,       // `numeric` and the server's words (`detail`)
        loggedIn,     // 900: as `account`
        identifying,  // NickServ IDENTIFY as `account`
        notLoggedIn,  // registered without the account
    };
    Step step = Step::started;
    std::string mechanism;
    std::string account;
    std::string detail;
    std::string numeric;
    bool operator==(const Login&) const = default;
};

// ---- Nicks ----

// The nick the bot asked for was refused during registration: `taken` (433,
// 436, 437) or not acceptable (432, the server's words in `serverText`).
struct NickRefused {
    std::string nick;
    bool taken = true;
    std::string serverText;
    std::string next;
    bool operator==(const NickRefused&) const = default;
};
struct NickStillTaken {
    std::string nick;
    bool operator==(const NickStillTaken&) const = default;
};
// The bot's nick changed: back to the configured one (`regained`), or away
// from it (by the server, or a claim of an alternate).
struct NickChanged {
    std::string nick;
    bool regained = false;
    bool operator==(const NickChanged&) const = default;
};

// ---- Channels (names as configured) ----

struct Joined {
    std::string channel;
    bool operator==(const Joined&) const = default;
};
// Kicked, or parted by the server (`byServer`, a PART the bot never sent):
// back in `rejoinIn`, or never (--rejoin-delay 0).
struct Removed {
    std::string channel;
    bool byServer = false;  // a PART the bot did not ask for, not a KICK
    std::string by;         // who kicked
    std::string reason;
    std::optional<Seconds> rejoinIn;
    bool operator==(const Removed&) const = default;
};
// A JOIN refused (`numeric` and the server's words) or left unanswered
// (`numeric` empty); retried in `retryIn` unless the channel was not being
// joined.
struct JoinRefused {
    std::string channel;
    std::string numeric;
    std::string serverText;
    std::optional<Seconds> retryIn;
    bool operator==(const JoinRefused&) const = default;
};
// In a channel the configuration does not name (a forward, a forced join):
// left at once.
struct LeftUnwanted {
    std::string channel;  // as the server wrote it
    bool operator==(const LeftUnwanted&) const = default;
};
struct Invited {
    std::string channel;
    std::string by;
    bool operator==(const Invited&) const = default;
};

// ---- Answers ----

struct Answered {
    std::string replayCommand;  // zvdice-bot replay --at S --nick ... (UTF-8)
    std::int64_t second = 0;
    bool operator==(const Answered&) const = default;
};
struct Dropped {
    enum class Why {
        cannotSend,     // 404 for `where`; `detail`: the numeric and the server's words
        queueFull,      // the reply to `detail` in `where`; `lines`: the queue's capacity
        heldTooLong,    // `lines` held over a reconnection, older than `age`
        refused,        // the responder's words in `detail` (sender limit, module fault...)
        overLineLimit,  // `lines` held over a reconnection, cut for a longer line than now
    };
    Why why = Why::refused;
    std::string where;
    std::string detail;
    std::size_t lines = 0;
    Seconds age{};
    bool operator==(const Dropped&) const = default;
};
// A line that could not be written at all (over the line limit, or a
// parameter no line can carry).
struct NotSent {
    std::string verb;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    std::string why;  // when it is not the length
    bool operator==(const NotSent&) const = default;
};
struct Resending {
    std::size_t lines = 0;
    bool operator==(const Resending&) const = default;
};

// ---- Everything else worth a warning ----

struct Warning {
    enum class About {
        responder,      // the responder's words in `text` (characters replaced...)
        malformedLine,  // `text`: the start of a line that does not parse
    };
    About about = About::responder;
    std::string text;
    bool operator==(const Warning&) const = default;
};

// A protocol line, with passwords and SASL payloads hidden; only with
// --verbose.
struct Traffic {
    bool outgoing = false;
    std::string line;
    bool operator==(const Traffic&) const = default;
};

}  // namespace event

using Event =
    std::variant<event::InsecureTls, event::Connecting, event::PlaintextCredentials,
                 event::StsRedirect, event::StsPolicyIgnored, event::StsPolicyLearnt,
                 event::Registered, event::Disconnected, event::Reconnecting, event::Stopping,
                 event::Reloaded, event::Login, event::NickRefused, event::NickStillTaken,
                 event::NickChanged, event::Joined, event::Removed, event::JoinRefused,
                 event::LeftUnwanted, event::Invited, event::Answered, event::Dropped,
                 event::NotSent, event::Resending, event::Warning, event::Traffic>;

}  // namespace zvdice::bot::irc
