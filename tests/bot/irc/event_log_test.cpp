// The log lines the core's events make, the ones operators watch for, word
// for word: the test of their wording (the integration tests learn that the
// bot registered or joined from the server or the metrics).
#include "bot/irc/transport/event_log.h"

#include <gtest/gtest.h>

namespace zvdice::bot::irc {
namespace {

using Level = LogLine::Level;
using std::chrono::seconds;

// Every row pairs one event with the complete list of lines expected from it, in order, so a
// missing or extra line fails just as a changed word does. Some rows show a wording picked by a
// field: a JoinRefused with empty code and text reads as no answer within 60 s, and a Removed
// without a delay says that the bot is not rejoining. The answered row turns second 1000000000
// into 2001-09-09T01:46:40Z.
TEST(EventLog, WordsTheLinesOperatorsWatchFor) {
    const struct {
        Event event;
        // A row needs at least one line here, because the loop below names the row by its first.
        // Reloaded and Connecting expect two, and their order counts.
        std::vector<LogLine> lines;
    } cases[] = {
        {event::Registered{"zvbot"}, {{Level::info, "registered as zvbot"}}},
        {event::Joined{"#卓"}, {{Level::info, "joined #卓"}}},
        {event::Answered{"zvdice-bot replay --at 1000000000 --nick 'a' --target '#t' '#ZVmake1'",
                         1000000000},
         {{Level::info,
           "answered: zvdice-bot replay --at 1000000000 --nick 'a' --target '#t' "
           "'#ZVmake1'  # 2001-09-09T01:46:40Z"}}},
        {event::NickRefused{"zv", true, "", "zv_"},
         {{Level::warning, "nick zv is taken; trying zv_"}}},
        {event::NickChanged{"zv", true}, {{Level::info, "regained nick zv"}}},
        {event::Removed{"#t", false, "op", "behave", seconds(10)},
         {{Level::warning, "kicked from #t by op (behave); rejoining in 10 s"}}},
        {event::Removed{"#t", true, "", "bye", std::nullopt},
         {{Level::warning,
           "parted from #t by the server (bye); not rejoining (--rejoin-delay 0)"}}},
        {event::JoinRefused{"#t", "474", "Cannot join channel (+b)", seconds(60)},
         {{Level::warning, "cannot join #t (474: Cannot join channel (+b)); retrying in 60 s"}}},
        {event::JoinRefused{"#t", "", "", seconds(120)},
         {{Level::warning, "cannot join #t (no answer within 60 s); retrying in 120 s"}}},
        {event::Dropped{event::Dropped::Why::queueFull, "#t", "alice", 100, {}},
         {{Level::warning, "dropped: outgoing queue full (100 lines); the reply to alice in #t"}}},
        {event::Resending{3}, {{Level::info, "resending 3 reply line(s)"}}},
        {event::Reconnecting{seconds(20)}, {{Level::info, "reconnecting in 20 s"}}},
        {event::Disconnected{"server closed the connection"},
         {{Level::warning, "disconnected: server closed the connection"}}},
        {event::Reloaded{{"server", "tls-ca"}},
         {{Level::info, "reloaded the configuration"},
          {Level::info, "the new --server, --tls-ca apply from the next connection"}}},
        {event::Login{event::Login::Step::failed, {}, {}, "SASL authentication failed", "904"},
         {{Level::error,
           "SASL authentication failed (904): SASL authentication failed; going "
           "on without logging in"}}},
        {event::Connecting{{"irc.example.net", 6697, true}, true},
         {{Level::info, "irc.example.net takes TLS only (STS): using port 6697"},
          {Level::info, "connecting to irc.example.net port 6697 with TLS"}}},
        {event::Traffic{true, "QUIT terminated"}, {{Level::info, ">> QUIT terminated"}}},
    };
    for (const auto& each : cases) {
        // The first expected line names the row in a failure message; without it a mismatch would
        // not readily tell which event went wrong.
        SCOPED_TRACE(each.lines.front().text);
        // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the rows whose
        // wording changed.
        EXPECT_EQ(logLines(each.event), each.lines);
    }
}

}  // namespace
}  // namespace zvdice::bot::irc
