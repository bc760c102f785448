// Options of the IRC mode from the command line and the INI file, and what
// is refused at start.
#include "bot/irc/config/irc_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zvdice::bot::irc {
namespace {

namespace po = boost::program_options;
using namespace std::string_literals;

// Stands in for main(): readIrcConfig gets an argc/argv pair and throws po::error on refusal,
// which passes straight through to the caller. The arguments come by value because the pointers in
// argv refer to these strings, which must live until the call returns.
std::optional<IrcSettings> read(std::vector<std::string> args) {
    // A program name has to occupy argv[0], or the first option would be taken for it. Inserting
    // must come before the pointers are collected, since it moves the strings and would leave
    // earlier c_str() results dangling.
    args.insert(args.begin(), "irc");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream help;
    return readIrcConfig(static_cast<int>(argv.size()), argv.data(), help);
}

// Holds a file on disk for as long as the object lives, so a test must keep it in a named variable
// until the configuration has been read. Process id and counter together make the name: two files
// in one test differ in the last number, and test binaries running at the same time differ in the
// first.
class TempFile {
public:
    explicit TempFile(const std::string& text)
        : path_(std::filesystem::temp_directory_path() /
                ("zvdice-irc-config-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter_++))) {
        // The unnamed stream is flushed and closed at the end of this statement, so the text is on
        // disk before the constructor returns. Binary mode keeps "\r\n" and NUL bytes exactly as
        // the test wrote them.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// A missing port becomes 6667, while an empty one ("host:") is refused. Brackets are stripped from
// the host and are what allows a port after an IPv6 address: the bare "2001:db8::1" is all host,
// and its last "1" is not a port.
TEST(ServerAddress, ReadsHostsPortsAndIpv6) {
    const struct {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    } cases[] = {
        {"irc.example.net", std::pair<std::string, std::uint16_t>{"irc.example.net", 6667}},
        {"irc.example.net:6697", std::pair<std::string, std::uint16_t>{"irc.example.net", 6697}},
        {"[::1]:7000", std::pair<std::string, std::uint16_t>{"::1", 7000}},
        {"[::1]", std::pair<std::string, std::uint16_t>{"::1", 6667}},
        {"2001:db8::1", std::pair<std::string, std::uint16_t>{"2001:db8::1", 6667}},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:70000", std::nullopt},
        {"host:66x", std::nullopt},
        {":6667", std::nullopt},
        {"[::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        const auto address = parseServerAddress(test.text);
        // An assertion rather than an expectation: past this line both optionals are known to
        // agree, so after the check for an empty address it is valid to dereference the expected
        // one too.
        ASSERT_EQ(address.has_value(), test.expected.has_value());
        if (!address) continue;
        EXPECT_EQ(address->host, test.expected->first);
        EXPECT_EQ(address->port, test.expected->second);
    }
}

TEST(IrcConfig, CommandLineGivesTheDefaultsOfMatureBots) {
    const auto config = read({"--server", "irc.example.net:6697", "--nick", "zvbot", "--channel",
                              "#a", "--channel", "#b"});
    // Stops the test here if no settings came back, since each line below dereferences the
    // optional.
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->tls);  // 6697 means TLS
    EXPECT_EQ(config->channels, (std::vector<ChannelSetting>{{"#a", ""}, {"#b", ""}}));
    EXPECT_EQ(config->encoding, WireEncoding::utf8);
    EXPECT_EQ(config->floodBurst, 5u);
    // Held in milliseconds, unlike the other durations, because the option accepts fractions of a
    // second.
    EXPECT_EQ(config->floodInterval, std::chrono::milliseconds(1000));
    EXPECT_EQ(config->queueLines, 100u);
    EXPECT_EQ(config->senderCommands, 10u);
    EXPECT_EQ(config->senderWindow, std::chrono::seconds(60));
    EXPECT_EQ(config->senderIgnore, std::chrono::seconds(300));
    EXPECT_EQ(config->pingAfter, std::chrono::seconds(120));
    EXPECT_EQ(config->pingTimeout, std::chrono::seconds(60));
    EXPECT_EQ(config->reconnectDelay, std::chrono::seconds(10));
    EXPECT_EQ(config->reconnectMaxDelay, std::chrono::seconds(300));
    EXPECT_EQ(config->stableAfter, std::chrono::seconds(300));
    EXPECT_EQ(config->rejoinDelay, std::chrono::seconds(10));
    EXPECT_EQ(config->joinRetryDelay, std::chrono::seconds(60));
    EXPECT_EQ(config->joinRetryMaxDelay, std::chrono::seconds(1800));
    EXPECT_EQ(config->resendWithin, std::chrono::seconds(300));
    EXPECT_EQ(config->regainInterval, std::chrono::seconds(60));
    EXPECT_FALSE(config->allowPlaintextCredentials);
    // The counterpart to the TLS check above: with no port the address gets 6667, and TLS stays
    // off. Neither call names a TLS option, so the port alone decides.
    EXPECT_FALSE(read({"--server", "irc.example.net", "--nick", "zvbot", "--channel", "#a"})->tls);
}

// A '#' opens a comment only at the start of a line; the usual Boost INI parser would cut "channel
// = #table" at the '#' and lose the name. The section header adds nothing to the keys, which match
// as plain "server" or "nick". For an option with one value the command line wins, so "fromline"
// replaces "fromfile".
TEST(IrcConfig, IniFileKeepsChannelNamesAndLosesToTheCommandLine) {
    const TempFile ini(
        "# the dice bot\n"
        "[network]\n"
        "server = irc.example.net:6697\n"
        "nick = fromfile\n"
        "channel = #table\n"
        "channel = #卓\n"
        "  ; another comment\n"
        "encoding = iso-2022-jp\n"
        "flood-interval = 2.5\n");
    const auto config = read({"--config", ini.path(), "--nick", "fromline"});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->host, "irc.example.net");
    EXPECT_EQ(config->nick, "fromline");
    // Repeated channel lines add up in file order, whereas repeating a single-valued key such as
    // nick is an error.
    EXPECT_EQ(config->channels, (std::vector<ChannelSetting>{{"#table", ""}, {"#卓", ""}}));
    EXPECT_EQ(config->encoding, WireEncoding::iso2022jp);
    // 2.5 seconds become 2500 ms; reading the value as whole seconds would lose the half.
    EXPECT_EQ(config->floodInterval, std::chrono::milliseconds(2500));
}

TEST(IrcConfig, RefusesWhatCannotWork) {
    // Server, nick and channel are all present here, so the unknown key is the only thing left to
    // refuse. Without them the row would pass for the wrong reason.
    const TempFile unknownKey("server = a\nnick = b\nchannel = #c\nsasl-password = hunter2\n");
    const TempFile notKeyValue("server a\n");
    // The first three rows each leave out one required option: server, nick, then channel. The
    // other command line rows start from a complete set and spoil a single thing.
    const std::vector<std::vector<std::string>> refused = {
        {"--nick", "zvbot", "--channel", "#a"},
        {"--server", "irc.example.net", "--channel", "#a"},
        {"--server", "irc.example.net", "--nick", "zvbot"},
        {"--server", "irc.example.net", "--nick", "zv bot", "--channel", "#a"},
        {"--server", "irc.example.net", "--nick", "zvbot", "--channel", "a"},
        {"--server", "irc.example.net", "--nick", "zvbot", "--channel", "#a,#b"},
        {"--server", "irc.example.net", "--nick", "zvbot", "--channel", "#a", "--encoding",
         "latin1"},
        {"--server", "irc.example.net:x", "--nick", "zvbot", "--channel", "#a"},
        {"--server", "irc.example.net", "--nick", "zvbot", "--channel", "#a", "--flood-interval",
         "0"},
        // The password never comes from the command line.
        {"--server", "irc.example.net", "--nick", "zvbot", "--channel", "#a", "--sasl-password",
         "hunter2"},
        {"--config", unknownKey.path()},
        {"--config", notKeyValue.path()},
        {"--config", "/nonexistent/zvdice.ini"},
    };
    for (const auto& args : refused) {
        std::string joined;
        for (const auto& arg : args) joined += arg + ' ';
        SCOPED_TRACE(joined);
        // Any type derived from po::error passes, but another exception fails the row. The
        // unreadable file in the last row must therefore be reported as po::error too, not as a
        // stream or filesystem error.
        EXPECT_THROW(read(args), po::error);
    }
}

// The message a refused configuration gives.
std::string refusal(const std::vector<std::string>& args) {
    try {
        read(args);
    } catch (const po::error& error) {
        return error.what();
    }
    // Reached when read() did not throw. The text matches no expected message, so a row accepted
    // by mistake fails with a readable difference.
    return "(accepted)";
}

// Two kinds of refusal appear. Text that does not parse as the option's type, such as "-1" or
// "1.5" for a whole count, gets the library's "is invalid" message. A number that parses but is
// out of range gets one naming the limits: 4294967295 is read as a number and then exceeds 604800,
// which is 7 * 24 * 3600.
TEST(IrcConfig, RefusesSettingsThatWouldMakeEveryConnectionFail) {
    const std::vector<std::string> base = {"--server", "irc.example.net", "--nick",
                                           "zvbot",    "--channel",       "#a"};
    // Messages are compared whole, so rewording one means changing its row. The long channel is 1
    // + 250 = 251 bytes, over the limit of 200, and is quoted by its first 20 bytes only: '#', 19
    // letters, then "...".
    const struct {
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {{"--realname", std::string(600, 'r')}, "--realname is longer than 256 bytes"},
        {{"--nick", std::string(600, 'n')}, "--nick is longer than 64 bytes"},
        {{"--username", std::string(65, 'u')}, "--username is longer than 64 bytes"},
        {{"--channel", "#" + std::string(250, 'c')},
         "--channel '#" + std::string(19, 'c') + "...' is longer than 200 bytes"},
        {{"--reconnect-delay", "-1"},
         "the argument ('-1') for option '--reconnect-delay' is invalid"},
        {{"--ping-timeout", "0"}, "--ping-timeout takes whole seconds from 1 to 604800 (a week)"},
        {{"--ping-after", "4294967295"},
         "--ping-after takes whole seconds from 1 to 604800 (a week)"},
        {{"--queue-lines", "-5"}, "the argument ('-5') for option '--queue-lines' is invalid"},
        {{"--queue-lines", "1000000"}, "--queue-lines takes at most 10000"},
        {{"--flood-burst", "1.5"}, "the argument ('1.5') for option '--flood-burst' is invalid"},
        {{"--flood-interval", "0"}, "--flood-interval takes seconds from 0.001 to 3600"},
        {{"--flood-interval", "3600.5"}, "--flood-interval takes seconds from 0.001 to 3600"},
        {{"--tls-ca", "/nonexistent/ca.pem"},
         "--tls-ca names /nonexistent/ca.pem, which cannot be read: No such file or directory"},
    };
    for (const auto& each : cases) {
        auto args = base;
        args.insert(args.end(), each.extra.begin(), each.extra.end());
        SCOPED_TRACE(each.extra.front());
        // The command line's --nick wins over the base one only in the INI;
        // here a second --nick would be two values, so replace it.
        if (each.extra.front() == "--nick") args.erase(args.begin() + 2, args.begin() + 4);
        EXPECT_EQ(refusal(args), each.message);
    }
}

TEST(IrcConfig, IniErrorsNameTheFileAndLineAndAByteOrderMarkIsFine) {
    // The mark must be skipped before the first key is read, or the key would be those three bytes
    // plus "server" and match no option. The escape \xBF ends where it should because 's' is not a
    // hexadecimal digit.
    const TempFile withBom("\xEF\xBB\xBFserver = irc.example.net\nnick = zvbot\nchannel = #a\n");
    EXPECT_EQ(read({"--config", withBom.path()})->host, "irc.example.net");

    const struct {
        std::string text;
        std::string message;  // after "FILE:"
    } cases[] = {
        {"server = a\nping-timeout = -1\n",
         "2: the argument ('-1') for option 'ping-timeout' is invalid"},
        {"server = a\nnick = b\nchannel = #c\nreconnect-delay = 0\n",
         "4: reconnect-delay takes whole seconds from 1 to 604800 (a week)"},
        {"server = a\nnick = b\n\nchannel = #c,d\n", "4: channel '#c,d' is not a channel name"},
        {"server = a\nrealname = x\0y\n"s, "2: a NUL byte in the line"},
        {"# fine\nserver a\n", "2: 'server a' is not 'key = value'"},
        {"sasl-password = hunter2\n", "1: unrecognised option 'sasl-password'"},
        {"nick = a\nnick = b\n", "2: 'nick' is set again (first on line 1)"},
        {"server = a\nnick = b\nchannel = #c\nmetrics-listen = localhost:9464\n",
         "4: metrics-listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.message);
        const TempFile ini(each.text);
        // The whole message reads "PATH:2: 'server a' is not 'key = value'". Inside a file the
        // option is named without its leading dashes.
        EXPECT_EQ(refusal({"--config", ini.path()}), ini.path() + ":" + each.message);
    }
    // A value the command line gives is refused as the option, not as the file's line.
    const TempFile ini("server = a\nnick = b\nchannel = #c\n");
    EXPECT_EQ(refusal({"--config", ini.path(), "--regain-interval", "0"}),
              "--regain-interval takes whole seconds from 1 to 604800 (a week)");
}

// keepRestartOnlySettings edits its second argument in place: options fixed at start are put back
// to the running value and their names returned, while the rest keep the new value. The comparison
// depends on order, so "plugin" must come before "encoding".
TEST(IrcConfig, OptionsThatNeedARestartAreKeptAtTheRunningValues) {
    IrcSettings running = *read({"--server", "a", "--nick", "b", "--channel", "#c"});
    running.pluginPath = "/usr/lib/zvdice/ZVdice.so";
    IrcSettings next = running;
    next.pluginPath = "/tmp/other.so";
    next.encoding = WireEncoding::cp932;
    next.nick = "changed";
    EXPECT_EQ(keepRestartOnlySettings(running, next),
              (std::vector<std::string>{"plugin", "encoding"}));
    EXPECT_EQ(next.pluginPath, running.pluginPath);
    EXPECT_EQ(next.encoding, running.encoding);
    EXPECT_EQ(next.nick, "changed");
}

TEST(IrcConfig, TakesSecretsFromTheEnvironmentOrAFileAndClearsTheEnvironment) {
    // Port 6697 turns TLS on. On a plain connection the passwords below would be refused for that
    // reason, and the test would never reach the question of where they come from.
    const std::vector<std::string> base = {
        "--server", "irc.example.net:6697", "--nick", "zvbot", "--channel",
        "#a",       "--sasl-account",       "dice"};
    ::unsetenv("ZVDICE_SASL_PASSWORD");
    // An account with no password is refused. The variable is unset first so that one inherited
    // from the shell cannot satisfy the check.
    EXPECT_THROW(read(base), po::error);

    ::setenv("ZVDICE_SASL_PASSWORD", "from env", 1);
    ::setenv("ZVDICE_SERVER_PASSWORD", "server secret", 1);
    // Reading also removes both variables from the process environment, so this call can find them
    // only once.
    const auto config = read(base);
    EXPECT_EQ(config->saslPassword, "from env");
    EXPECT_EQ(config->serverPassword, "server secret");
    EXPECT_EQ(std::getenv("ZVDICE_SASL_PASSWORD"), nullptr);
    EXPECT_EQ(std::getenv("ZVDICE_SERVER_PASSWORD"), nullptr);
    // A reload finds the environment empty and keeps what was read.
    std::vector<const char*> argv{"irc"};
    // read() has no way to pass earlier settings, so the argument list is built by hand here. The
    // pointers refer to strings in base, which outlives the call.
    for (const auto& arg : base) argv.push_back(arg.c_str());
    std::ostringstream help;
    // The fourth argument points at the settings read before; the passwords are carried over from
    // there now that the variables are gone.
    EXPECT_EQ(
        readIrcConfig(static_cast<int>(argv.size()), argv.data(), help, &*config)->serverPassword,
        "server secret");

    // Only the first line counts, and its "\r" goes along with the "\n". A carriage return left on
    // the end would become part of the password.
    const TempFile file("from file\r\nsecond line ignored\n");
    // The environment is already empty and no earlier settings are passed, so the password can
    // come only from the file.
    auto withFile = base;
    withFile.insert(withFile.end(), {"--sasl-password-file", file.path()});
    EXPECT_EQ(read(withFile)->saslPassword, "from file");
}

// A password needs TLS with certificate checking on. The plain address gets port 6667 and so no
// TLS, and --tls-insecure spoils the row that has TLS; --allow-plaintext-credentials is what lets
// the last row through.
TEST(IrcConfig, SendsCredentialsOnlyOverVerifiedTlsUnlessAllowed) {
    const TempFile password("pw\n");
    const struct {
        std::vector<std::string> link;
        bool accepted;
    } cases[] = {
        {{"--server", "irc.example.net:6697"}, true},
        {{"--server", "irc.example.net"}, false},
        {{"--server", "irc.example.net:6697", "--tls-insecure"}, false},
        {{"--server", "irc.example.net", "--allow-plaintext-credentials"}, true},
    };
    for (const auto& each : cases) {
        // Each row supplies only the link options; nick, channel and password file are the same
        // for all, so the link alone decides the outcome.
        auto args = each.link;
        args.insert(args.end(), {"--nick", "zvbot", "--channel", "#a", "--server-password-file",
                                 password.path()});
        SCOPED_TRACE(args.back());
        if (each.accepted) {
            EXPECT_EQ(read(args)->serverPassword, "pw");
        } else {
            EXPECT_THROW(read(args), po::error);
        }
    }
}

TEST(IrcConfig, ChannelsTakeKeysAndMustKeepTheirNameOnTheWire) {
    // One value carries both name and key, split at the space: "#a sesame" becomes channel "#a"
    // with key "sesame", and a value without a space has an empty key.
    const auto config = read({"--server", "irc.example.net", "--nick", "zvbot", "--channel",
                              "#a sesame", "--channel", "#卓", "--encoding", "iso-2022-jp"});
    EXPECT_EQ(config->channels, (std::vector<ChannelSetting>{{"#a", "sesame"}, {"#卓", ""}}));
    // Names are checked in the encoding they will be sent in. In ISO-2022-JP "が" is the bytes 24
    // 2C, and 2C is the comma that separates channels in a JOIN, so the server would see two
    // names. The last two rows fail on the key: one has spaces in it, the other has nothing after
    // its space.
    const std::vector<std::vector<std::string>> refused = {
        // "が" is written with a comma byte in ISO-2022-JP.
        {"--channel", "#が", "--encoding", "iso-2022-jp"},
        {"--channel", "#\xF0\x9F\x8E\xB2", "--encoding", "cp932"},  // a die CP932 lacks
        {"--channel", "#a key with spaces"},
        {"--channel", "#a "},
    };
    for (auto args : refused) {
        // Taken before the insertion below, while element 1 is still the channel; afterwards it
        // would be the server name in every row.
        SCOPED_TRACE(args[1]);
        args.insert(args.begin(), {"--server", "irc.example.net", "--nick", "zvbot"});
        EXPECT_THROW(read(args), po::error);
    }
}

}  // namespace
}  // namespace zvdice::bot::irc
