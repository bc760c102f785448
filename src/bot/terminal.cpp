// The terminal mode: the module answering a person (or a script) at a console.
#include "bot/terminal.h"

#include <istream>
#include <ostream>

#include "hostkit/text_codec.h"
#include "module/commands/commands.h"
#include "module/plugin/reply.h"

namespace zvdice::bot {

using hostkit::kCp932Replacement;
using hostkit::kUtf8Replacement;
using hostkit::TextConverter;

namespace {

constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kDamageArguments = " DICE TARGET [CRITICAL [BONUS]]";

// "Commands: #ZVmake1, #ZVmake2, #ZVdamage DICE TARGET [CRITICAL [BONUS]] (or
// #ZVdice)", from the module's own table: a further word for a command is
// named beside the first.
std::string bannerText() {
    std::string commands;
    for (std::size_t i = 0; i < kCommandWords.size(); ++i) {
        const CommandWord& entry = kCommandWords[i];
        if (i > 0 && kCommandWords[i - 1].command == entry.command) {
            commands.append(" (or ").append(entry.word).append(")");
            continue;
        }
        if (i > 0) commands += ", ";
        commands += entry.word;
        if (entry.command == Command::damagePool) commands += kDamageArguments;
    }
    return "ZVdice dice for the console. Commands: " + commands + ". Ctrl-D quits.\n";
}

}  // namespace

std::string replyToUtf8Lines(const std::string& reply) {
    TextConverter toUtf8("CP932", "UTF-8", std::string(kUtf8Replacement));
    std::string lines;
    for (const std::string_view line : replyLines(reply)) {
        lines += toUtf8.convert(line).text;
        lines += '\n';
    }
    return lines;
}

int runTerminal(const hostkit::LoadedModule& module, const TerminalOptions& options,
                std::istream& in, std::ostream& out, std::ostream& err) {
    TextConverter toCp932("UTF-8", "CP932", std::string(kCp932Replacement));
    const std::string nick = toCp932.convert(options.nick).text;
    const std::string target = toCp932.convert(options.target).text;
    if (options.interactive) out << bannerText();

    std::string line;
    for (std::size_t lineNumber = 1;; ++lineNumber) {
        if (options.interactive) out << options.target << kPrompt << std::flush;
        if (!std::getline(in, line)) break;
        if (!hostkit::isValidUtf8(line)) {
            err << "zvdice-bot: line " << lineNumber << " is not valid UTF-8; ignored\n";
            continue;
        }
        const auto reply = module.offer(nick, target, toCp932.convert(line).text);
        if (reply) out << replyToUtf8Lines(*reply) << std::flush;
    }
    if (options.interactive) out << '\n';
    return 0;
}

}  // namespace zvdice::bot
