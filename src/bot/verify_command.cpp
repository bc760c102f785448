// zvdice-bot verify: options, text conversion and the report around the search core.
#include "bot/verify_command.h"

#include <unistd.h>

#include <boost/program_options.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "bot/api_reply.h"
#include "bot/options/option_values.h"
#include "bot/verify_log_command.h"
#include "hostkit/replay.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"
#include "verify/chance.h"
#include "verify/search.h"

namespace zvdice::bot {
namespace {

namespace po = boost::program_options;

constexpr int kExitMatched = 0;
constexpr int kExitNoMatch = 1;
constexpr std::uint64_t kDefaultWindow = 600;
// More than three centuries each way: far beyond any log, yet no overflow.
constexpr std::uint64_t kLargestWindow = 10'000'000'000;
// Keeps the window's ends inside 64 bits.
constexpr std::int64_t kLargestAround = std::int64_t{1} << 62;
constexpr auto kQuietPeriod = std::chrono::seconds(1);

std::string formatClock(std::int64_t second, bool utc) {
    const std::time_t clock = static_cast<std::time_t>(second);
    std::tm fields{};
    const bool converted = utc ? gmtime_r(&clock, &fields) : localtime_r(&clock, &fields);
    if (!converted) return "(out of range)";
    std::ostringstream text;
    text << std::put_time(&fields, utc ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%d %H:%M:%S %Z");
    return text.str();
}

std::string groupThousands(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// "7,776" for a count a player can picture, "6.5 × 10^77" beyond a million.
std::string formatOneIn(double log10OneIn) {
    if (log10OneIn < 6)
        return groupThousands(static_cast<std::uint64_t>(std::llround(std::pow(10.0, log10OneIn))));
    const double exponent = std::floor(log10OneIn);
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << std::pow(10.0, log10OneIn - exponent) << " × 10^"
         << static_cast<long long>(exponent);
    return text.str();
}

std::string formatPercent(double probability) {
    std::ostringstream text;
    if (probability > 0 && probability < 1e-4) {
        text << "less than 0.01 %";
    } else {
        text << std::fixed << std::setprecision(probability < 0.1 ? 2 : 1) << probability * 100
             << " %";
    }
    return text.str();
}

// What a match is worth: a short roll comes up by chance in many seconds.
void reportChance(const verify::Chance& chance, std::uint64_t windowSeconds, bool matched,
                  std::ostream& out) {
    if (std::isinf(chance.log10Probability)) {
        out << "No honest ZVdice gives this reply in any second: it shows what no die or table "
               "can.\n";
        return;
    }
    out << "A reply like this comes up by chance " << (chance.upperBound ? "less than " : "")
        << "once in " << (chance.exact ? "" : "about ") << formatOneIn(-chance.log10Probability)
        << " seconds ("
        << (chance.exact ? "worked out from the dice"
                         : "counted over " + groupThousands(chance.secondsTried) + " other seconds")
        << ").\n";
    if (!matched) return;
    const double seconds = static_cast<double>(windowSeconds);
    const double expected = seconds * std::pow(10.0, chance.log10Probability);
    if (expected >= 0.5) {
        out << "About " << groupThousands(static_cast<std::uint64_t>(std::llround(expected)))
            << " seconds of a window this size give it by chance, so a match proves little: "
               "ask for the second from the bot's log and search a narrow window.\n";
        return;
    }
    const double byChance = verify::chanceInWindow(chance, seconds);
    out << "Some second of a window this size gives it by chance with a probability of "
        << (chance.upperBound ? "at most " : "") << formatPercent(byChance) << ", so "
        << (byChance < 0.001  ? "a match is no coincidence: ZVdice said this in that second.\n"
            : byChance < 0.05 ? "a match is strong evidence, though not proof.\n"
                              : "a match proves little: search a narrower window.\n");
}

struct ProgressLine {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool shown = false;

    void update(std::uint64_t done, std::uint64_t total) {
        if (std::chrono::steady_clock::now() - start < kQuietPeriod) return;
        std::cerr << "\rsearching: " << done * 100 / total << " % of " << groupThousands(total)
                  << " seconds" << std::flush;
        shown = true;
    }
    void clear() const {
        if (shown) std::cerr << "\r\033[K" << std::flush;
    }
};

po::options_description verifyOptions() {
    po::options_description options(
        "Usage: zvdice-bot verify --nick N --target T --message M --reply R\n"
        "                         [--around TIME] [--window SECONDS]\n"
        "Finds every clock second in which ZVdice answers MESSAGE from N in T with\n"
        "exactly REPLY (as a client shows it: the whole NOTICE line, the text after\n"
        "'N -> ', or the lines of #ZVmake2 in any order, one per line).\n"
        "Options");
    // clang-format off
    options.add_options()
        ("help,h", "show this help")
        ("nick", po::value<std::string>()->required(), "sender name the reply was addressed to")
        ("target", po::value<std::string>()->required(), "channel (or user) the reply went to")
        ("message", po::value<std::string>()->required(), "the chat message that was answered")
        ("reply", po::value<std::string>()->required(), "what the bot said")
        ("around", po::value<std::string>(),
         "centre of the window: seconds since the epoch or an ISO 8601 UTC time (default: now)")
        ("window", wholeNumber(kDefaultWindow), "seconds searched on each side of --around")
        ("api-reply", po::value<std::string>(),
         "instead of --nick, --target, --message and --reply: a saved answer of zvdice-bot api "
         "(what curl -i prints, or the JSON body; - reads standard input), checked in the "
         "second it names")
        ("api-second", po::value<std::string>(),
         "with --api-reply holding the body only: its ZVdice-Second header")
        ("api-command", po::value<std::string>(),
         "with --api-reply holding the body only: its ZVdice-Command header")
        ("engine", po::value<std::string>()->default_value("auto"),
         "how seconds are searched: auto, scalar, avx2, avx512 (for measuring)");
    // clang-format on
    return options;
}

// The clock second the window is centred on: --around, else now.
std::int64_t readAround(const po::variables_map& values, const OptionRefusal& refuse) {
    if (!values.count("around")) return std::time(nullptr);
    const auto around = hostkit::parseClockTime(values["around"].as<std::string>());
    if (!around) refuse("around", "takes seconds since the epoch or an ISO 8601 UTC time");
    if (*around < -kLargestAround || *around > kLargestAround) {
        refuse("around", "is too far from today");
    }
    return *around;
}

verify::ReplyMatcher readClaim(const po::variables_map& values) {
    verify::Claim claim;
    claim.senderName = hostkit::utf8ToCp932(values["nick"].as<std::string>());
    claim.replyTarget = hostkit::utf8ToCp932(values["target"].as<std::string>());
    claim.messageText = hostkit::utf8ToCp932(values["message"].as<std::string>());
    claim.pastedReply = hostkit::utf8ToCp932(values["reply"].as<std::string>());
    return verify::ReplyMatcher(std::move(claim));
}

// The search, with its progress on standard error when that is a terminal.
verify::SearchResult searchShowingProgress(const verify::ReplyMatcher& matcher, std::int64_t first,
                                           std::int64_t last, verify::Engine engine) {
    ProgressLine progress;
    const bool onTerminal = isatty(STDERR_FILENO) == 1;
    auto found = verify::searchWindow(
        matcher, first, last, 0,
        onTerminal ? verify::SearchProgress([&progress](std::uint64_t done, std::uint64_t total) {
            progress.update(done, total);
        })
                   : verify::SearchProgress{},
        engine);
    progress.clear();
    return found;
}

void reportMatches(const verify::SearchResult& found, std::int64_t first, std::int64_t last,
                   std::ostream& out) {
    const std::uint64_t windowSeconds = static_cast<std::uint64_t>(last - first) + 1;
    out << "Searched " << groupThousands(windowSeconds)
        << (windowSeconds == 1 ? " second, " : " seconds, ") << formatClock(first, true) << " to "
        << formatClock(last, true) << ".\n";
    if (found.matchCount == 0) {
        out << "No second in this window gives this reply.\n";
        return;
    }
    out << groupThousands(found.matchCount)
        << (found.matchCount == 1 ? " second gives" : " seconds give") << " this reply:\n";
    for (const std::int64_t second : found.seconds) {
        out << "  " << second << "  " << formatClock(second, true) << "  ("
            << formatClock(second, false) << ")\n";
    }
    if (found.matchCount > found.seconds.size()) {
        out << "  … and " << groupThousands(found.matchCount - found.seconds.size()) << " more\n";
    }
}

}  // namespace

int runVerifyCommand(int argc, char** argv) {
    if (namesLogFile(argc, argv)) return runVerifyLogCommand(argc, argv);
    const po::options_description options = verifyOptions();
    const po::parsed_options commandLine = po::parse_command_line(argc, argv, options);
    po::variables_map values;
    po::store(commandLine, values);
    if (values.count("help")) {
        std::cout << options << "\nzvdice-bot verify --log FILE --help audits a whole session.\n";
        return 0;
    }
    if (values.count("api-reply")) {
        const auto optional = [&values](const char* name) {
            return values.count(name) ? std::optional(values[name].as<std::string>())
                                      : std::nullopt;
        };
        po::store(
            verifyOptionsForApiReply(values["api-reply"].as<std::string>(), optional("api-second"),
                                     optional("api-command"), options),
            values);
    }
    po::notify(values);
    const IniOrigins noFile;
    const OptionRefusal refuse(commandLine, noFile);
    const verify::Engine engine = chooseEngine(values["engine"].as<std::string>());
    const std::int64_t around = readAround(values, refuse);
    const auto window = wholeSecondsIn(values, "window", 0, kLargestWindow, refuse).count();
    const verify::ReplyMatcher matcher = readClaim(values);

    const std::int64_t first = around - window;
    const std::int64_t last = around + window;
    const auto found = searchShowingProgress(matcher, first, last, engine);
    reportMatches(found, first, last, std::cout);
    // The estimate's precision, and so its cost, follows the window.
    const std::uint64_t windowSeconds = static_cast<std::uint64_t>(last - first) + 1;
    reportChance(verify::replyChance(matcher, verify::estimateSecondsFor(windowSeconds)),
                 windowSeconds, found.matchCount > 0, std::cout);
    return found.matchCount == 0 ? kExitNoMatch : kExitMatched;
}

}  // namespace zvdice::bot
