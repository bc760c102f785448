// Each part of the protocol core driven alone, as a table of timed inputs
// and the lines, log lines and drop requests that come out of it.
#include <gtest/gtest.h>

#include <functional>

#include "bot/irc/core/answering.h"
#include "bot/irc/core/channel_membership.h"
#include "bot/irc/core/liveness.h"
#include "bot/irc/core/nick_keeper.h"
#include "bot/irc/core/pacer.h"
#include "bot/irc/core/registration.h"
#include "bot/irc/core/server_features.h"
#include "bot/irc/core/sts_keeper.h"
#include "bot/irc/transport/event_log.h"
#include "irc_transcript.h"

namespace zvdice::bot::irc {
namespace {

// What an Outbox holds, readable: "> LINE", "log: TEXT", "drop: REASON".
Lines render(const Outbox& out) {
    Lines shown;
    for (const auto& item : out.items) {
        if (const auto* message = std::get_if<IrcMessage>(&item)) {
            shown.push_back("> " + hostkit::serializeIrcMessage(*message));
        } else {
            for (const auto& line : logLines(std::get<Event>(item))) {
                shown.push_back("log: " + line.text);
            }
        }
    }
    if (out.drop) shown.push_back("drop: " + *out.drop);
    return shown;
}

struct Step {
    double when;
    std::function<void(Outbox&, Clock::time_point)> input;
    Lines expected;
};

void play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Outbox out;
        steps[i].input(out, at(steps[i].when));
        EXPECT_EQ(render(out), steps[i].expected) << "step " << i << " at " << steps[i].when;
    }
}

TEST(StsKeeperTest, RedirectsPlainConnectionsAndRunsThePolicyFromTheSecureClose) {
    StsKeeper sts;
    const StsConnection plain{"irc.example.net", 6667, false, true, false, false, at(0)};
    const StsConnection secure{"irc.example.net", 6697, true, true, true, true, at(10)};
    bool bySts = false;
    play({
        {0,
         [&](Outbox& out, auto now) {
             EXPECT_TRUE(
                 sts.heedCapabilities({"sasl", "sts=port=6697,duration=300"}, plain, now, out));
             const auto target = sts.targetFor({"irc.example.net", 6667, false}, now, bySts);
             EXPECT_EQ(target, (ConnectTarget{"irc.example.net", 6697, true}));
             EXPECT_TRUE(bySts);
         },
         {"log: the server asks for TLS on port 6697 (STS); reconnecting there"}},
        {10,
         [&](Outbox& out, auto now) {
             EXPECT_FALSE(sts.heedCapabilities({"sts=port=6697,duration=300"}, secure, now, out));
         },
         {"log: STS: remembering for 300 s that irc.example.net takes TLS only"}},
        {20,
         [&](Outbox& out, auto now) { sts.connectionClosed(secure, now, out); },
         {"log: STS: irc.example.net takes TLS only for 300 s from now (the secure connection "
          "closed)"}},
        {30,
         [&](Outbox&, auto now) {
             sts.serverChanged();  // the redirect goes; the policy stays
             EXPECT_EQ(sts.targetFor({"IRC.example.net", 6667, false}, now, bySts).port, 6697);
             EXPECT_EQ(sts.targetFor({"other.example.net", 6667, false}, now, bySts).port, 6667);
             EXPECT_FALSE(bySts);
         },
         {}},
        {320,
         [&](Outbox&, auto now) {  // 300 s after the close at 20
             EXPECT_EQ(sts.targetFor({"irc.example.net", 6667, false}, now, bySts).port, 6667);
         },
         {}},
        {321,
         [&](Outbox& out, auto now) {
             EXPECT_FALSE(sts.heedCapabilities({"sts=port=x"}, plain, now, out));
         },
         {"log: ignored the server's STS policy: STS port \"x\" is not a port number"}},
    });
}

TEST(NickKeeperTest, TriesCandidatesThenRegainsTheConfiguredNickByIson) {
    NickKeeper nicks;
    const std::string configured = "zvbot";
    bool registered = false;
    const auto view = [&] {
        return NickView{configured, CaseMapping::rfc1459, registered, seconds(60)};
    };
    play({
        {0, [&](Outbox& out, auto) { nicks.begin("zvbot", out); }, {"> NICK zvbot"}},
        {1,
         [&](Outbox& out, auto now) { nicks.onTaken("zvbot", view(), now, out); },
         {"log: nick zvbot is taken; trying zvbot_", "> NICK zvbot_"}},
        {2,
         [&](Outbox& out, auto now) { nicks.onRefused("Erroneous", view(), now, out); },
         {"log: nick zvbot_ is refused (Erroneous); trying zvbo_", "> NICK zvbo_"}},
        {3,
         [&](Outbox& out, auto now) {
             registered = true;
             nicks.welcomedAs("zvbo_");
             nicks.watch(view(), now, out);
             EXPECT_EQ(nicks.nextIsonAt(), at(63));
         },
         {}},
        {63, [&](Outbox& out, auto now) { nicks.tick(view(), now, out); }, {"> ISON zvbot"}},
        {64, [&](Outbox& out, auto now) { nicks.onIson("ZVBOT", view(), now, out); }, {}},
        {123, [&](Outbox& out, auto now) { nicks.tick(view(), now, out); }, {"> ISON zvbot"}},
        {124, [&](Outbox& out, auto now) { nicks.onIson("", view(), now, out); }, {"> NICK zvbot"}},
        {125, [&](Outbox& out, auto now) { nicks.onIson("", view(), now, out); }, {}},
        {126,
         [&](Outbox& out, auto now) { nicks.onNick("zvbo_", "zvbot", view(), now, out); },
         {"log: regained nick zvbot"}},
    });
}

TEST(NickKeeperTest, WatchesByMonitorAndGivesUpAfterFifteenNicks) {
    NickKeeper nicks;
    const std::string configured = "zvbot";
    bool registered = false;
    const auto view = [&] {
        return NickView{configured, CaseMapping::rfc1459, registered, seconds(60)};
    };
    Outbox out;
    nicks.begin("zvbot", out);
    for (int i = 0; i < 14; ++i) nicks.onTaken("x", view(), at(0), out);
    EXPECT_FALSE(out.drop);
    nicks.onTaken("x", view(), at(0), out);
    EXPECT_EQ(out.drop, "no nick accepted after 15 tries");
    play({
        {1,
         [&](Outbox& out, auto now) {
             registered = true;
             nicks.offerMonitor(view(), now, out);
         },
         {"> MONITOR + zvbot"}},
        {2,
         [&](Outbox& out, auto now) { nicks.onMonitorOffline("zvbot!u@h", view(), now, out); },
         {"> NICK zvbot"}},
        {3,
         [&](Outbox& out, auto now) { nicks.onTaken("zvbot", view(), now, out); },
         {"log: nick zvbot is still taken"}},
        {4,
         [&](Outbox& out, auto now) { nicks.configuredChanged("zvbot", view(), now, out); },
         {"> MONITOR - zvbot", "> MONITOR + zvbot"}},
    });
}

// The lines the pacer lets go now, shown as "> LINE" like the other parts' lines.
void pumpInto(Pacer& pacer, const PaceView& view, Clock::time_point now, Outbox& out) {
    for (const auto& line : pacer.pump(view, now, out)) {
        out.send(*hostkit::parseIrcLine(std::string_view(line).substr(0, line.size() - 2)));
    }
}

TEST(PacerTest, SendsProtocolLinesFirstAndRepliesOnlyOnceRegisteredAtTheBucketsPace) {
    IrcSettings settings = baseSettings();
    settings.floodBurst = 2;
    settings.floodInterval = std::chrono::milliseconds(1000);
    Pacer pacer(settings);
    pacer.connectionOpening(settings);
    PaceView view{false, false, 512};
    play({
        {0,
         [&](Outbox& out, auto now) {
             EXPECT_TRUE(pacer.pushReply("alice", {"PRIVMSG #dice :one\r\n"}, now));
             pacer.pushControl("NICK zvbot\r\n");
             pumpInto(pacer, view, now, out);
             EXPECT_EQ(pacer.nextWake(), std::nullopt);  // the reply waits for 001, not a token
         },
         {"> NICK zvbot"}},
        {1,
         [&](Outbox& out, auto now) {
             view = {true, true, 512};
             pacer.pushControl("JOIN #dice\r\n");
             pacer.pushPong("PONG :a\r\n");
             pacer.pushPong("PONG :b\r\n");  // only the newest token is worth answering
             pumpInto(pacer, view, now, out);
             EXPECT_EQ(pacer.nextWake(), at(2));
         },
         {"> PONG b", "> JOIN #dice"}},
        {1.5,
         [&](Outbox& out, auto now) {
             pumpInto(pacer, view, now, out);
             EXPECT_EQ(pacer.nextWake(), at(2));
         },
         {}},
        {2,
         [&](Outbox& out, auto now) { pumpInto(pacer, view, now, out); },
         {"> PRIVMSG #dice one"}},
    });
}

TEST(PacerTest, HoldsBackWhatTheTransportHasNotWrittenAndEndsAControlFlood) {
    Pacer pacer(baseSettings());
    pacer.connectionOpening(baseSettings());
    pacer.setChannelCount(1);
    const PaceView view{true, true, 512};
    play({
        {0,
         [&](Outbox& out, auto now) {
             pacer.setUnsentBytes(Pacer::kRepliesHeldBackAbove);
             EXPECT_TRUE(pacer.pushReply("alice", {"PRIVMSG #dice :r\r\n"}, now));
             pumpInto(pacer, view, now, out);
         },
         {}},
        {0.5,
         [&](Outbox& out, auto now) {
             pacer.pushControl("PING zvdice\r\n");
             pumpInto(pacer, view, now, out);
         },
         {"> PING zvdice"}},
        {1,
         [&](Outbox& out, auto now) {
             pacer.setUnsentBytes(Pacer::kAllHeldBackAbove);
             pacer.pushControl("PING zvdice\r\n");
             pumpInto(pacer, view, now, out);
         },
         {}},
        {2,
         [&](Outbox& out, auto now) {
             pacer.setUnsentBytes(0);
             pumpInto(pacer, view, now, out);
         },
         {"> PING zvdice", "> PRIVMSG #dice r"}},
    });
    for (std::size_t i = 0; i < Pacer::kControlLines + 2; ++i) pacer.pushControl("PONG x\r\n");
    EXPECT_FALSE(pacer.overflowed());
    pacer.pushControl("PONG x\r\n");
    EXPECT_TRUE(pacer.overflowed());
    EXPECT_EQ(pacer.overflowReason(), "the server made the bot queue more than 34 protocol lines");
    pacer.connectionClosed();
    pacer.connectionOpening(baseSettings());
    EXPECT_FALSE(pacer.overflowed());
    EXPECT_EQ(pacer.controlLines(), 0U);
}

TEST(PacerTest, RepliesHeldOverAReconnectionWaitForTheChannelsAndDropWhenTooOldOrTooLong) {
    IrcSettings settings = baseSettings();
    settings.resendWithin = seconds(60);
    Pacer pacer(settings);
    pacer.connectionOpening(settings);
    const std::string longLine = "PRIVMSG #dice :" + std::string(480, 'x') + "\r\n";
    play({
        {0,
         [&](Outbox&, auto now) {
             EXPECT_TRUE(pacer.pushReply("old", {"PRIVMSG #dice :old\r\n"}, now));
         },
         {}},
        {50,
         [&](Outbox&, auto now) {
             EXPECT_TRUE(pacer.pushReply("long", {"PRIVMSG #dice :a\r\n", longLine}, now));
             EXPECT_TRUE(pacer.pushReply("bob", {"PRIVMSG #dice :fresh\r\n"}, now));
             pacer.pushControl("JOIN #dice\r\n");
             pacer.connectionClosed();  // the JOIN goes with the connection, the replies stay
             pacer.connectionOpening(settings);
             EXPECT_TRUE(pacer.holdingReplies());
         },
         {}},
        {70,
         [&](Outbox& out, auto now) {
             pumpInto(pacer, {true, false, 400}, now, out);
         },
         {}},
        {71,
         [&](Outbox& out, auto now) {
             pumpInto(pacer, {true, true, 400}, now, out);
         },
         {"log: dropped: 2 reply line(s) held over a reconnection, longer than this server's "
          "lines",
          "log: dropped: 1 reply line(s) older than 60 s held over a reconnection",
          "log: resending 1 reply line(s)", "> PRIVMSG #dice fresh"}},
    });
}

TEST(LivenessTest, TimesOutConnectingRegisteringAndAServerThatStopsAnsweringPings) {
    IrcSettings settings = baseSettings();
    settings.pingAfter = seconds(120);
    settings.pingTimeout = seconds(60);
    Liveness liveness(settings);
    LinkView link{false, false};
    const auto check = [&](Outbox& out, auto now) { liveness.check(link, now, out); };
    play({
        {0,
         [&](Outbox& out, auto now) {
             liveness.connecting(now);
             liveness.check(link, now, out);
             EXPECT_EQ(liveness.nextWake(link), at(30));
         },
         {}},
        {29.9, check, {}},
        {30, check, {"drop: no connection within 30 s"}},
        {100,
         [&](Outbox& out, auto now) {
             liveness.connecting(now);
             link.open = true;
             liveness.heard(now);
             liveness.check(link, now, out);
             EXPECT_EQ(liveness.nextWake(link), at(190));  // registering: 90 s, before the PING
         },
         {}},
        {190, check, {"drop: not registered within 90 s"}},
        {200,
         [&](Outbox&, auto now) {
             liveness.connecting(now);
             liveness.heard(now);
             link.registered = true;
             liveness.registered(now);
             EXPECT_EQ(liveness.nextWake(link), at(320));
         },
         {}},
        {320,
         [&](Outbox& out, auto now) {
             liveness.check(link, now, out);
             EXPECT_EQ(liveness.nextWake(link), at(380));
         },
         {"> PING zvdice"}},
        {330, check, {}},  // waiting for the answer: one PING, not one per tick
        {350,
         [&](Outbox&, auto now) {
             liveness.heard(now);
             EXPECT_EQ(liveness.nextWake(link), at(470));
         },
         {}},
        {470, check, {"> PING zvdice"}},
        {530, check, {"drop: no answer to PING within 60 s"}},
    });
}

TEST(LivenessTest, ReconnectDelayDoublesToItsMaximumAndStartsOverAfterAStableConnection) {
    IrcSettings settings = baseSettings();
    settings.reconnectDelay = seconds(10);
    settings.reconnectMaxDelay = seconds(25);
    settings.stableAfter = seconds(300);
    Liveness liveness(settings);
    const auto lostAfter = [&](double registeredFor) {
        return [&liveness, registeredFor](Outbox& out, auto now) {
            liveness.connecting(now);
            liveness.registered(now);
            liveness.closed(now + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(registeredFor)));
            liveness.scheduleReconnect(now, out);
        };
    };
    play({
        {0, lostAfter(0), {"log: reconnecting in 10 s"}},
        {9,
         [&](Outbox&, auto now) {
             EXPECT_FALSE(liveness.reconnectDue(now));
             EXPECT_EQ(liveness.nextWake(std::nullopt), at(10));
         },
         {}},
        {10,
         [&](Outbox&, auto now) {
             EXPECT_TRUE(liveness.reconnectDue(now));
             EXPECT_FALSE(liveness.reconnectDue(now));  // once
         },
         {}},
        {20, lostAfter(299), {"log: reconnecting in 20 s"}},
        {40, lostAfter(0), {"log: reconnecting in 25 s"}},
        {70, lostAfter(0), {"log: reconnecting in 25 s"}},
        {100, lostAfter(300), {"log: reconnecting in 10 s"}},
        {110,
         [&](Outbox& out, auto now) {
             liveness.stopping();
             EXPECT_FALSE(liveness.reconnectDue(now));
             liveness.connecting(now);
             liveness.heard(now);
             liveness.quitSent(now);
             const LinkView link{true, true};
             EXPECT_EQ(liveness.nextWake(link), at(112));  // only the QUIT's deadline counts
             liveness.check(link, now + seconds(1), out);
         },
         {}},
        {112,
         [&](Outbox& out, auto now) {
             liveness.check({true, true}, now, out);
         },
         {"drop: no answer to QUIT within 2 s"}},
    });
}

TEST(ChannelMembershipTest, JoinsRetriesRefusalsAndRejoinsAfterKicks) {
    IrcSettings settings = baseSettings();
    settings.channels = {{"#dice", ""}, {"#Locked", "sesame"}, {"#locked", ""}};
    ChannelMembership channels(settings);
    const auto mapping = CaseMapping::rfc1459;
    play({
        {0,
         [&](Outbox& out, auto now) { channels.joinAll(now, out); },
         {"> JOIN #dice", "> JOIN #Locked sesame"}},
        {1,
         [&](Outbox& out, auto now) { channels.onJoin("#DICE", true, mapping, now, out); },
         {"log: joined #dice"}},
        {1,
         [&](Outbox& out, auto now) { channels.onJoin("#forwarded", true, mapping, now, out); },
         {"log: leaving #forwarded: the server put the bot in a channel it was not told to join",
          "> PART #forwarded"}},
        {2,
         [&](Outbox& out, auto now) {
             channels.onRefused("#locked", "474", "banned", true, mapping, now, out);
             EXPECT_TRUE(channels.settled(now));
         },
         {"log: cannot join #Locked (474: banned); retrying in 60 s"}},
        {3,
         [&](Outbox& out, auto now) {
             channels.onRefused("#locked", "474", "banned", true, mapping, now, out);
         },
         {}},
        {62, [&](Outbox& out, auto now) { channels.tick(now, out); }, {"> JOIN #Locked sesame"}},
        {70,
         [&](Outbox& out, auto now) {
             EXPECT_FALSE(channels.settled(now));
             channels.onRemoved("#dice", false, "op", "behave", mapping, now, out);
         },
         {"log: kicked from #dice by op (behave); rejoining in 10 s"}},
        {80, [&](Outbox& out, auto now) { channels.tick(now, out); }, {"> JOIN #dice"}},
        {122,
         [&](Outbox& out, auto now) { channels.tick(now, out); },
         {"log: cannot join #Locked (no answer within 60 s); retrying in 120 s"}},
        {131,
         [&](Outbox& out, auto now) { channels.onInvite("#locked", "op", mapping, now, out); },
         {"log: invited to #Locked by op; joining", "> JOIN #Locked sesame"}},
        {132,
         [&](Outbox& out, auto now) {
             settings.channels = {{"#dice", ""}, {"#new", ""}};
             channels.reconcile(settings, mapping, true, now, out);
             EXPECT_EQ(channels.size(), 2u);
         },
         {"> PART #Locked", "> JOIN #new"}},
    });
}

TEST(AnsweringTest, AnswersInConfiguredChannelsAndPrivatelyAndCtcpVersionInBursts) {
    IrcSettings settings = baseSettings();
    Answering answering(
        [](const std::string& sender, const std::string& target, const std::string& text) {
            return hostkit::ModuleOutcome{
                composeReply(sender, target, text, static_cast<std::uint32_t>(kRollSecond)),
                kRollSecond,
                {}};
        },
        settings);
    ChannelMembership channels(settings);
    const std::string nick = "zvbot", chanTypes = "#&", prefixes = "@+", none, user = "zvdice";
    const AnswerView view{
        nick, CaseMapping::rfc1459, true, chanTypes, prefixes, channels, none, none, user, 512};
    Outbox out;
    const auto privmsg = [&](const std::string& line, double when) {
        return answering.onPrivmsg(*hostkit::parseIrcLine(line), view, at(when), out);
    };
    const auto channelReply = privmsg(":ann!a@h PRIVMSG @#DICE :#ZVdamage 3 3", 0);
    ASSERT_TRUE(channelReply);
    EXPECT_EQ(channelReply->requester, "a@h");
    EXPECT_EQ(channelReply->wireTarget, "@#DICE");
    ASSERT_EQ(channelReply->lines.size(), 1u);
    EXPECT_EQ(shown(channelReply->lines[0]), "NOTICE @#DICE :ann -> ...");
    ASSERT_TRUE(channelReply->answered);
    EXPECT_EQ(channelReply->answered->second, kRollSecond);
    const auto privateReply = privmsg(":bob!b@h PRIVMSG ZVBOT :#ZVdamage 3 3", 1);
    ASSERT_TRUE(privateReply);
    EXPECT_EQ(privateReply->wireTarget, "bob");
    EXPECT_FALSE(privmsg(":ann!a@h PRIVMSG #elsewhere :#ZVdamage 3 3", 2));
    EXPECT_FALSE(privmsg(":zvbot!z@h PRIVMSG #dice :#ZVdamage 3 3", 2));
    EXPECT_FALSE(privmsg(":ann!a@h PRIVMSG #dice :hello", 2));
    for (int i = 0; i < 3; ++i) {
        const auto version = privmsg(":eve!e@h PRIVMSG zvbot :\x01VERSION\x01", 3);
        ASSERT_TRUE(version);
        EXPECT_EQ(version->requester, "ctcp eve");
        EXPECT_FALSE(version->answered);
    }
    EXPECT_FALSE(privmsg(":eve!e@h PRIVMSG zvbot :\x01VERSION\x01", 3));  // the burst is spent
    EXPECT_TRUE(privmsg(":eve!e@h PRIVMSG zvbot :\x01VERSION\x01", 13));
    EXPECT_TRUE(out.items.empty());
}

TEST(RegistrationTest, LogsInWithSaslPlainWhereOfferedAndByNickServWhereNot) {
    IrcSettings login = baseSettings();
    login.saslAccount = "zvbot";
    login.saslPassword = "hunter2";
    login.nickservIdentify = true;
    const auto cap = [](const std::string& line) { return hostkit::parseIrcLine(line)->params; };
    {
        Registration registration(login);
        play({
            {0,
             [&](Outbox& out, auto) {
                 EXPECT_TRUE(registration.open(true, true, false, out));
                 registration.sendUser("ZVdice dice bot", out);
             },
             {"> CAP LS 302", "> USER zvdice 0 * :ZVdice dice bot"}},
            {1,
             [&](Outbox& out, auto) {
                 EXPECT_FALSE(registration.onCap(cap(":srv CAP * LS * :multi-prefix"), out));
                 EXPECT_TRUE(registration.onCap(cap(":srv CAP * LS :sasl=PLAIN"), out));
                 registration.requestSasl(out);
             },
             {"> CAP REQ sasl"}},
            {2,
             [&](Outbox& out, auto) { registration.onCap(cap(":srv CAP * ACK :sasl"), out); },
             {"log: SASL PLAIN chosen: SCRAM-SHA-256 not offered (PLAIN)",
              "log: logging in as zvbot with SASL PLAIN", "> AUTHENTICATE PLAIN"}},
            {3,
             [&](Outbox& out, auto) { registration.onAuthenticate("+", out); },
             {"> AUTHENTICATE enZib3QAenZib3QAaHVudGVyMg=="}},
            {4,
             [&](Outbox& out, auto) { registration.onSaslSucceeded(out); },
             {"log: SASL authentication succeeded", "> CAP END"}},
            {5, [&](Outbox& out, auto) { registration.welcomed(out); }, {}},
        });
    }
    {
        Registration registration(login);
        play({
            {0,
             [&](Outbox& out, auto) { EXPECT_FALSE(registration.open(false, false, false, out)); },
             {"drop: the link is not verified TLS; not sending credentials over it"}},
        });
    }
    {
        Registration registration(login);
        play({
            {0,
             [&](Outbox& out, auto) {
                 registration.open(true, true, false, out);
                 EXPECT_TRUE(registration.onCap(cap(":srv CAP * LS :multi-prefix"), out));
                 registration.requestSasl(out);
             },
             {"> CAP LS 302",
              "log: the server offers no SASL; identifying to NickServ after registration",
              "> CAP END"}},
            {1,
             [&](Outbox& out, auto) { registration.welcomed(out); },
             {"log: identifying to NickServ as zvbot",
              "> PRIVMSG NickServ :IDENTIFY zvbot hunter2"}},
        });
    }
}

TEST(ServerFeaturesTest, HeedsTheTokensTheCoreUsesAndKeepsTheFirstSaneLineLen) {
    using Changed = ServerFeatures::Changed;
    ServerFeatures features;
    const struct {
        std::string_view token;
        Changed changed;
    } cases[] = {
        {"CASEMAPPING=ascii", Changed::caseMapping},
        {"CASEMAPPING=ascii", Changed::nothing},
        {"CASEMAPPING=klingon", Changed::nothing},
        {"NICKLEN=9", Changed::nickLen},
        {"LINELEN=10", Changed::nothing},
        {"LINELEN=1024", Changed::nothing},
        {"LINELEN=2048", Changed::nothing},
        {"CHANTYPES=", Changed::nothing},
        {"STATUSMSG=@+", Changed::nothing},
        {"MONITOR=100", Changed::monitor},
        {"EXCEPTS", Changed::nothing},
    };
    for (const auto& each : cases)
        EXPECT_EQ(features.apply(each.token), each.changed) << each.token;
    EXPECT_EQ(features.caseMapping, CaseMapping::ascii);
    EXPECT_EQ(features.nickLen, 9u);
    EXPECT_EQ(features.lineLimit(), 1024u);
    EXPECT_EQ(features.chanTypes, "#&");
    EXPECT_EQ(features.statusPrefixes, "@+");
}

}  // namespace
}  // namespace zvdice::bot::irc
