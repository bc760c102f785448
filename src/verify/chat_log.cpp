// Reading the clients' chat logs. Each format was learnt from the logs the
// real programs write (Debian 12's WeeChat 3.8, HexChat 2.16, irssi 1.4, ZNC
// 1.8 and zvdice-bot itself), with their default time formats:
//   WeeChat  2024-05-01 20:15:02<TAB>@alice<TAB>#ZVmake1
//            2024-05-01 20:15:02<TAB>--<TAB>Notice(zvbot): alice -> [3][5]...
//   HexChat  **** BEGIN LOGGING AT Wed May 01 20:14:50 2024
//            May 01 20:15:02 <alice><TAB>#ZVmake1
//            May 01 20:15:02 -zvbot/#table-<TAB>alice -> [3][5]...
//   irssi    --- Log opened Wed May 01 20:14:50 2024   (and --- Day changed ...)
//            20:15 <@alice> #ZVmake1
//            20:15 -zvbot:#table- alice -> [3][5]...
//   ZNC      [20:15:02] <alice> #ZVmake1                (the date is the file's name)
//            [20:15:02] -zvbot- alice -> [3][5]...
//   the bot  2024-05-01T20:15:02Z info: answered: zvdice-bot replay --at 1714594502
//              --nick 'alice' --target '#table' '#ZVmake1'  # 2024-05-01T20:15:02Z
#include "verify/chat_log.h"

#include <array>
#include <charconv>
#include <chrono>

namespace zvdice::verify {
namespace {

constexpr std::array<std::string_view, 5> kFormatNames = {"weechat", "hexchat", "irssi", "znc",
                                                          "bot"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Channel modes that clients show before a nick ("@alice").
constexpr std::string_view kModePrefixes = "@%+~&!";
// As hostkit/irc_message.h's: the checker, built for WebAssembly too, links
// the module alone.
constexpr std::string_view kChannelPrefixes = "#&+!";
constexpr std::int64_t kSecondsPerDay = 86400;
// Lines looked at to tell the format.
constexpr std::size_t kDetectLines = 50;
constexpr std::string_view kAnswered = "answered: zvdice-bot replay ";

std::vector<std::string_view> splitLines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Exactly `count` ASCII digits at `at`.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<std::int64_t> dayNumber(int year, int month, int day) {
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<int> monthNamed(std::string_view name) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == name) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

// "YYYY-MM-DD" at `at`: the day number.
std::optional<std::int64_t> isoDateAt(std::string_view text, std::size_t at) {
    const auto year = digitsAt(text, at, 4);
    const auto month = digitsAt(text, at + 5, 2);
    const auto day = digitsAt(text, at + 8, 2);
    if (!year || !month || !day || text[at + 4] != '-' || text[at + 7] != '-') return std::nullopt;
    return dayNumber(*year, *month, *day);
}

struct ClockOfDay {
    std::int64_t seconds = 0;
    std::int64_t precision = 1;
    std::size_t length = 0;  // characters read
};

// "HH:MM:SS", or "HH:MM" when `minutesAllowed` (irssi's default).
std::optional<ClockOfDay> clockAt(std::string_view text, std::size_t at, bool minutesAllowed) {
    const auto hours = digitsAt(text, at, 2);
    const auto minutes = digitsAt(text, at + 3, 2);
    if (!hours || !minutes || text[at + 2] != ':' || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    const std::int64_t start = *hours * 3600 + *minutes * 60;
    if (at + 5 < text.size() && text[at + 5] == ':') {
        const auto seconds = digitsAt(text, at + 6, 2);
        if (!seconds || *seconds > 60) return std::nullopt;
        return ClockOfDay{start + *seconds, 1, 8};
    }
    if (!minutesAllowed) return std::nullopt;
    return ClockOfDay{start, 60, 5};
}

// "Mon DD" (HexChat, and irssi's headers after the weekday): month and day.
std::optional<std::pair<int, int>> monthDayAt(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at + 3] != ' ') return std::nullopt;
    const auto month = monthNamed(text.substr(at, 3));
    const auto day = digitsAt(text, at + 4, 2);
    if (!month || !day) return std::nullopt;
    return std::pair{*month, *day};
}

std::string nickOf(std::string_view shown) {
    while (!shown.empty() &&
           (shown.front() == ' ' || kModePrefixes.find(shown.front()) != std::string_view::npos)) {
        shown.remove_prefix(1);
    }
    return std::string(shown);
}

bool isChannel(std::string_view name) {
    return !name.empty() && kChannelPrefixes.find(name.front()) != std::string_view::npos;
}

// "<@alice> text" (irssi, ZNC), "<alice>\ttext" (HexChat): nick and text.
std::optional<std::pair<std::string, std::string_view>> bracketedSpeaker(std::string_view rest,
                                                                         char separator) {
    if (rest.empty() || rest.front() != '<') return std::nullopt;
    const auto close = rest.find(std::string{'>', separator});
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{nickOf(rest.substr(1, close - 1)), rest.substr(close + 2)};
}

// "-zvbot:#table- text" (irssi), "-zvbot/#table-\ttext" (HexChat), "-zvbot- text"
// (ZNC): sender, target (empty when not shown) and text. irssi's
// "-!- ..." and private notices "-nick(user@host)- " are no replies here.
struct NoticeParts {
    std::string nick;
    std::string target;
    std::string_view text;
};
std::optional<NoticeParts> dashedNotice(std::string_view rest, char targetMark, char separator) {
    if (rest.size() < 3 || rest.front() != '-' || rest.substr(0, 3) == "-!-") return std::nullopt;
    const auto close = rest.find(std::string{'-', separator}, 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view who = rest.substr(1, close - 1);
    NoticeParts parts{"", "", rest.substr(close + 2)};
    if (const auto mark = who.find(targetMark);
        targetMark != '\0' && mark != std::string_view::npos) {
        parts.target = std::string(who.substr(mark + 1));
        who = who.substr(0, mark);
    }
    if (who.empty() || who.find_first_of("(@ ") != std::string_view::npos) return std::nullopt;
    parts.nick = std::string(who);
    return parts;
}

// Reads one format line by line; `channel` is the channel the file is of,
// learnt from what the log shows of it.
class Reader {
public:
    Reader(LogFormat format, std::string_view fileName) : format_(format), fileName_(fileName) {
        log_.format = format;
    }

    ChatLog read(std::string_view text) {
        const auto lines = splitLines(text);
        for (std::size_t i = 0; i < lines.size(); ++i) readLine(lines[i], i + 1);
        if (recognised_ == 0) {
            return unreadable("no line of this file looks like a " +
                              std::string(formatName(format_)) + " log");
        }
        if (dateMissing_) {
            return unreadable(format_ == LogFormat::znc
                                  ? "a ZNC log's lines carry no date: name the file by its day "
                                    "(YYYY-MM-DD.log), as ZNC does"
                                  : "the log's lines carry no date before its first message");
        }
        const std::string channel = channel_.empty() ? channelFromFileName() : channel_;
        for (auto& entry : log_.entries) {
            if (entry.target.empty()) entry.target = channel;
        }
        return std::move(log_);
    }

private:
    ChatLog unreadable(std::string problem) const {
        ChatLog nothing;
        nothing.format = format_;
        nothing.problem = std::move(problem);
        return nothing;
    }

    void readLine(std::string_view line, std::size_t number) {
        switch (format_) {
            case LogFormat::weechat:
                return readWeechat(line, number);
            case LogFormat::hexchat:
                return readHexchat(line, number);
            case LogFormat::irssi:
                return readIrssi(line, number);
            case LogFormat::znc:
                return readZnc(line, number);
            case LogFormat::bot:
                return readBot(line, number);
        }
    }

    void add(std::size_t number, LogTime time, LogEntry::Kind kind, std::string nick,
             std::string target, std::string_view text) {
        LogEntry entry;
        entry.line = number;
        entry.time = time;
        entry.kind = kind;
        entry.nick = std::move(nick);
        entry.target = std::move(target);
        entry.text = std::string(text);
        log_.entries.push_back(std::move(entry));
    }

    // A time on the day the log is at, or a note that the date is missing.
    std::optional<LogTime> onDay(const ClockOfDay& clock) {
        if (!day_) {
            dateMissing_ = true;
            return std::nullopt;
        }
        return LogTime{*day_ * kSecondsPerDay + clock.seconds, clock.precision, false};
    }

    // The channel a line names: a join, a topic, HexChat's "Now talking on".
    void noteChannel(std::string_view text) {
        if (!channel_.empty()) return;
        for (const std::string_view lead : {"has joined ", "Now talking on ", "Channel "}) {
            const auto at = text.find(lead);
            if (at == std::string_view::npos) continue;
            std::string_view name = text.substr(at + lead.size());
            name = name.substr(0, name.find_first_of(" :,"));
            if (isChannel(name)) channel_ = std::string(name);
            return;
        }
    }
    void noteTarget(const std::string& target) {
        if (channel_.empty() && isChannel(target)) channel_ = target;
    }

    // WeeChat names the file "irc.NETWORK.#channel.weechatlog" (lower case),
    // ZNC puts the day's file in a folder named after the channel.
    std::string channelFromFileName() const {
        std::string_view path = fileName_;
        std::string_view base = path.substr(path.find_last_of('/') + 1);
        if (format_ == LogFormat::znc) {
            const std::string_view folder = path.substr(0, path.size() - base.size());
            std::string_view name = folder.substr(0, folder.empty() ? 0 : folder.size() - 1);
            name = name.substr(name.find_last_of('/') + 1);
            return isChannel(name) ? std::string(name) : std::string();
        }
        const auto hash = base.find_first_of(kChannelPrefixes);
        const auto dot = base.rfind('.');
        if (hash == std::string_view::npos || dot == std::string_view::npos || dot < hash) {
            return {};
        }
        return std::string(base.substr(hash, dot - hash));
    }

    void readWeechat(std::string_view line, std::size_t number) {
        const auto firstTab = line.find('\t');
        const auto secondTab = line.find('\t', firstTab + 1);
        if (firstTab == std::string_view::npos || secondTab == std::string_view::npos) return;
        const auto day = isoDateAt(line, 0);
        const auto clock =
            line.size() > 11 && line[10] == ' ' ? clockAt(line, 11, true) : std::nullopt;
        if (!day || !clock || 11 + clock->length != firstTab) return;
        ++recognised_;
        const LogTime time{*day * kSecondsPerDay + clock->seconds, clock->precision, false};
        const std::string_view prefix = line.substr(firstTab + 1, secondTab - firstTab - 1);
        const std::string_view text = line.substr(secondTab + 1);
        if (prefix == "--" && text.substr(0, 7) == "Notice(") {
            // "Notice(zvbot): text", or "Notice(zvbot) -> #table: text".
            const auto close = text.find(')');
            const auto colon = text.find(": ", close);
            if (close == std::string_view::npos || colon == std::string_view::npos) return;
            std::string target;
            const std::string_view between = text.substr(close + 1, colon - close - 1);
            if (between.substr(0, 4) == " -> ") target = std::string(between.substr(4));
            return add(number, time, LogEntry::Kind::notice, std::string(text.substr(7, close - 7)),
                       target, text.substr(colon + 2));
        }
        if (prefix == "-->" || prefix == "--") return noteChannel(text);
        if (prefix.empty() || prefix == "<--" || prefix == "=!=" ||
            prefix.find('*') != std::string_view::npos) {
            return;
        }
        add(number, time, LogEntry::Kind::message, nickOf(prefix), "", text);
    }

    void readHexchat(std::string_view line, std::size_t number) {
        constexpr std::string_view kBegin = "**** BEGIN LOGGING AT ";
        if (line.substr(0, kBegin.size()) == kBegin) {
            // "**** BEGIN LOGGING AT Wed May 01 20:14:50 2024"
            const std::size_t at = kBegin.size() + 4;
            const auto monthDay = monthDayAt(line, at);
            const auto year = digitsAt(line, at + 16, 4);
            if (!monthDay || !year) return;
            ++recognised_;
            year_ = *year;
            month_ = monthDay->first;
            return;
        }
        const auto monthDay = monthDayAt(line, 0);
        const auto clock =
            line.size() > 7 && line[6] == ' ' ? clockAt(line, 7, false) : std::nullopt;
        if (!monthDay || !clock || line.size() < 16 || line[15] != ' ') return;
        ++recognised_;
        if (!year_) {
            dateMissing_ = true;
            return;
        }
        // The stamp has no year: the log's first header gives it, and a
        // month smaller than the last one's is the next year.
        if (monthDay->first < month_) ++*year_;
        month_ = monthDay->first;
        day_ = dayNumber(*year_, monthDay->first, monthDay->second);
        const auto time = onDay(*clock);
        if (!time) return;
        const std::string_view rest = line.substr(16);
        if (const auto speaker = bracketedSpeaker(rest, '\t')) {
            return add(number, *time, LogEntry::Kind::message, speaker->first, "", speaker->second);
        }
        if (const auto notice = dashedNotice(rest, '/', '\t')) {
            noteTarget(notice->target);
            return add(number, *time, LogEntry::Kind::notice, notice->nick, notice->target,
                       notice->text);
        }
        noteChannel(rest);
    }

    void readIrssi(std::string_view line, std::size_t number) {
        constexpr std::string_view kOpened = "--- Log opened ";
        constexpr std::string_view kDayChanged = "--- Day changed ";
        if (line.substr(0, kOpened.size()) == kOpened ||
            line.substr(0, kDayChanged.size()) == kDayChanged) {
            // "--- Log opened Wed May 01 20:14:50 2024", "--- Day changed Thu May 02 2024"
            const bool opened = line[4] == 'L';
            const std::size_t at = (opened ? kOpened.size() : kDayChanged.size()) + 4;
            const auto monthDay = monthDayAt(line, at);
            const auto year = digitsAt(line, at + (opened ? 16 : 7), 4);
            if (!monthDay || !year) return;
            ++recognised_;
            day_ = dayNumber(*year, monthDay->first, monthDay->second);
            return;
        }
        const auto clock = clockAt(line, 0, true);
        if (!clock || line.size() <= clock->length || line[clock->length] != ' ') return;
        ++recognised_;
        const std::string_view rest = line.substr(clock->length + 1);
        const auto speaker = bracketedSpeaker(rest, ' ');
        const auto notice = speaker ? std::nullopt : dashedNotice(rest, ':', ' ');
        if (!speaker && !notice) return noteChannel(rest);
        const auto time = onDay(*clock);
        if (!time) return;
        if (speaker) {
            return add(number, *time, LogEntry::Kind::message, speaker->first, "", speaker->second);
        }
        if (notice->target.empty()) return;  // a private notice: not in the channel
        noteTarget(notice->target);
        add(number, *time, LogEntry::Kind::notice, notice->nick, notice->target, notice->text);
    }

    void readZnc(std::string_view line, std::size_t number) {
        if (line.size() < 11 || line[0] != '[' || line[9] != ']' || line[10] != ' ') return;
        const auto clock = clockAt(line, 1, false);
        if (!clock) return;
        ++recognised_;
        if (!day_) {
            // "2024-05-01.log": ZNC writes one file a day and the date only there.
            const std::string_view path = fileName_;
            const std::string_view base = path.substr(path.find_last_of('/') + 1);
            if (base.size() >= 10) day_ = isoDateAt(base, 0);
        }
        const std::string_view rest = line.substr(11);
        const auto speaker = bracketedSpeaker(rest, ' ');
        const auto notice = speaker ? std::nullopt : dashedNotice(rest, '\0', ' ');
        if (!speaker && !notice) return;
        const auto time = onDay(*clock);
        if (!time) return;
        if (speaker) {
            return add(number, *time, LogEntry::Kind::message, speaker->first, "", speaker->second);
        }
        add(number, *time, LogEntry::Kind::notice, notice->nick, "", notice->text);
    }

    void readBot(std::string_view line, std::size_t number) {
        const auto day = isoDateAt(line, 0);
        const auto clock =
            line.size() > 11 && line[10] == 'T' ? clockAt(line, 11, false) : std::nullopt;
        if (!day || !clock || line.size() < 21 || line[19] != 'Z' || line[20] != ' ') return;
        ++recognised_;
        const auto at = line.find(kAnswered);
        if (at == std::string_view::npos) return;
        const LogTime time{*day * kSecondsPerDay + clock->seconds, 1, true};
        if (auto entry = replayCommand(line.substr(at + kAnswered.size()))) {
            entry->line = number;
            entry->time = time;
            log_.entries.push_back(std::move(*entry));
        }
    }

    // "--at S --nick 'N' --target 'T' 'MESSAGE'", as the bot quotes them
    // for a shell: '...' with '\'' for a quote, or $'...' with escapes.
    static std::optional<std::string> shellWord(std::string_view& text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        std::string word;
        if (text.substr(0, 2) == "$'") {
            text.remove_prefix(2);
            while (!text.empty() && text.front() != '\'') {
                if (text.front() != '\\' || text.size() < 2) {
                    word += text.front();
                    text.remove_prefix(1);
                    continue;
                }
                if (text[1] == 'x' && text.size() >= 4) {
                    unsigned value = 0;
                    const auto hex = text.substr(2, 2);
                    if (std::from_chars(hex.data(), hex.data() + 2, value, 16).ptr !=
                        hex.data() + 2) {
                        return std::nullopt;
                    }
                    word += static_cast<char>(value);
                    text.remove_prefix(4);
                } else {
                    word += text[1];
                    text.remove_prefix(2);
                }
            }
            if (text.empty()) return std::nullopt;
            text.remove_prefix(1);
            return word;
        }
        if (text.empty() || text.front() != '\'') {
            const auto end = text.find(' ');
            word = std::string(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end);
            return word.empty() ? std::nullopt : std::optional(word);
        }
        // '...' pieces, each quote written as '\''.
        while (!text.empty() && text.front() == '\'') {
            const auto close = text.find('\'', 1);
            if (close == std::string_view::npos) return std::nullopt;
            word += text.substr(1, close - 1);
            text.remove_prefix(close + 1);
            if (text.substr(0, 2) != "\\'") break;
            word += '\'';
            text.remove_prefix(2);
        }
        return word;
    }

    static std::optional<LogEntry> replayCommand(std::string_view text) {
        LogEntry entry;
        entry.kind = LogEntry::Kind::answered;
        std::optional<std::string> message;
        while (true) {
            auto word = shellWord(text);
            if (!word) break;
            if (*word == "#") break;  // the stamp after the command
            if (*word == "--at" || *word == "--nick" || *word == "--target") {
                auto value = shellWord(text);
                if (!value) return std::nullopt;
                if (*word == "--nick") entry.nick = *value;
                if (*word == "--target") entry.target = *value;
                if (*word == "--at") {
                    std::int64_t second = 0;
                    const auto [end, error] =
                        std::from_chars(value->data(), value->data() + value->size(), second);
                    if (error != std::errc{} || end != value->data() + value->size()) {
                        return std::nullopt;
                    }
                    entry.drawnAt = second;
                }
                continue;
            }
            if (!message) message = *word;
        }
        if (!message || !entry.drawnAt) return std::nullopt;
        entry.text = *message;
        return entry;
    }

    LogFormat format_;
    std::string fileName_;
    ChatLog log_;
    std::size_t recognised_ = 0;
    bool dateMissing_ = false;
    std::optional<std::int64_t> day_;
    std::optional<int> year_;
    int month_ = 0;
    std::string channel_;
};

bool looksLike(LogFormat format, std::string_view line) {
    switch (format) {
        case LogFormat::weechat:
            return isoDateAt(line, 0) && line.size() > 19 && line[10] == ' ' &&
                   line.find('\t') != std::string_view::npos && clockAt(line, 11, true);
        case LogFormat::hexchat:
            return line.substr(0, 22) == "**** BEGIN LOGGING AT " ||
                   (monthDayAt(line, 0) && line.size() > 16 && clockAt(line, 7, false));
        case LogFormat::irssi:
            return line.substr(0, 15) == "--- Log opened " ||
                   (clockAt(line, 0, true) && line.find_first_of("<-") <= 9);
        case LogFormat::znc:
            return line.size() > 11 && line[0] == '[' && line[9] == ']' && clockAt(line, 1, false);
        case LogFormat::bot:
            return isoDateAt(line, 0) && line.size() > 21 && line[10] == 'T' && line[19] == 'Z';
    }
    return false;
}

}  // namespace

std::string_view formatName(LogFormat format) {
    return kFormatNames[static_cast<std::size_t>(format)];
}

std::optional<LogFormat> formatNamed(std::string_view name) {
    for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
        if (kFormatNames[i] == name) return static_cast<LogFormat>(i);
    }
    return std::nullopt;
}

std::optional<LogFormat> detectLogFormat(std::string_view text) {
    // The format most of the first lines fit.
    std::array<std::size_t, kFormatNames.size()> fits{};
    std::size_t looked = 0;
    for (const std::string_view line : splitLines(text)) {
        if (line.empty()) continue;
        for (std::size_t format = 0; format < fits.size(); ++format) {
            if (looksLike(static_cast<LogFormat>(format), line)) ++fits[format];
        }
        if (++looked == kDetectLines) break;
    }
    std::size_t best = 0;
    for (std::size_t format = 1; format < fits.size(); ++format) {
        if (fits[format] > fits[best]) best = format;
    }
    if (fits[best] == 0) return std::nullopt;
    return static_cast<LogFormat>(best);
}

ChatLog readChatLog(std::string_view text, LogFormat format, std::string_view fileName) {
    return Reader(format, fileName).read(text);
}

}  // namespace zvdice::verify
