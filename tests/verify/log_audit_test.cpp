// Auditing a session from a chat log: every format's lines (written as the
// real programs write them), the pairing of commands and replies, and what is
// flagged.
#include "verify/log_audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hostkit/text_codec.h"
#include "module/plugin/dispatch.h"
#include "verify/audit_report.h"

namespace zvdice::verify {
namespace {

constexpr std::int64_t kStart = 1797292740;  // 2026-12-14 23:59:00 UTC
constexpr std::int64_t kDay = 86400;
const std::string kChannel = "#ZVtable";

std::string twoDigits(std::int64_t value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}
std::string clock(std::int64_t second, bool withSeconds = true) {
    const std::int64_t ofDay = second % kDay;
    return twoDigits(ofDay / 3600) + ":" + twoDigits(ofDay / 60 % 60) +
           (withSeconds ? ":" + twoDigits(ofDay % 60) : "");
}
// 2026-12-14 is day 20801; December has 31 days.
std::string isoDate(std::int64_t second) {
    const std::int64_t day = second / kDay - 20801 + 14;
    return day <= 31 ? "2026-12-" + twoDigits(day) : "2027-01-" + twoDigits(day - 31);
}
std::string monthDay(std::int64_t second) {
    const std::int64_t day = second / kDay - 20801 + 14;
    return day <= 31 ? "Dec " + twoDigits(day) : "Jan " + twoDigits(day - 31);
}

// One format's way of writing the lines a session needs, as the real
// programs do with their default settings (UTC clock).
struct Writer {
    LogFormat format;
    std::string fileName;
    std::function<std::string(std::int64_t)> header;
    std::function<std::string(std::int64_t, const std::string&, const std::string&)> message;
    std::function<std::string(std::int64_t, const std::string&, const std::string&)> notice;
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {LogFormat::weechat, "irc.zv.#zvtable.weechatlog",
         [](std::int64_t t) {
             return isoDate(t) + " " + clock(t) + "\t-->\twuser (~w@127.0.0.1) has joined " +
                    kChannel + "\n";
         },
         [](std::int64_t t, const std::string& nick, const std::string& text) {
             return isoDate(t) + " " + clock(t) + "\t@" + nick + "\t" + text + "\n";
         },
         [](std::int64_t t, const std::string& bot, const std::string& text) {
             return isoDate(t) + " " + clock(t) + "\t--\tNotice(" + bot + "): " + text + "\n";
         }},
        {LogFormat::hexchat, "#zvtable.log",
         [](std::int64_t t) {
             return "**** BEGIN LOGGING AT Mon " + monthDay(t) + " " + clock(t) + " 2026\n\n" +
                    monthDay(t) + " " + clock(t) + " *\tNow talking on " + kChannel + "\n";
         },
         [](std::int64_t t, const std::string& nick, const std::string& text) {
             return monthDay(t) + " " + clock(t) + " <" + nick + ">\t" + text + "\n";
         },
         [](std::int64_t t, const std::string& bot, const std::string& text) {
             return monthDay(t) + " " + clock(t) + " -" + bot + "/" + kChannel + "-\t" + text +
                    "\n";
         }},
        {LogFormat::irssi, "channel.log",
         [](std::int64_t t) {
             return "--- Log opened Mon " + monthDay(t) + " " + clock(t) + " 2026\n" +
                    clock(t, false) + " -!- iuser [~i@127.0.0.1] has joined " + kChannel + "\n";
         },
         [](std::int64_t t, const std::string& nick, const std::string& text) {
             return clock(t, false) + " <@" + nick + "> " + text + "\n";
         },
         [](std::int64_t t, const std::string& bot, const std::string& text) {
             return clock(t, false) + " -" + bot + ":" + kChannel + "- " + text + "\n";
         }},
        {LogFormat::znc, "log/#zvtable/2026-12-14.log",
         [](std::int64_t t) { return "[" + clock(t) + "] *** Joins: zuser (~z@127.0.0.1)\n"; },
         [](std::int64_t t, const std::string& nick, const std::string& text) {
             return "[" + clock(t) + "] <" + nick + "> " + text + "\n";
         },
         [](std::int64_t t, const std::string& bot, const std::string& text) {
             return "[" + clock(t) + "] -" + bot + "- " + text + "\n";
         }},
    };
    return all;
}

struct Session {
    std::string text;
    std::vector<std::string> lines;  // each line's text, to edit one
};

// The module's reply in that second as a client shows it: one entry per IRC
// line, each "nick -> ..." and long lines cut after a die into pieces.
std::vector<std::string> shownReply(const std::string& nick, const std::string& message,
                                    std::int64_t second) {
    const auto reply = composeReply(nick, kChannel, hostkit::utf8ToCp932(message),
                                    static_cast<std::uint32_t>(second));
    std::vector<std::string> pieces;
    std::string_view rest = reply.value();
    const std::string prefix = "NOTICE " + kChannel + " :";
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string line = hostkit::cp932ToUtf8(rest.substr(prefix.size(), end - prefix.size()));
        while (line.size() > 400) {
            const auto cut = line.find(']', 300) + 1;
            pieces.push_back(line.substr(0, cut));
            line = line.substr(cut);
        }
        pieces.push_back(line);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    }
    return pieces;
}

struct Turn {
    std::int64_t at;
    std::string nick;
    std::string message;
    bool answered;
};

// Rolls of every kind around midnight, chatter, a command the module never
// answers, and a reply of several lines and one cut into pieces.
const std::vector<Turn> kTurns = {
    {kStart, "alice", "hello", false},
    {kStart + 1, "alice", "#ZVmake1", true},
    {kStart + 4, "bob", "#ZVmake2", true},
    {kStart + 9, "alice", "#ZVdamage 12 3", true},
    {kStart + 13, "bob", "#ZVdamage x 3", false},
    {kStart + 17, "alice", "#ZVdamage 250 3 300", true},
    {kStart + 21, "bob", "#ZVdice 6 4 0 2", true},
};

Session playSession(const Writer& writer) {
    Session session;
    session.text = writer.header(kStart - 10);
    for (const Turn& turn : kTurns) {
        session.text += writer.message(turn.at, turn.nick, turn.message);
        if (!turn.answered) continue;
        for (const auto& piece : shownReply(turn.nick, turn.message, turn.at)) {
            session.text += writer.notice(turn.at, "zvbot", piece);
        }
    }
    return session;
}

// zvdice-bot's own log of the same session.
std::string botLog(std::int64_t shiftOfFourth = 0) {
    std::string text;
    int answered = 0;
    for (const Turn& turn : kTurns) {
        if (!turn.answered) continue;
        const std::int64_t at = turn.at + (++answered == 4 ? shiftOfFourth : 0);
        const std::string stamp = isoDate(turn.at) + "T" + clock(turn.at) + "Z";
        text += stamp + " info: answered: zvdice-bot replay --at " + std::to_string(at) +
                " --nick '" + turn.nick + "' --target '" + kChannel + "' '" + turn.message +
                "'  # " + stamp + "\n";
    }
    return text;
}

AuditSettings utcSettings() {
    AuditSettings settings;
    settings.toModuleText = [](std::string_view text) { return hostkit::utf8ToCp932(text); };
    settings.wallClockToUtc = [](std::int64_t wallClock) { return wallClock; };
    settings.threads = 2;
    return settings;
}

std::vector<Verdict> verdictsOf(const LogAudit& audit) {
    std::vector<Verdict> verdicts;
    for (const auto& roll : audit.rolls) verdicts.push_back(roll.verdict);
    return verdicts;
}

const std::vector<Verdict> kGenuineSession = {Verdict::genuine, Verdict::genuine,
                                              Verdict::genuine, Verdict::notAnswered,
                                              Verdict::genuine, Verdict::genuine};

TEST(LogAudit, FindsEveryGenuineRollAndFlagsTheOneEditedInEachFormat) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(std::string(formatName(writer.format)));
        const Session session = playSession(writer);
        EXPECT_EQ(detectLogFormat(session.text), writer.format);
        const auto audit =
            auditChatLog(readChatLog(session.text, writer.format, writer.fileName), utcSettings());
        EXPECT_EQ(verdictsOf(audit), kGenuineSession) << auditTable(audit);
        EXPECT_TRUE(auditPassed(audit));
        ASSERT_EQ(audit.rolls.size(), 6u);
        EXPECT_EQ(audit.rolls[1].reply.size(), 3u);  // #ZVmake2's three lines
        EXPECT_EQ(audit.rolls[4].reply.size(), 1u);  // the pieces joined
        EXPECT_EQ(audit.rolls[2].second, kStart + 9);

        // One die of the twelve made another: that roll alone is flagged.
        std::string edited = session.text;
        const auto reply = edited.find("alice -> [", edited.find("#ZVdamage 12 3"));
        const auto die = edited.find_first_of("123456", reply + 10);
        edited[die] = edited[die] == '6' ? '5' : static_cast<char>(edited[die] + 1);
        const auto flagged =
            auditChatLog(readChatLog(edited, writer.format, writer.fileName), utcSettings());
        auto expected = kGenuineSession;
        expected[2] = Verdict::noSecond;
        EXPECT_EQ(verdictsOf(flagged), expected) << auditTable(flagged);
        EXPECT_FALSE(auditPassed(flagged));
    }
}

TEST(LogAudit, ReadsTheBotsOwnLogAndFlagsASecondMovedOutOfItsWindow) {
    const auto read = [](const std::string& text) {
        return auditChatLog(readChatLog(text, LogFormat::bot, "bot.log"), utcSettings());
    };
    EXPECT_EQ(detectLogFormat(botLog()), LogFormat::bot);
    const auto audit = read(botLog());
    EXPECT_EQ(verdictsOf(audit), std::vector<Verdict>(5, Verdict::genuine)) << auditTable(audit);
    EXPECT_EQ(audit.rolls[3].second, kStart + 17);
    const auto moved = read(botLog(3600));
    EXPECT_EQ(moved.rolls[3].verdict, Verdict::noSecond) << auditTable(moved);
}

// WeeChat lines of a session whose replies come as the bot's queue sends
// them: one line per player in turn, so one player's pieces stand between
// another's; a command left without a reply; a reply the log cuts off; a
// reply to a message the module never answers.
TEST(LogAudit, PairsRepliesAsTheBotSendsThem) {
    const Writer& weechat = writers().front();
    const auto alice = shownReply("alice", "#ZVdamage 250 3 300", kStart);
    const auto bob = shownReply("bob", "#ZVdamage 200 3 300", kStart + 1);
    const auto carol = shownReply("carol", "#ZVmake1", kStart + 700);
    const auto dave = shownReply("dave", "#ZVmake2", kStart + 702);
    ASSERT_GE(std::min(alice.size(), bob.size()), 2u);
    std::string log = weechat.header(kStart - 5) +
                      weechat.message(kStart, "alice", "#ZVdamage 250 3 300") +
                      weechat.message(kStart + 1, "bob", "#ZVdamage 200 3 300") +
                      weechat.message(kStart + 2, "carol", "#ZVmake1");
    // The two long replies' pieces in turn.
    for (std::size_t piece = 0; piece < std::max(alice.size(), bob.size()); ++piece) {
        if (piece < alice.size()) log += weechat.notice(kStart + 2, "zvbot", alice[piece]);
        if (piece < bob.size()) log += weechat.notice(kStart + 2, "zvbot", bob[piece]);
    }
    log += weechat.message(kStart + 4, "bob", "#ZVdamage x 3") +
           weechat.notice(kStart + 4, "zvbot", "bob -> [1] = 0ダメージ") +
           weechat.message(kStart + 700, "carol", "#ZVmake1") +
           weechat.notice(kStart + 700, "zvbot", carol[0]) +
           weechat.message(kStart + 702, "dave", "#ZVmake2") +
           weechat.notice(kStart + 702, "zvbot", dave[0]) +
           weechat.notice(kStart + 702, "zvbot", dave[1]);
    const auto audit =
        auditChatLog(readChatLog(log, LogFormat::weechat, weechat.fileName), utcSettings());
    EXPECT_EQ(verdictsOf(audit),
              (std::vector<Verdict>{Verdict::genuine, Verdict::genuine, Verdict::replyMissing,
                                    Verdict::noSecond, Verdict::genuine, Verdict::replyCut}))
        << auditTable(audit);
    EXPECT_EQ(audit.rolls[0].second, kStart);
    EXPECT_EQ(audit.rolls[1].second, kStart + 1);
    EXPECT_EQ(audit.rolls[4].second, kStart + 700);
}

// Times as each client writes them: irssi's minutes in a zone nine hours
// ahead of UTC across its "Day changed" line, HexChat's stamps without a
// year across New Year, ZNC's date taken from the file's name.
TEST(LogAudit, TakesEachClientsTimesToUtc) {
    constexpr std::int64_t kAhead = 9 * 3600;
    const Writer& hexchat = writers()[1];
    const Writer& irssi = writers()[2];
    const Writer& znc = writers()[3];
    const std::int64_t newYear = 20819 * kDay;  // 2027-01-01 00:00:00 UTC
    struct Case {
        const Writer& writer;
        std::string fileName;
        std::int64_t headerAt;
        std::string between;  // a line between the two rolls
        std::int64_t ahead;   // wall clock minus UTC
    } cases[] = {
        {irssi, "channel.log", kStart + kAhead, "--- Day changed Wed Dec 16 2026\n", kAhead},
        {hexchat, "#zvtable.log", newYear - 40, "", 0},
        {znc, "log/#zvtable/2026-12-15.log", 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(formatName(c.writer.format)));
        // Two rolls a day apart (irssi, ZNC) or across New Year (HexChat).
        const std::int64_t first =
            c.writer.format == LogFormat::hexchat ? newYear - 30 : kStart + 90;
        const std::int64_t second = c.writer.format == LogFormat::hexchat ? newYear + 5
                                    : c.writer.format == LogFormat::znc   ? kStart + 120
                                                                          : kStart + kDay;
        std::string log = c.headerAt > 0 ? c.writer.header(c.headerAt) : "";
        for (const std::int64_t at : {first, second}) {
            log += c.writer.message(at + c.ahead, "alice", "#ZVdamage 12 3");
            log += c.writer.notice(at + c.ahead, "zvbot",
                                   shownReply("alice", "#ZVdamage 12 3", at)[0]);
            if (at == first) log += c.between;
        }
        auto settings = utcSettings();
        settings.wallClockToUtc = [&c](std::int64_t wallClock) { return wallClock - c.ahead; };
        const auto audit = auditChatLog(readChatLog(log, c.writer.format, c.fileName), settings);
        ASSERT_EQ(audit.rolls.size(), 2u);
        EXPECT_EQ(audit.rolls[0].second, first) << auditTable(audit);
        EXPECT_EQ(audit.rolls[1].second, second) << auditTable(audit);
    }
    // A ZNC log whose name is not its day has no dates at all.
    const std::string undated = znc.message(kStart, "alice", "#ZVmake1");
    EXPECT_NE(readChatLog(undated, LogFormat::znc, "session.log").problem, "");
    EXPECT_NE(readChatLog("nothing like a log\n", LogFormat::weechat, "x.log").problem, "");
    EXPECT_EQ(detectLogFormat("nothing like a log\n"), std::nullopt);
}

}  // namespace
}  // namespace zvdice::verify
