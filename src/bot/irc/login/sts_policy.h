// Strict transport security (the IRCv3 "sts" capability): reading a
// server's policy. Remembering it across runs is bot/irc/credentials'
// StsPolicyStore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zvdice::bot::irc {

// What "sts=port=6697,duration=2592000,preload" says. A plain connection
// heeds only the port (reconnect there with TLS); a verified TLS connection
// heeds only the duration (how long to insist on TLS, 0 meaning stop).
struct StsPolicy {
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> duration;  // seconds
    bool preload = false;
};

// Unknown keys are ignored, as the capability allows; a known key with a
// value that is not a number in range refuses the whole policy, with `error`.
std::optional<StsPolicy> parseStsPolicy(std::string_view value, std::string& error);

}  // namespace zvdice::bot::irc
