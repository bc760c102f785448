// Holds the Windows HexChat plug-in's NOTICE commands to the Linux build's, byte for byte.
//
// Reads the lines of zvdice_hexchat_host on standard input. For every case it
// recomputes, for each clock second between the host's two readings, the
// NOTICE commands the Linux build gives (the module's own code, the shared
// responder and splitter, iconv) and requires the Windows plug-in's commands
// to be exactly those of one second. Each line must fit the 512 bytes of IRC
// once the server puts the user's real prefix before it.
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "hostkit/dice_responder.h"
#include "module/plugin/dispatch.h"

namespace {

constexpr std::string_view kOwnNick = "hexuser";
constexpr std::string_view kOwnUserAtHost = "hexuser@wine.example";
constexpr std::size_t kMaxLineBytes = 512;

struct CaseRecord {
    std::string name;
    std::string expect;  // "reply", "lines" (a reply of several lines) or "none"
    std::int64_t before = 0;
    std::int64_t after = 0;
    std::string nick;
    std::string target;
    std::string message;
    std::vector<std::string> commands;
};

std::optional<CaseRecord> parseCase(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    CaseRecord record;
    std::string key;
    std::string value;
    while (words >> key >> value) {
        std::optional<std::string> bytes = fromHex(value);
        if (key == "expect") {
            record.expect = value;
        } else if (key == "before") {
            record.before = std::stoll(value);
        } else if (key == "after") {
            record.after = std::stoll(value);
        } else if (key == "commands") {
            continue;
        } else if (!bytes) {
            return std::nullopt;
        } else if (key == "name") {
            record.name = *bytes;
        } else if (key == "nick") {
            record.nick = *bytes;
        } else if (key == "target") {
            record.target = *bytes;
        } else if (key == "message") {
            record.message = *bytes;
        } else if (key == "command") {
            record.commands.push_back(*bytes);
        }
    }
    return record;
}

// The commands the Linux build gives for the message in clock second `at`.
std::vector<std::string> linuxCommands(const CaseRecord& record, std::int64_t at) {
    zvdice::hostkit::DiceResponder responder(
        [at](const std::string& sender, const std::string& target, const std::string& message) {
            zvdice::hostkit::ModuleOutcome outcome;
            outcome.second = at;
            outcome.reply =
                zvdice::composeReply(sender, target, message, static_cast<std::uint32_t>(at));
            return outcome;
        },
        zvdice::hostkit::WireEncoding::utf8, {});
    // What the server writes before a NOTICE of ours when it relays it, and CR LF after.
    const std::string relayPrefix = ":" + std::string(kOwnNick) + "!" +
                                    std::string(kOwnUserAtHost) + " NOTICE " + record.target + " :";
    const std::size_t budget = kMaxLineBytes - relayPrefix.size() - 2;
    const auto reply = responder.answer({record.nick, record.nick, record.target, record.message},
                                        budget, std::chrono::steady_clock::now());
    std::vector<std::string> commands;
    for (const auto& line : reply.lines) {
        commands.push_back(record.target + "\tQUOTE NOTICE " + record.target + " :" + line);
    }
    return commands;
}

// Empty when the plug-in did what the Linux build does in one of the seconds.
std::string checkCase(const CaseRecord& record) {
    if (record.expect == "none") {
        return record.commands.empty() ? "" : "answered where it must stay silent";
    }
    if (record.expect == "lines" && record.commands.size() < 2) {
        return "the reply came in one line, not several";
    }
    const std::string notice = "\tQUOTE NOTICE " + record.target + " :";
    for (const auto& command : record.commands) {
        const std::size_t text = command.find(notice);
        if (text == std::string::npos) return "not a NOTICE to the target: " + escaped(command);
        const std::size_t relayed = 1 + kOwnNick.size() + 1 + kOwnUserAtHost.size() +
                                    std::string_view(" NOTICE ").size() + record.target.size() + 2 +
                                    (command.size() - text - notice.size()) + 2;
        if (relayed > kMaxLineBytes) {
            return "a line of " + std::to_string(relayed) +
                   " bytes as relayed: " + escaped(command);
        }
    }
    for (std::int64_t at = record.before; at <= record.after; ++at) {
        const auto expected = linuxCommands(record, at);
        if (expected.empty()) return "the Linux build gives no reply";
        if (expected == record.commands) return {};
    }
    std::ostringstream why;
    why << "no second from " << record.before << " to " << record.after << " gives these commands:";
    for (const auto& command : record.commands) why << "\n    Windows: " << escaped(command);
    for (const auto& command : linuxCommands(record, record.before)) {
        why << "\n    Linux (" << record.before << "): " << escaped(command);
    }
    return why.str();
}

}  // namespace

int main() {
    int passed = 0;
    int failed = 0;
    bool ended = false;
    bool loaded = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "case") {
            const auto record = parseCase(line);
            const std::string problem = record ? checkCase(*record) : "unreadable case line";
            if (problem.empty()) {
                ++passed;
                std::cout << "ok   " << record->name << "\n";
            } else {
                ++failed;
                std::cout << "FAIL " << (record ? escaped(record->name) : "?") << ": " << problem
                          << "\n";
            }
        } else if (kind == "printed") {
            std::string key;
            std::string hex;
            words >> key >> hex;
            const std::string text = fromHex(hex).value_or("?");
            std::cout << "     window: " << escaped(text) << "\n";
            loaded = loaded || text.find("ZVdice.dll loaded") != std::string::npos;
            if (text.find("internal error") != std::string::npos) {
                std::cout << "FAIL: the plug-in reported an internal error\n";
                ++failed;
            }
        } else if (kind == "end") {
            ended = true;
        }
    }
    if (!loaded) {
        std::cout << "FAIL: the plug-in did not say it loaded ZVdice.dll\n";
        ++failed;
    }
    if (!ended || passed + failed == 0) {
        std::cout << "FAIL: the host's output is incomplete\n";
        ++failed;
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
