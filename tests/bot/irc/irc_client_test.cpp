// The IRC protocol core as transcripts: timed server lines in, the exact
// client lines, wake times, connection actions and events out.
#include "bot/irc/core/irc_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ranges>

#include "bot/irc/credentials/sts_policy_store.h"
#include "bot/irc/transport/event_log.h"
#include "irc_transcript.h"

namespace zvdice::bot::irc {
namespace {

// Walks one connection through its whole life: connect, capability negotiation, registration,
// join, answers, keep-alive and stop. Each call hands the client one happening and its time, and
// what it wants done comes back as lines, a connect target, a wake time or a close.
TEST_F(Transcript, RegistersJoinsAnswersAndStops) {
    make();
    // Starting yields a connect target but no lines; those wait until connected() reports that the
    // link is open.
    EXPECT_EQ(keep(client_->start(at(0))), Lines{});
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
    EXPECT_EQ(last_.wakeAt, at(30));  // the connect timeout
    EXPECT_EQ(keep(client_->connected(at(1), {true, true})),
              (Lines{"CAP LS 302", "NICK zvbot", "USER zvdice 0 * :ZVdice dice bot"}));
    // The asterisk before the list says that more capabilities follow, so the client must not end
    // the negotiation yet.
    EXPECT_EQ(server(":srv CAP * LS * :multi-prefix", 1), Lines{});
    // The server offers SASL, but no account is configured, so negotiation ends without a login.
    EXPECT_EQ(server(":srv CAP * LS :sasl", 1), Lines{"CAP END"});
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 1), Lines{"JOIN #dice"});
    EXPECT_TRUE(saw(event::Registered{"zvbot"}));
    // The bot counts as joined when the server echoes its own JOIN, not when it sends the command.
    EXPECT_EQ(server(":zvbot!zvdice@bot.host JOIN :#dice", 1), Lines{});
    EXPECT_TRUE(saw(event::Joined{"#dice"}));
    EXPECT_EQ(server(":alice!a@alice.host PRIVMSG #dice :#ZVdamage 3 3", 2),
              Lines{"NOTICE #dice :alice -> ..."});
    EXPECT_TRUE(saw(event::Answered{
        "zvdice-bot replay --at 1000000000 --nick 'alice' --target '#dice' '#ZVdamage 3 3'",
        kRollSecond}));
    // A command sent to the bot's own nick is answered to the sender; replying to the message's
    // target would send the answer to the bot itself.
    EXPECT_EQ(server(":alice!a@alice.host PRIVMSG zvbot :#ZVdamage 3 3", 2),
              Lines{"NOTICE alice :alice -> ..."});
    EXPECT_EQ(server(":alice!a@alice.host PRIVMSG #dice :just chatting", 2), Lines{});
    EXPECT_EQ(server("PING :srv", 3), Lines{"PONG srv"});
    EXPECT_EQ(server(":srv WHATEVER unknown verbs :are ignored", 3), Lines{});
    // The 120 s of silence run from the last line received, at 3, whatever that line was.
    EXPECT_EQ(last_.wakeAt, at(3 + 120));  // ping after silence
    // QUIT alone does not finish the client: close and finished are checked after the server's
    // ERROR.
    EXPECT_EQ(keep(client_->stop("terminated", at(4))), Lines{"QUIT terminated"});
    EXPECT_EQ(server("ERROR :Closing link (Quit: terminated)", 4), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(last_.finished);
}

// After QUIT the server must get to read it before the close, or a server
// that reads at its own pace shows "EOF From client" instead of the reason.
// The connection ends with the server's ERROR, its close, or the deadline.
TEST_F(Transcript, AStopWaitsForTheServerToEndTheConnectionButNotLong) {
    // The three ways a stopped connection can end. Each run must finish without a reconnection;
    // they differ in who closes the link.
    enum class Ending { error, serverClose, deadline };
    for (const Ending ending : {Ending::error, Ending::serverClose, Ending::deadline}) {
        SCOPED_TRACE(static_cast<int>(ending));
        make();
        registerAs();
        keep(client_->writeBacklog(5000, at(1)));  // a slow server: the reply is held back
        EXPECT_EQ(server(":alice!a@alice.host PRIVMSG #dice :#ZVdamage 3 3", 1), Lines{});
        EXPECT_EQ(client_->queuedReplyLines(), 1u);
        // QUIT goes out despite the backlog that still holds the reply back.
        EXPECT_EQ(keep(client_->stop("terminated", at(4))), Lines{"QUIT terminated"});
        EXPECT_FALSE(last_.close);
        EXPECT_FALSE(last_.finished);
        // The server gets 2 s to answer QUIT, counted from the stop at 4.
        EXPECT_EQ(last_.wakeAt, at(4 + 2));
        // Nothing more goes out: no held reply, no PONG, no answer, no PING.
        EXPECT_EQ(keep(client_->writeBacklog(0, at(4.5))), Lines{});
        EXPECT_EQ(server("PING :srv", 4.5), Lines{});
        EXPECT_EQ(server(":bob!b@bob.host PRIVMSG #dice :#ZVdamage 3 3", 4.5), Lines{});
        // At 5 the deadline of 6 has not come, so the wake-up must change nothing.
        EXPECT_EQ(tick(5), Lines{});
        EXPECT_FALSE(last_.close);
        switch (ending) {
            case Ending::error:
                keep(client_->received("ERROR :Closing link (Quit: terminated)", at(5)));
                EXPECT_TRUE(
                    saw(event::Disconnected{"the server said ERROR: Closing link (Quit: "
                                            "terminated)"}));
                break;
            case Ending::serverClose:
                keep(client_->disconnected("server closed the connection", at(5)));
                break;
            case Ending::deadline:
                keep(client_->tick(at(6)));
                EXPECT_TRUE(saw(event::Disconnected{"no answer to QUIT within 2 s"}));
                break;
        }
        EXPECT_EQ(last_.lines, Lines{});
        EXPECT_EQ(last_.close, ending != Ending::serverClose);  // the transport closed that one
        EXPECT_TRUE(last_.finished);
        EXPECT_EQ(last_.connect, std::nullopt);
        // A requested stop must not start the back-off, or the bot would come back after being
        // told to end.
        EXPECT_TRUE(seen<event::Reconnecting>().empty());
        EXPECT_EQ(client_->step(), IrcClient::Step::finished);
    }

    // Still connecting: nothing to say QUIT on, so the stop closes at once.
    make();
    keep(client_->start(at(0)));
    keep(client_->stop("terminated", at(1)));
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(last_.finished);
}

// The chain of deadlines, from registration at 0: a PING after 120 s of silence, the connection
// given up 60 s later at 180, and a new attempt after the 10 s back-off at 190.
TEST_F(Transcript, PingsASilentServerAndLeavesItWhenItStaysSilent) {
    make();
    registerAs();
    EXPECT_EQ(tick(120), Lines{"PING zvdice"});
    EXPECT_EQ(last_.wakeAt, at(180));
    EXPECT_EQ(tick(180), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(saw(event::Disconnected{"no answer to PING within 60 s"}));
    EXPECT_EQ(last_.wakeAt, at(190));
    EXPECT_EQ(tick(190), Lines{});
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
}

// The 90 s for registering count from the start at 0, not from the opened link at 1, which would
// give 91. An answer to CAP LS does not extend them.
TEST_F(Transcript, GivesUpOnAServerThatNeverWelcomesTheBot) {
    make();
    keep(client_->start(at(0)));
    keep(client_->connected(at(1), {true, true}));
    server(":srv CAP * LS :sasl", 1);
    EXPECT_EQ(last_.wakeAt, at(90));
    EXPECT_EQ(tick(90), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(saw(event::Disconnected{"not registered within 90 s"}));
}

TEST_F(Transcript, LogsInWithSaslAndAServerPassword) {
    IrcSettings config = baseSettings();
    config.saslAccount = "dice";
    config.saslPassword = "s3cret";
    config.serverPassword = "letmein";
    make(config);
    keep(client_->start(at(0)));
    // PASS comes first because the protocol wants the password before NICK and USER register the
    // connection.
    EXPECT_EQ(
        keep(client_->connected(at(0), {true, true})),
        (Lines{"PASS letmein", "CAP LS 302", "NICK zvbot", "USER zvdice 0 * :ZVdice dice bot"}));
    // The server lists EXTERNAL first, but this bot presents no certificate and has a password, so
    // PLAIN is the mechanism that follows.
    EXPECT_EQ(server(":srv CAP * LS :sasl=EXTERNAL,PLAIN", 0), Lines{"CAP REQ sasl"});
    EXPECT_EQ(server(":srv CAP * ACK :sasl", 0), Lines{"AUTHENTICATE PLAIN"});
    // base64 of "dice\0dice\0s3cret"
    EXPECT_EQ(server("AUTHENTICATE +", 0), Lines{"AUTHENTICATE ZGljZQBkaWNlAHMzY3JldA=="});
    // CAP END waits for the 903. Sent earlier, it would let the server complete registration
    // before the login was done.
    EXPECT_EQ(server(":srv 903 zvbot :SASL authentication successful", 0), Lines{"CAP END"});
    EXPECT_TRUE(saw(event::Login{event::Login::Step::started, "PLAIN", "dice", {}, {}}));
    // Both passwords went to the server in this exchange, SASL's in base64, yet neither may turn
    // up in the log.
    EXPECT_FALSE(logWouldShow("s3cret"));
    EXPECT_FALSE(logWouldShow("letmein"));
}

// NickServ stands in for SASL when the server does not offer it, and here nickservIdentify is set.
// The IDENTIFY goes out after the welcome and ahead of the JOIN, so the login is asked for before
// the channel is entered.
TEST_F(Transcript, IdentifiesToNickServWhenTheServerOffersNoSasl) {
    IrcSettings config = baseSettings();
    config.saslAccount = "dice";
    config.saslPassword = "s3cret";
    config.nickservIdentify = true;
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv CAP * LS :multi-prefix", 0), Lines{"CAP END"});
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 0),
              (Lines{"PRIVMSG NickServ :IDENTIFY dice s3cret", "JOIN #dice"}));

    // Offered and refused, SASL is not followed by the same password again.
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    server(":srv CAP * LS :sasl", 0);
    server(":srv CAP * ACK :sasl", 0);
    server("AUTHENTICATE +", 0);
    // A failed login ends the negotiation all the same, so the bot registers without an account
    // instead of hanging.
    EXPECT_EQ(server(":srv 904 zvbot :SASL authentication failed", 0), Lines{"CAP END"});
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 0), Lines{"JOIN #dice"});
    EXPECT_TRUE(saw(event::Login{event::Login::Step::notLoggedIn, {}, "dice", {}, {}}));
}

TEST_F(Transcript, CredentialsOverAnUnverifiedLinkAreWarnedOfOrWithheld) {
    IrcSettings config = baseSettings();
    config.serverPassword = "letmein";
    make(config);
    keep(client_->start(at(0)));
    // The check comes before the first line: with a password configured and an unverified link,
    // not even CAP LS or NICK is sent, and the client closes.
    EXPECT_EQ(keep(client_->connected(at(0), {false, false})), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(
        saw(event::Disconnected{"the link is not verified TLS; not sending credentials over it"}));

    // The same link is accepted once the setting allows it, but an event still records that
    // credentials went out unprotected.
    config.allowPlaintextCredentials = true;
    make(config);
    keep(client_->start(at(0)));
    EXPECT_EQ(keep(client_->connected(at(0), {false, false})).front(), "PASS letmein");
    EXPECT_TRUE(saw(event::PlaintextCredentials{}));
}

TEST_F(Transcript, TakenNickIsVariedWithinTheLengthLimitAndRegainedLater) {
    IrcSettings config = baseSettings();
    config.nick = "ZVdiceBot";
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    // A taken nick first gets an underscore, which makes these 9 characters 10.
    EXPECT_EQ(server(":srv 433 * ZVdiceBot :Nickname already in use", 0), Lines{"NICK ZVdiceBot_"});
    EXPECT_TRUE(saw(event::NickRefused{"ZVdiceBot", true, "", "ZVdiceBot_"}));
    // Too long for a server that allows 9: shorter, never the same again.
    EXPECT_EQ(server(":srv 432 * ZVdiceBot_ :Erroneous nickname", 0), Lines{"NICK ZVdiceBo_"});
    EXPECT_TRUE(saw(event::NickRefused{"ZVdiceBot_", false, "Erroneous nickname", "ZVdiceBo_"}));
    // The underscore gives way to a digit, so the new try keeps to 9 characters and differs from
    // the ones before.
    EXPECT_EQ(server(":srv 433 * ZVdiceBo_ :Nickname already in use", 0), Lines{"NICK ZVdiceBo1"});
    EXPECT_EQ(server(":srv 001 ZVdiceBo1 :Welcome", 1), Lines{"JOIN #dice"});
    server(":ZVdiceBo1!zvdice@h JOIN #dice", 1);
    server(":srv 005 ZVdiceBo1 NICKLEN=9 :are supported", 1);
    // No MONITOR was announced, so the bot polls with ISON, first 60 s after the welcome at 1.
    EXPECT_EQ(last_.wakeAt, at(61));  // the first ISON
    EXPECT_EQ(tick(61), Lines{"ISON ZVdiceBot"});
    // ISON answers with the nicks that are online. The wanted one is listed, so it is still taken
    // and the bot waits for the next poll, at 121.
    EXPECT_EQ(server(":srv 303 ZVdiceBo1 :ZVdiceBot", 61), Lines{});
    EXPECT_EQ(tick(121), Lines{"ISON ZVdiceBot"});
    // An empty list means that the nick is free.
    EXPECT_EQ(server(":srv 303 ZVdiceBo1 :", 121), Lines{"NICK ZVdiceBot"});
    // The change takes effect when the server confirms it with a NICK line, which is when
    // NickChanged is raised with its regained flag set.
    EXPECT_EQ(server(":ZVdiceBo1!zvdice@h NICK :ZVdiceBot", 121), Lines{});
    EXPECT_TRUE(saw(event::NickChanged{"ZVdiceBot", true}));
    EXPECT_EQ(client_->nick(), "ZVdiceBot");
}

// With MONITOR the server reports by itself when the nick goes offline (731), so no polling is
// needed. Once the nick is regained the watch is removed, as it would then be on the bot's own
// nick.
TEST_F(Transcript, RegainsTheNickThroughMonitorWhenOffered) {
    make();
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    server(":srv 433 * zvbot :in use", 0);
    server(":srv 001 zvbot_ :Welcome", 0);
    EXPECT_EQ(server(":srv 005 zvbot_ MONITOR=100 :are supported", 0), Lines{"MONITOR + zvbot"});
    EXPECT_EQ(server(":srv 731 zvbot_ :zvbot", 5), Lines{"NICK zvbot"});
    EXPECT_EQ(server(":zvbot_!zvdice@h NICK zvbot", 5), Lines{"MONITOR - zvbot"});
    EXPECT_TRUE(saw(event::NickChanged{"zvbot", true}));
}

TEST_F(Transcript, GivesUpOnNicksAfterBoundedTriesAndReconnectsLater) {
    make();
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    std::set<std::string> tried{"NICK zvbot"};
    // The bound of 30 keeps the test from looping for ever should the client not give up; the
    // expected end is its close.
    for (int attempt = 0; attempt < 30 && !last_.close; ++attempt) {
        for (const auto& line : server(":srv 433 * x :in use", 0)) {
            // insert() reports false for a line already in the set, so a nick tried twice on this
            // connection fails here.
            EXPECT_TRUE(tried.insert(line).second) << line << " sent twice";
        }
    }
    EXPECT_TRUE(last_.close);
    // The configured nick and 14 variants of it; the fifteenth refusal closes the connection, and
    // the 10 s back-off begins.
    EXPECT_EQ(tried.size(), 15u);
    EXPECT_TRUE(tried.count("NICK zvbot9"));
    EXPECT_EQ(last_.wakeAt, at(10));
}

TEST_F(Transcript, RejoinsAfterAKickAndRetriesRefusedChannelsWithBackOff) {
    IrcSettings config = baseSettings();
    // The second member is the channel's key, sent along in each JOIN of #locked.
    config.channels = {{"#dice", ""}, {"#locked", "sesame"}};
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 0), (Lines{"JOIN #dice", "JOIN #locked sesame"}));
    server(":zvbot!zvdice@h JOIN #dice", 0);
    // The kick is not answered at once: the rejoin falls due 10 s later, at 15.
    EXPECT_EQ(server(":op!o@h KICK #dice zvbot :behave", 5), Lines{});
    EXPECT_TRUE(saw(event::Removed{"#dice", false, "op", "behave", seconds(10)}));
    EXPECT_EQ(server(":srv 474 zvbot #locked :Cannot join channel (+b)", 5), Lines{});
    EXPECT_TRUE(saw(event::JoinRefused{"#locked", "474", "Cannot join channel (+b)", seconds(60)}));
    EXPECT_EQ(describeState(*client_, at(5)),
              "registered as zvbot; #dice waiting (retry in 10 s), #locked waiting (retry in 60 "
              "s); 0 reply line(s) queued");
    // Two retries are pending, #dice at 15 and #locked at 65; the wake time is the earlier one.
    EXPECT_EQ(last_.wakeAt, at(15));
    EXPECT_EQ(tick(15), Lines{"JOIN #dice"});
    EXPECT_EQ(tick(65), Lines{"JOIN #locked sesame"});
    // A second refusal doubles the wait from 60 s to 120 s, so without the invitation below the
    // next try would come at 185.
    server(":srv 437 zvbot #locked :Channel is temporarily unavailable", 65);
    EXPECT_TRUE(saw(
        event::JoinRefused{"#locked", "437", "Channel is temporarily unavailable", seconds(120)}));
    // An invitation does not wait for the back-off.
    EXPECT_EQ(server(":op!o@h INVITE zvbot :#locked", 70), Lines{"JOIN #locked sesame"});
    server(":zvbot!zvdice@h JOIN #locked", 70);
    // An invitation to a channel that is not configured is ignored, so others cannot pull the bot
    // into channels of their choosing.
    EXPECT_EQ(server(":op!o@h INVITE zvbot :#elsewhere", 71), Lines{});
    // channels() keeps the configured order, so index 1 is #locked.
    EXPECT_EQ(client_->channels()[1].status, IrcClient::ChannelStatus::joined);
}

TEST_F(Transcript, NoRejoinWhenTheDelayIsZeroAndCannotSendIsLoggedOncePerMinute) {
    IrcSettings config = baseSettings();
    // Zero turns rejoining off; it does not mean rejoining at once.
    config.rejoinDelay = seconds(0);
    make(config);
    registerAs();
    server(":srv 404 zvbot #dice :Cannot send to channel", 1);
    server(":srv 404 zvbot #dice :Cannot send to channel", 2);
    server(":srv 404 zvbot #dice :Cannot send to channel", 62);
    // The refusal at 2 falls within a minute of the one logged at 1, while the one at 62 comes 61
    // s after it: two events for three refusals.
    EXPECT_EQ(seen<event::Dropped>().size(), 2u);
    EXPECT_TRUE(saw(event::Dropped{
        event::Dropped::Why::cannotSend, "#dice", "404: Cannot send to channel", 0, {}}));
    server(":op!o@h KICK #dice zvbot :out", 63);
    EXPECT_TRUE(saw(event::Removed{"#dice", false, "op", "out", std::nullopt}));
    // Long after the kick the bot still does not ask to join; the one line due is the PING for the
    // silent server.
    EXPECT_EQ(tick(1000), Lines{"PING zvdice"});
}

TEST_F(Transcript, FollowsTheServersCaseMappingStatusTargetsAndLineLength) {
    IrcSettings config = baseSettings();
    config.nick = "zv[bot]";
    for (const auto& [mapping, privateAnswer] :
         {std::pair{"rfc1459", true}, std::pair{"ascii", false}}) {
        SCOPED_TRACE(mapping);
        make(config);
        registerAs("zv[bot]");
        server(std::string(":srv 005 zv[bot] CASEMAPPING=") + mapping + " STATUSMSG=@+ :ok", 0);
        // Under rfc1459 the braces are the lower case of the brackets, so zv{bot} is the bot's own
        // nick. Under ascii they are different characters, and the message is meant for someone
        // else.
        EXPECT_EQ(server(":alice!a@h PRIVMSG zv{bot} :#ZVdamage 3 3", 1),
                  privateAnswer ? Lines{"NOTICE alice :alice -> ..."} : Lines{});
        // A message to @#dice reaches the channel's operators only. The answer keeps the prefix,
        // or it would show the command to everybody in the channel.
        EXPECT_EQ(server(":alice!a@h PRIVMSG @#dice :#ZVdamage 3 3", 2),
                  Lines{"NOTICE @#dice :alice -> ..."});
    }
    // A long reply cut to what the server relays within its announced
    // LINELEN; one below the protocol's 512 is ignored (PONG still goes).
    for (const std::size_t announced : {10u, 100u, 1024u}) {
        SCOPED_TRACE(announced);
        make();
        registerAs();
        server(":srv 005 zvbot LINELEN=" + std::to_string(announced) + " :ok", 0);
        // Announced lengths of 10 and 100 both give 512, and 1024 gives 1024.
        const std::size_t limit = std::max<std::size_t>(announced, 512);
        EXPECT_EQ(client_->lineLimit(), limit);
        EXPECT_EQ(server("PING :srv", 0), Lines{"PONG srv"});
        const Lines lines =
            client_->received(":alice!a@h PRIVMSG #dice :#ZVdamage 200 3", at(1)).lines;
        // The reply to this command is too long for one line of 512 and fits in one of 1024.
        EXPECT_EQ(lines.size(), announced > 512 ? 1u : 2u);
        // The server puts the bot's full name, 23 bytes here, before the line when it relays it.
        // With a limit of 512, that leaves the bot's own text at most 489.
        const std::size_t relayPrefix = std::string(":zvbot!zvdice@bot.host ").size();
        for (const auto& line : lines) EXPECT_LE(relayPrefix + line.size(), limit) << line;
    }
}

TEST_F(Transcript, ServesPlayersInTurnSoABurstHoldsOthersBackOneLineAtMost) {
    IrcSettings config = baseSettings();
    config.floodBurst = 5;
    make(config);
    registerAs();  // five lines: the burst is spent
    // Ten idle seconds refill the burst of 5, so the counts below start from a full bucket.
    tick(10);      // and full again
    // Five of the ten replies go out at once and five wait.
    for (int i = 0; i < 10; ++i) server(":flood!f@f.host PRIVMSG #dice :#ZVdamage 3 3", 10);
    EXPECT_EQ(last_.wakeAt, at(11));
    server(":bob!b@b.host PRIVMSG #dice :#ZVdamage 3 3", 10.5);
    EXPECT_EQ(tick(11), Lines{"NOTICE #dice :flood -> ..."});
    // bob's reply came last but is sent second, ahead of four older ones of the other requester.
    // Of the six replies waiting before these two ticks, four are left.
    EXPECT_EQ(tick(12), Lines{"NOTICE #dice :bob -> ..."});
    EXPECT_EQ(client_->queuedReplyLines(), 4u);
}

TEST_F(Transcript, DropsWhatTheQueueOrTheSenderLimitCannotTake) {
    IrcSettings config = baseSettings();
    config.floodBurst = 5;
    config.queueLines = 2;
    config.senderCommands = 3;
    make(config);
    registerAs();  // the burst is spent: replies wait in the queue
    server(":alice!a@h PRIVMSG #dice :#ZVmake2", 0.1);  // three lines: never in part
    EXPECT_TRUE(saw(event::Dropped{event::Dropped::Why::queueFull, "#dice", "alice", 2, {}}));
    // The refusal covers the whole reply, so the command does not count as answered and leaves no
    // replay line in the log.
    EXPECT_TRUE(seen<event::Answered>().empty());
    // Two one-line replies fill the queue of 2 and the third is dropped. It still counts towards
    // the sender's limit of 3, so the next command is the fourth.
    for (int i = 0; i < 3; ++i) server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 0.2);
    EXPECT_TRUE(saw(event::Dropped{event::Dropped::Why::queueFull, "#dice", "bob", 2, {}}));
    server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 0.3);
    EXPECT_TRUE(saw(event::Dropped{event::Dropped::Why::refused,
                                   "#dice",
                                   "bob (b@h) gave more than 3 commands in 60 s; ignored for 300 s",
                                   0,
                                   {}}));
    // One second after the burst was spent there is one token, hence one line.
    EXPECT_EQ(tick(1), Lines{"NOTICE #dice :bob -> ..."});
}

TEST_F(Transcript, KeepsUnsentRepliesOverAReconnectionWhileTheyAreYoung) {
    // Bob's reply is queued at 10 and may be resent for 30 s, so the limit is at 40: joining at 25
    // finds it 15 s old and sends it, joining at 60 finds it 50 s old and drops it.
    for (const double joinedAt : {25.0, 60.0}) {
        SCOPED_TRACE(joinedAt);
        IrcSettings config = baseSettings();
        config.floodBurst = 5;
        config.resendWithin = seconds(30);
        make(config);
        registerAs();
        tick(10);
        // These five answers use up the burst, which is what leaves bob's in the queue when the
        // connection breaks.
        for (int i = 0; i < 5; ++i) server(":alice!a@h PRIVMSG #dice :#ZVdamage 3 3", 10);
        server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 10);  // held by flood control
        keep(client_->disconnected("connection lost", at(10.5)));
        EXPECT_TRUE(saw(event::Disconnected{"connection lost"}));
        EXPECT_TRUE(saw(event::Reconnecting{seconds(10)}));
        tick(20.5);
        keep(client_->connected(at(21), {true, true}));
        EXPECT_EQ(server(":srv 001 zvbot :Welcome", 21), Lines{"JOIN #dice"});
        // Not before the channel is joined again.
        EXPECT_EQ(tick(22), Lines{});
        // The bot's own JOIN releases the held replies, because an answer sent before it could be
        // refused by the channel.
        const Lines resent = server(":zvbot!zvdice@h JOIN #dice", joinedAt);
        if (joinedAt - 10 < 30) {
            EXPECT_EQ(resent, Lines{"NOTICE #dice :bob -> ..."});
            EXPECT_TRUE(saw(event::Resending{1}));
        } else {
            EXPECT_EQ(resent, Lines{});
            EXPECT_TRUE(
                saw(event::Dropped{event::Dropped::Why::heldTooLong, {}, {}, 1, seconds(30)}));
        }
    }
}

TEST_F(Transcript, ReconnectDelayStartsOverOnlyAfterAStableConnection) {
    IrcSettings config = baseSettings();
    config.reconnectMaxDelay = seconds(300);
    make(config);
    registerAs();
    // Thrown out right after registering: the delay keeps growing.
    EXPECT_EQ(server("ERROR :Closing link (banned)", 1), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(saw(event::Disconnected{"the server said ERROR: Closing link (banned)"}));
    EXPECT_EQ(last_.wakeAt, at(11));
    tick(11);
    keep(client_->connected(at(11), {true, true}));
    server(":srv 001 zvbot :Welcome", 11);
    keep(client_->disconnected("server closed the connection", at(12)));
    // The second failure in a row doubles the delay: 12 + 20.
    EXPECT_EQ(last_.wakeAt, at(32));
    tick(32);
    keep(client_->connected(at(32), {true, true}));
    server(":srv 001 zvbot :Welcome", 32);
    // The PINGs come less than 120 s apart, so the bot does not take the server for silent and the
    // connection lasts from 32 to 400.
    for (int t = 100; t <= 400; t += 100) server("PING :keepalive", t);
    keep(client_->disconnected("server closed the connection", at(400)));
    // After the long connection the delay is back at 10 s; had it kept growing, the wake time
    // would be later than 410.
    EXPECT_EQ(last_.wakeAt, at(410));
}

TEST_F(Transcript, ReloadJoinsAndPartsChannelsWithoutReconnecting) {
    IrcSettings config = baseSettings();
    config.channels = {{"#dice", ""}, {"#old", ""}};
    make(config);
    registerAs();
    server(":zvbot!zvdice@h JOIN #old", 0);
    config.channels = {{"#DICE", ""}, {"#new", "k"}};
    // #DICE and #dice are the same channel under the case mapping, so it is neither left nor
    // joined again. Only the real differences produce lines.
    EXPECT_EQ(keep(client_->reload(config, at(5))), (Lines{"PART #old", "JOIN #new k"}));
    EXPECT_FALSE(last_.close);
    EXPECT_FALSE(last_.connect);
    // The list in the event is empty, as nothing that waits for the next connection was changed.
    EXPECT_TRUE(saw(event::Reloaded{}));
}

TEST_F(Transcript, LogsInWithACertificateAloneOverTlsOnly) {
    IrcSettings config = baseSettings();
    config.tlsCertFile = "bot.pem";
    make(config);
    keep(client_->start(at(0)));
    // The transport says it presented the certificate; the login follows that.
    keep(client_->connected(at(0), {true, true, true}));
    // With no password configured, the presented certificate makes EXTERNAL the mechanism,
    // although PLAIN is listed first.
    EXPECT_EQ(server(":srv CAP * LS :sasl=PLAIN,EXTERNAL", 0), Lines{"CAP REQ sasl"});
    EXPECT_EQ(server(":srv CAP * ACK :sasl", 0), Lines{"AUTHENTICATE EXTERNAL"});
    // The plus sign stands for an empty response: the server takes the identity from the
    // certificate.
    EXPECT_EQ(server("AUTHENTICATE +", 0), Lines{"AUTHENTICATE +"});
    EXPECT_EQ(server(":srv 903 zvbot :SASL authentication successful", 0), Lines{"CAP END"});
    EXPECT_TRUE(saw(event::Login{event::Login::Step::started, "EXTERNAL", "", {}, {}}));

    // Without TLS no certificate is presented, so there is nothing to log in with.
    config.tls = false;
    config.port = 6667;
    make(config);
    keep(client_->start(at(0)));
    // The certificate file is still configured, but the third flag says that none was presented,
    // and that decides.
    keep(client_->connected(at(0), {false, false, false}));
    EXPECT_EQ(server(":srv CAP * LS :sasl=PLAIN,EXTERNAL", 0), Lines{"CAP END"});
}

// Fixture for strict transport security (STS), where a server sends clients from its plain port to
// TLS and asks them to stay there for a time. startPlain() begins a run configured for port 6667,
// with or without a kept policy, and the tests then watch which of the two targets the client
// connects to and which StsPolicyLearnt events it raises.
class StsTranscript : public Transcript {
protected:
    // A bot configured for plain text, told by main of a policy an earlier
    // run kept.
    static IrcSettings plainSettings() {
        IrcSettings config = baseSettings();
        config.tls = false;
        config.port = 6667;
        // The tests that keep this delay count on 5 s: a connection lost at 100 is tried again at
        // 105.
        config.reconnectDelay = seconds(5);
        return config;
    }
    void startPlain(std::optional<seconds> keptFor) {
        make(plainSettings());
        if (keptFor) {
            // The policy has to be known before start(), which picks the target. Its host is spelt
            // with capitals on purpose: it must still match the configured irc.example.net.
            client_->knowStsPolicy("IRC.example.net", 6697, *keptFor,
                                   static_cast<std::uint64_t>(keptFor->count()), at(0));
        }
        keep(client_->start(at(0)));
    }
    static constexpr ConnectTarget kPlain{"irc.example.net", 6667, false};
    static constexpr ConnectTarget kTls{"irc.example.net", 6697, true};
};

TEST_F(StsTranscript, FollowsTheServersPortToTlsAndLearnsTheDurationThereOnly) {
    startPlain(std::nullopt);
    EXPECT_EQ(last_.connect, kPlain);
    keep(client_->connected(at(0), {false, false}));
    // Told of the TLS port in plain text: no CAP END, no login; straight to TLS.
    EXPECT_EQ(server(":srv CAP * LS :sts=port=6697,duration=300 sasl", 0), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_EQ(last_.connect, kTls);
    EXPECT_TRUE(saw(event::StsRedirect{6697}));
    EXPECT_TRUE(seen<event::StsPolicyLearnt>().empty());  // a plain link proves nothing
    keep(client_->connected(at(0), {true, false}));       // --tls-insecure: nothing proven either
    // The duration arrives over TLS this time, but the certificate was not verified, so no policy
    // is learnt.
    server(":srv CAP * LS :sts=duration=300", 0);
    EXPECT_TRUE(seen<event::StsPolicyLearnt>().empty());

    startPlain(std::nullopt);
    keep(client_->connected(at(0), {false, false}));
    server(":srv CAP * LS :sts=port=6697", 0);
    keep(client_->connected(at(1), {true, true}));
    // This announcement names no port; the policy gets 6697 from the connection it arrived on. The
    // false in the event marks a policy just announced, where true marks one moved on at a
    // connection's end.
    EXPECT_EQ(server(":srv CAP * LS :sts=duration=300 sasl", 1), Lines{"CAP END"});
    EXPECT_EQ(seen<event::StsPolicyLearnt>(),
              (std::vector<event::StsPolicyLearnt>{{"irc.example.net", 6697, 300, false}}));
}

TEST_F(StsTranscript, APolicyRunsFromTheEndOfTheLastSecureConnection) {
    startPlain(seconds(300));
    EXPECT_EQ(last_.connect, kTls);
    EXPECT_TRUE(saw(event::Connecting{kTls, true}));
    keep(client_->connected(at(0), {true, true}));
    // The new duration of 10 s replaces the 300 s the run began with; otherwise the last attempt,
    // at 115, would still use TLS.
    server(":srv CAP * LS :sts=duration=10", 0);
    server(":srv 001 zvbot :Welcome", 0);
    for (int t = 60; t <= 100; t += 20) server("PING :keepalive", t);
    // Learnt at 0 for 10 s, but the secure connection lasted until 100: the
    // policy holds until 110, and main is told so at the close.
    keep(client_->disconnected("server closed the connection", at(100)));
    EXPECT_EQ(seen<event::StsPolicyLearnt>(),
              (std::vector<event::StsPolicyLearnt>{{"irc.example.net", 6697, 10, false},
                                                   {"irc.example.net", 6697, 10, true}}));
    // The back-off ends at 105, before the moved expiry of 110. Counted from the announcement at
    // 0, the policy would have run out at 10 and this attempt would be in plain text.
    tick(105);
    EXPECT_EQ(last_.connect, kTls);
    keep(client_->disconnected("connection refused", at(105)));  // announced nothing: no change
    EXPECT_EQ(seen<event::StsPolicyLearnt>().size(), 2u);
    // The second failure doubles the 5 s, so the next attempt is at 115, past 110, and the
    // configured plain port applies again.
    tick(115);
    EXPECT_EQ(last_.connect, kPlain);
}

TEST_F(StsTranscript, DurationZeroForgetsAndAStopStillReschedules) {
    startPlain(seconds(300));
    keep(client_->connected(at(0), {true, true}));
    // Zero is the server's way of withdrawing a policy. It is passed on as an event too, so that
    // the stored copy can go as well.
    server(":srv CAP * LS :sts=duration=0", 0);
    EXPECT_TRUE(saw(event::StsPolicyLearnt{"irc.example.net", 6697, 0, false}));
    keep(client_->disconnected("gone", at(1)));
    tick(6);
    EXPECT_EQ(last_.connect, kPlain);

    startPlain(seconds(300));
    keep(client_->connected(at(0), {true, true}));
    server(":srv CAP * LS :sts=duration=600", 0);
    keep(client_->stop("terminated", at(50)));
    keep(client_->disconnected("server closed the connection", at(50)));
    // The expiry moves on at the end of the connection even when the bot is stopping, which is the
    // last chance to have it kept for the next run.
    EXPECT_TRUE(saw(event::StsPolicyLearnt{"irc.example.net", 6697, 600, true}));
}

// The conformance scenario: plain, told the TLS port; TLS there, told 10 s;
// ERROR; back after the back-off to a secure server that announces nothing;
// stopped; started again at once, still configured for plain text. The
// events go through the real store, as main keeps them, with wall-clock
// seconds kWall + t.
TEST_F(StsTranscript, AStopEndingASecureConnectionReschedulesAndTheRestartUsesTls) {
    std::string directory =
        (std::filesystem::temp_directory_path() / "zvdice-sts-restart-XXXXXX").string();
    // mkdtemp() writes the name it made over the X's in this very string, so the store must be
    // built after it.
    ASSERT_TRUE(::mkdtemp(directory.data()));
    const StsPolicyStore store(directory);
    constexpr std::int64_t kWall = 1'800'000'000;
    // Counts the events already written to the store, so that a later call does not record an old
    // one again with a newer time.
    std::size_t kept = 0;
    const auto keepPolicies = [&](double when) {
        // drop() takes the count as it is when the loop begins, so raising kept inside the loop
        // does not make it skip events.
        for (const auto& learnt : seen<event::StsPolicyLearnt>() | std::views::drop(kept)) {
            store.record(learnt.host, learnt.port, learnt.duration,
                         kWall + static_cast<std::int64_t>(when));
            ++kept;
        }
    };

    // The default back-off, as long as the policy: it has run out in memory
    // when the secure reconnection begins.
    IrcSettings config = plainSettings();
    config.reconnectDelay = seconds(10);
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {false, false}));
    EXPECT_EQ(server(":srv CAP * LS :sts=port=6697", 0), Lines{});
    EXPECT_EQ(last_.connect, kTls);
    keep(client_->connected(at(1), {true, true}));
    EXPECT_EQ(server(":srv CAP * LS :sts=duration=10", 1), Lines{"CAP END"});
    keepPolicies(1);
    server(":srv 001 zvbot :Welcome", 1);
    // The ERROR ends a verified connection, which moves the expiry from 11 to 12, the moment the
    // 10 s back-off ends.
    server("ERROR :Closing link", 2);
    EXPECT_TRUE(last_.close);
    keepPolicies(2);
    EXPECT_TRUE(saw(event::Reconnecting{seconds(10)}));

    tick(12);
    // The port it was sent to, for as long as it runs, and so under the policy.
    EXPECT_EQ(last_.connect, kTls);
    EXPECT_TRUE(saw(event::Connecting{kTls, true}));
    keep(client_->connected(at(12), {true, true}));
    // This server announces no policy, so the end of this connection can extend only the one
    // already known.
    EXPECT_EQ(server(":srv CAP * LS :multi-prefix", 12), Lines{"CAP END"});
    server(":srv 001 zvbot :Welcome", 12);
    // Past the 10 s learnt at 1 and moved to 12 at the ERROR: the stop ends
    // a secure connection made under the policy, so it runs until 30 + 10.
    EXPECT_EQ(keep(client_->stop("terminated", at(29))), Lines{"QUIT terminated"});
    EXPECT_EQ(server("ERROR :Closing link (Quit: terminated)", 30), Lines{});
    EXPECT_TRUE(last_.finished);
    keepPolicies(30);
    EXPECT_EQ(seen<event::StsPolicyLearnt>(),
              (std::vector<event::StsPolicyLearnt>{{"irc.example.net", 6697, 10, false},
                                                   {"irc.example.net", 6697, 10, true},
                                                   {"irc.example.net", 6697, 10, true}}));
    const auto held = store.policyFor("irc.example.net", kWall + 30);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, (StsPolicyStore::Held{6697, kWall + 40, 10}));

    // Started again at once, as main does: the policy from the file, its
    // duration with it.
    make(plainSettings());
    // The file holds wall-clock time and the client runs on another clock, so the expiry is handed
    // over as the time left: 40 - 31 = 9 s. The full duration of 10 s goes with it, because later
    // endings extend the policy by that.
    client_->knowStsPolicy("irc.example.net", held->port, seconds(held->expiry - (kWall + 31)),
                           held->duration, at(31));
    keep(client_->start(at(31)));
    EXPECT_EQ(last_.connect, kTls);
    EXPECT_TRUE(saw(event::Connecting{kTls, true}));

    // A secure connection of the new run that announces nothing moves the
    // expiry on by the kept duration too.
    keep(client_->connected(at(31), {true, true}));
    // Without the move the policy would have run out at 40, and the attempt at 65 would go to the
    // plain port.
    keep(client_->disconnected("server closed the connection", at(60)));
    EXPECT_TRUE(saw(event::StsPolicyLearnt{"irc.example.net", 6697, 10, true}));
    tick(65);
    EXPECT_EQ(last_.connect, kTls);  // 60 + 10 > 65
    std::filesystem::remove_all(directory);
}

// Which endings move the expiry on: only those of a verified TLS connection
// that opened, to the host of the policy.
TEST_F(StsTranscript, OnlyTheEndOfAVerifiedTlsConnectionToThePolicysHostReschedules) {
    struct Case {
        const char* name;
        std::optional<ConnectionInfo> info;  // none: never opened
        bool reschedules;
    };
    const Case cases[] = {
        {"verified", ConnectionInfo{true, true}, true},
        {"unverified", ConnectionInfo{true, false}, false},
        {"never opened", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The policy runs until 20 and the connection ends at 15, so each case ends while it still
        // holds.
        startPlain(seconds(20));
        if (c.info) keep(client_->connected(at(0), *c.info));
        keep(client_->disconnected("gone", at(15)));
        using Learnt = std::vector<event::StsPolicyLearnt>;
        const Learnt rescheduled{{"irc.example.net", 6697, 20, true}};
        EXPECT_EQ(seen<event::StsPolicyLearnt>(), c.reschedules ? rescheduled : Learnt{});
        tick(25);  // 15 + 20 while rescheduled, else the policy ran out at 20
        EXPECT_EQ(last_.connect, c.reschedules ? kTls : kPlain);
    }

    // Configured for TLS, opened after the policy ran out: not under it.
    make(baseSettings());
    // Known at 0 for 20 s but started at 30: the policy has run out, and TLS is used because the
    // settings ask for it. The false in the Connecting event says so, and the end of the
    // connection does not revive the policy.
    client_->knowStsPolicy("irc.example.net", 6697, seconds(20), 20, at(0));
    keep(client_->start(at(30)));
    EXPECT_TRUE(saw(event::Connecting{kTls, false}));
    keep(client_->connected(at(30), {true, true}));
    keep(client_->disconnected("gone", at(40)));
    EXPECT_TRUE(seen<event::StsPolicyLearnt>().empty());

    // A secure connection to another host leaves the policy alone.
    IrcSettings other = plainSettings();
    other.host = "other.example.org";
    other.tls = true;
    other.port = 6697;
    make(other);
    // The policy is for a host other than the configured one, so this connection's end must raise
    // no event for it.
    client_->knowStsPolicy("irc.example.net", 6697, seconds(20), 20, at(0));
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    keep(client_->stop("terminated", at(5)));
    // The 2 s deadline after the stop at 5 ends the connection here, with no word from the server.
    keep(client_->tick(at(7)));
    EXPECT_TRUE(last_.finished);
    EXPECT_TRUE(seen<event::StsPolicyLearnt>().empty());
}

}  // namespace
}  // namespace zvdice::bot::irc
