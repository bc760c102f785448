// The settings of the IRC mode, from the command line and an INI file alike.
#pragma once

#include <boost/program_options.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/irc/reply_splitter.h"

namespace zvdice::host::irc {

struct IrcConfig {
    std::string host;
    std::uint16_t port = 6667;
    bool tls = false;
    std::string tlsCaFile;  // empty: the system's store
    bool tlsInsecure = false;

    std::string nick;
    std::string username;
    std::string realname;
    std::vector<std::string> channels;  // UTF-8, as configured
    WireEncoding encoding = WireEncoding::utf8;

    std::string saslAccount;  // empty: no SASL
    std::string saslPassword;

    std::optional<std::filesystem::path> pluginPath;

    std::size_t floodBurst = 5;
    std::chrono::milliseconds floodInterval{1000};
    std::size_t queueLines = 100;
    std::size_t senderCommands = 10;
    std::chrono::seconds senderWindow{60};
    std::chrono::seconds senderIgnore{300};

    std::chrono::seconds pingAfter{120};
    std::chrono::seconds pingTimeout{60};
    std::chrono::seconds reconnectDelay{10};
    std::chrono::seconds reconnectMaxDelay{300};

    bool verbose = false;
};

// Every option of the IRC mode; the same names serve as INI keys.
boost::program_options::options_description ircOptions();

// Reads the command line and, when --config names one, the INI file (the
// command line wins). The SASL password comes from ZVDICE_SASL_PASSWORD or
// --sasl-password-file, never from an option value. Throws
// boost::program_options::error for anything unusable. Nothing when only
// help was asked for (it is then written to `helpOut`).
std::optional<IrcConfig> readIrcConfig(int argc, const char* const* argv, std::ostream& helpOut);

// "host", "host:port", "[v6]:port" or a bare IPv6 address; port 6697 means TLS.
struct ServerAddress {
    std::string host;
    std::uint16_t port = 6667;
};
std::optional<ServerAddress> parseServerAddress(std::string_view text);

// INI text (key = value lines, '#' or ';' comment lines, [section] headers
// for the reader's eye only) as options for `options`. Comments take whole
// lines only: a '#' inside a value is a channel name, not a comment.
boost::program_options::parsed_options parseIniText(
    std::string_view text, const boost::program_options::options_description& options);

}  // namespace zvdice::host::irc
