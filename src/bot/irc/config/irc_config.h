// Reading the settings of the IRC mode from the command line and an INI file
// alike, and refusing at start what could never work.
#pragma once

#include <boost/program_options.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bot/irc/core/irc_settings.h"

namespace zvdice::bot::irc {

// What the reader allows, so that no setting can make every connection fail:
// the lines built from these must fit the protocol's 512 bytes.
inline constexpr std::size_t kLongestNick = 64;
inline constexpr std::size_t kLongestUsername = 64;
inline constexpr std::size_t kLongestRealname = 256;  // bytes in the network's encoding
inline constexpr std::size_t kLongestChannelName = 200;
inline constexpr std::size_t kLongestChannelKey = 100;
inline constexpr std::size_t kLongestServerPassword = 400;
// Every duration is whole seconds up to a week; counts have bounds of their own.
inline constexpr unsigned kLongestSeconds = 7 * 24 * 3600;

// Every option of the IRC mode; the same names serve as INI keys.
boost::program_options::options_description ircOptions();

// Reads the command line and, when --config names one, the INI file (the
// command line wins for single values; channels from both are joined). The
// SASL password comes from ZVDICE_SASL_PASSWORD or --sasl-password-file, the
// server password from ZVDICE_SERVER_PASSWORD or --server-password-file,
// never from an option value; each variable is removed from the environment
// once read. Credentials are refused unless they travel over verified TLS or
// --allow-plaintext-credentials is given. Throws
// boost::program_options::error for anything unusable, naming the option
// (and, for a value from the INI file, the file and line). Nothing when only
// help was asked for (it is then written to `helpOut`).
// On a reload, `previous` gives the secrets that the environment no longer
// holds.
std::optional<IrcSettings> readIrcConfig(int argc, const char* const* argv, std::ostream& helpOut,
                                         const IrcSettings* previous = nullptr);

// The options a running bot cannot take without a restart (the module, the
// state directory, the encoding): those that differ in `next` are set back
// to the running values and named (without dashes) in the result.
std::vector<std::string> keepRestartOnlySettings(const IrcSettings& running, IrcSettings& next);

// "host", "host:port", "[v6]:port" or a bare IPv6 address; port 6697 means TLS.
struct ServerAddress {
    std::string host;
    std::uint16_t port = 6667;
};
std::optional<ServerAddress> parseServerAddress(std::string_view text);

}  // namespace zvdice::bot::irc
