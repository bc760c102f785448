// Remembering, across runs, which hosts must be reached over TLS only: the
// file the STS policies the servers announced are kept in, and where it lives.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace zvdice::bot::irc {

// Where the bot keeps its state: systemd's $STATE_DIRECTORY (the first of
// them), else $XDG_STATE_HOME/zvdice-bot, else $HOME/.local/state/zvdice-bot;
// empty when none is set. `getenv` is a parameter so tests need not touch
// the process environment.
std::filesystem::path defaultStateDirectory(const std::function<const char*(const char*)>& getenv =
                                                [](const char* name) { return std::getenv(name); });

// The policies learnt, one file ("sts-policies") in the state directory with
// lines "host port expiry-unix-seconds duration-seconds"; the duration (what
// the server last announced, so that the expiry can be moved on when a
// secure connection ends) is missing from files of older versions, whose
// lines are still read. Lifecycle: made once from the
// directory; every call reads the file afresh (another run may have written
// it), so the object holds no copy that could go stale. Times are passed in:
// the store has no clock of its own. Failures to read or write throw
// std::runtime_error naming the file.
class StsPolicyStore {
public:
    explicit StsPolicyStore(std::filesystem::path directory);

    // The TLS port a connection to `host` must use at `now`, if a policy holds.
    std::optional<std::uint16_t> requiredTlsPort(std::string_view host, std::int64_t now) const;

    // The policy that holds for `host` at `now`: its port, when it expires
    // and the duration last announced. A line of an older version has no
    // duration: the time left stands in for it, which never exceeds it.
    struct Held {
        std::uint16_t port = 0;
        std::int64_t expiry = 0;     // unix seconds
        std::uint64_t duration = 0;  // seconds
        bool operator==(const Held&) const = default;
    };
    std::optional<Held> policyFor(std::string_view host, std::int64_t now) const;

    // Remembers (or, with a duration of 0, forgets) the policy a verified TLS
    // connection to host:port announced, or moves its expiry to `now` plus
    // `duration` when a secure connection to the host ended. The file is written whole under a
    // temporary name and renamed, so a reader never sees half of it; expired
    // entries are left out.
    void record(std::string_view host, std::uint16_t port, std::uint64_t duration,
                std::int64_t now) const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

}  // namespace zvdice::bot::irc
