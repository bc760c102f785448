// zvdice-bot verify --log: the audit of a whole session from chat logs, with
// the clock of the log's zone, the text conversion and the progress bar
// around the audit core.
#include "bot/verify_log_command.h"

#include <unistd.h>

#include <boost/program_options.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bot/options/option_values.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"
#include "verify/audit_report.h"
#include "verify/chat_log.h"
#include "verify/log_audit.h"

namespace zvdice::bot {
namespace {

namespace po = boost::program_options;

constexpr int kExitAllGenuine = 0;
constexpr int kExitNotGenuine = 1;
constexpr std::uint64_t kDefaultWindow = 600;
// A day each way: a log's clock and the bot's never drift further apart
// without the log being useless for this.
constexpr std::uint64_t kLargestWindow = 86400;
constexpr int kBarWidth = 30;
constexpr auto kBarInterval = std::chrono::milliseconds(100);

// Wall-clock seconds of the log's zone to seconds since 1970 UTC: "UTC", a
// fixed offset such as "+09:00", or a zone of the system's database such as
// "Asia/Tokyo"; nothing given is this machine's own zone.
class ZoneClock {
public:
    explicit ZoneClock(const std::string& zone) {
        if (zone == "UTC" || zone == "Z") {
            offset_ = 0;
            return;
        }
        if (auto fixed = fixedOffset(zone)) {
            offset_ = *fixed;
            return;
        }
        if (!zone.empty()) {
            if (!knownZone(zone)) {
                throw po::error("--time-zone: no zone named '" + zone +
                                "' (a name such as Asia/Tokyo, UTC, or an offset such as +09:00)");
            }
            ::setenv("TZ", zone.c_str(), 1);
        }
        ::tzset();
    }

    std::int64_t toUtc(std::int64_t wallClock) const {
        if (offset_) return wallClock - *offset_;
        // The fields of the wall clock, read back in the zone: mktime finds
        // whether summer time was in force.
        const std::time_t asUtc = static_cast<std::time_t>(wallClock);
        std::tm fields{};
        gmtime_r(&asUtc, &fields);
        fields.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&fields));
    }

private:
    static std::optional<std::int64_t> fixedOffset(std::string_view zone) {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
            return std::nullopt;
        }
        const auto hours = hostkit::parseNumber<int>(zone.substr(1, 2));
        const auto minutes = hostkit::parseNumber<int>(zone.substr(4, 2));
        if (!hours || !minutes || *hours > 14 || *minutes > 59) return std::nullopt;
        const std::int64_t seconds = *hours * 3600 + *minutes * 60;
        return zone[0] == '-' ? -seconds : seconds;
    }

    // The C library takes any unknown name for UTC without a word: the name
    // must be a file of the zone database.
    static bool knownZone(const std::string& zone) {
        if (zone.front() == '/' || zone.find("..") != std::string::npos) return false;
        const char* folder = std::getenv("TZDIR");
        const std::filesystem::path database = folder != nullptr ? folder : "/usr/share/zoneinfo";
        std::error_code error;
        return std::filesystem::is_regular_file(database / zone, error);
    }

    std::optional<std::int64_t> offset_;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw po::error("--log: cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// "checking rolls [#########.....]  62 % (310 of 500)" on the terminal.
class ProgressBar {
public:
    void update(std::size_t done, std::size_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - shownAt_ < kBarInterval) return;
        shownAt_ = now;
        const auto filled = static_cast<int>(total == 0 ? kBarWidth : done * kBarWidth / total);
        std::cerr << "\rchecking rolls [" << std::string(static_cast<std::size_t>(filled), '#')
                  << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] "
                  << (total == 0 ? 100 : done * 100 / total) << " % (" << done << " of " << total
                  << ")" << std::flush;
        shown_ = true;
    }
    void clear() const {
        if (shown_) std::cerr << "\r\033[K" << std::flush;
    }

private:
    std::chrono::steady_clock::time_point shownAt_{};
    bool shown_ = false;
};

po::options_description verifyLogOptions() {
    po::options_description options(
        "Usage: zvdice-bot verify --log FILE [--format FORMAT] [--time-zone ZONE]\n"
        "                         [--window SECONDS] [--json]\n"
        "Audits a session from a chat log: pairs every dice command with the reply\n"
        "that follows it and checks each pair around the line's time. Exit status 0\n"
        "when every checkable roll is genuine, 1 otherwise.\n"
        "Options");
    // clang-format off
    options.add_options()
        ("help,h", "show this help")
        ("log", po::value<std::vector<std::string>>()->required(),
         "a log file (WeeChat's logger, HexChat, irssi's /log, ZNC's log module, or zvdice-bot's "
         "own log); may be given more than once")
        ("format", po::value<std::string>()->default_value("auto"),
         "auto, weechat, hexchat, irssi, znc or bot")
        ("time-zone", po::value<std::string>()->default_value(""),
         "the zone the client wrote its times in: Asia/Tokyo, UTC, +09:00 (default: this "
         "machine's)")
        ("window", wholeNumber(kDefaultWindow),
         "seconds searched on each side of a line's time, beyond its precision")
        ("json", "write the audit as JSON")
        ("engine", po::value<std::string>()->default_value("auto"),
         "how seconds are searched: auto, scalar, avx2, avx512 (for measuring)");
    // clang-format on
    return options;
}

// Nothing for "auto": each file's own format is then detected.
std::optional<verify::LogFormat> readFormat(const po::variables_map& values,
                                            const OptionRefusal& refuse) {
    const std::string name = values["format"].as<std::string>();
    if (name == "auto") return std::nullopt;
    const auto format = verify::formatNamed(name);
    if (!format) refuse("format", "takes auto, weechat, hexchat, irssi, znc or bot");
    return format;
}

// The log at `path`, in `format` or the one it shows, read and audited.
verify::LogAudit auditFile(const std::string& path, std::optional<verify::LogFormat> format,
                           const verify::AuditSettings& settings) {
    const std::string text = readFile(path);
    const auto fileFormat = format ? format : verify::detectLogFormat(text);
    if (!fileFormat) {
        throw po::error("--log: " + path +
                        " is no log this command reads; name its --format if it is one");
    }
    const verify::ChatLog log = verify::readChatLog(text, *fileFormat, path);
    if (!log.problem.empty()) throw po::error("--log: " + path + ": " + log.problem);
    return verify::auditChatLog(log, settings);
}

// One log is one object; several are an array of them.
void printJson(const std::vector<std::string>& documents, std::ostream& out) {
    if (documents.size() == 1) {
        out << documents.front();
        return;
    }
    out << "[\n";
    for (std::size_t i = 0; i < documents.size(); ++i) {
        out << (i == 0 ? "" : ",\n") << documents[i];
    }
    out << "]\n";
}

}  // namespace

bool namesLogFile(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--log" || argument.substr(0, 6) == "--log=") return true;
    }
    return false;
}

int runVerifyLogCommand(int argc, char** argv) {
    const po::options_description options = verifyLogOptions();
    const po::parsed_options commandLine = po::parse_command_line(argc, argv, options);
    po::variables_map values;
    po::store(commandLine, values);
    if (values.count("help")) {
        std::cout << options;
        return 0;
    }
    po::notify(values);
    const IniOrigins noFile;
    const OptionRefusal refuse(commandLine, noFile);
    const auto format = readFormat(values, refuse);
    const auto window = wholeSecondsIn(values, "window", 0, kLargestWindow, refuse).count();
    const ZoneClock zone(values["time-zone"].as<std::string>());

    verify::AuditSettings settings;
    settings.windowSeconds = window;
    settings.engine = chooseEngine(values["engine"].as<std::string>());
    hostkit::TextConverter toCp932("UTF-8", "CP932", std::string(hostkit::kCp932Replacement));
    settings.toModuleText = [&toCp932](std::string_view text) {
        return toCp932.convert(text).text;
    };
    settings.wallClockToUtc = [&zone](std::int64_t wallClock) { return zone.toUtc(wallClock); };
    ProgressBar bar;
    if (isatty(STDERR_FILENO) == 1) {
        settings.progress = [&bar](std::size_t done, std::size_t total) {
            bar.update(done, total);
        };
    }

    const bool json = values.count("json") > 0;
    bool passed = true;
    std::vector<std::string> documents;
    for (const auto& path : values["log"].as<std::vector<std::string>>()) {
        const auto audit = auditFile(path, format, settings);
        bar.clear();
        passed = passed && verify::auditPassed(audit);
        if (json) {
            documents.push_back(verify::auditJson(audit, path, window));
            continue;
        }
        std::cout << (documents.empty() ? "" : "\n") << path << ": "
                  << verify::formatName(audit.format) << " log, " << window
                  << " s searched on each side of a line's time\n\n"
                  << verify::auditTable(audit);
        documents.push_back(path);
    }
    if (json) printJson(documents, std::cout);
    return passed ? kExitAllGenuine : kExitNotGenuine;
}

verify::Engine chooseEngine(const std::string& name) {
    if (name == "auto") return verify::fastestEngine();
    const auto engine = verify::engineNamed(name);
    const auto available = verify::availableEngines();
    if (!engine || std::find(available.begin(), available.end(), *engine) == available.end()) {
        std::string names = "auto";
        for (const auto known : available) names += ", " + std::string(verify::engineName(known));
        throw po::error("--engine: this machine runs " + names);
    }
    return *engine;
}

}  // namespace zvdice::bot
