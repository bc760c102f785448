// The protocol core against a hostile or broken server, as transcripts: each
// queue stays within its bound at the scale of a flood, every refusal is
// retried, and the server's announcements are taken no further than sense.
#include <gtest/gtest.h>

#include "irc_transcript.h"

namespace zvdice::bot::irc {
namespace {

using std::chrono::milliseconds;

// Registered with the burst spent, so lines wait in the queue: the state a
// flood finds the bot in.
class Flooded : public Transcript {
protected:
    void SetUp() override {
        IrcSettings settings = baseSettings();
        settings.floodBurst = 5;
        settings.channels = {{"#dice", ""}, {"#more", ""}};
        make(settings);
        keep(client_->start(at(0)));
        keep(client_->connected(at(0), {true, true}));
        server(":srv CAP * LS :multi-prefix", 0);
        server(":srv 001 zvbot :Welcome", 0);  // CAP, NICK, USER, CAP END, JOIN: five
        server(":zvbot!zvdice@bot.host JOIN #dice", 0);
        server(":zvbot!zvdice@bot.host JOIN #more", 0);
    }
    // Every line that goes out until `until`, one token a second.
    Lines drain(double from, double until) {
        Lines sent;
        for (double t = from; t <= until; t += 1) {
            for (auto& line : tick(t)) sent.push_back(std::move(line));
        }
        return sent;
    }
};

TEST_F(Flooded, APingFloodLeavesOnePongWaitingWithTheNewestToken) {
    // Once the queued JOIN is gone, the pace is one line a second.
    EXPECT_EQ(drain(1, 1), Lines{"JOIN #more"});
    for (int i = 0; i < 100000; ++i) server("PING :token" + std::to_string(i), 1.5);
    EXPECT_EQ(client_->queuedControlLines(), 1u);
    EXPECT_LT(client_->heldBytes(), 100u);
    EXPECT_EQ(drain(2, 4), Lines{"PONG token99999"});
}

TEST_F(Flooded, RepliesWaitBehindAFewProtocolLinesAtMost) {
    drain(1, 1);
    // Ten channels the bot never asked for: ten PARTs to send, then a command.
    for (int i = 0; i < 10; ++i) server(":zvbot!u@h JOIN #spam" + std::to_string(i), 1.5);
    server(":alice!a@h PRIVMSG #dice :#ZVdamage 3 3", 1.5);
    const Lines sent = drain(2, 12);
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[FairQueue::kControlRun], "NOTICE #dice :alice -> ...");
    EXPECT_EQ(seen<event::LeftUnwanted>().size(), 10u);
}

TEST_F(Flooded, AServerThatMakesTheBotQueueProtocolLinesWithoutEndIsLeft) {
    for (int i = 0; i < 1000 && !last_.close; ++i) {
        server(":zvbot!u@h JOIN #spam" + std::to_string(i), 1);
    }
    EXPECT_TRUE(last_.close);
    const std::size_t bound = IrcClient::kControlLines + 2 * 2;
    EXPECT_EQ(seen<event::Disconnected>(),
              (std::vector<event::Disconnected>{{"the server made the bot queue more than " +
                                                 std::to_string(bound) + " protocol lines"}}));
    EXPECT_EQ(seen<event::LeftUnwanted>().size(), bound + 1);
    EXPECT_TRUE(saw(event::Reconnecting{seconds(10)}));
}

TEST_F(Flooded, OneIsonAndOneNickClaimAtATime) {
    // Registered under another nick: the watch runs on ISON.
    IrcSettings settings = baseSettings();
    make(settings);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    server(":srv 433 * zvbot :in use", 0);
    server(":srv 001 zvbot_ :Welcome", 0);
    // Answers to an ISON never sent claim nothing.
    for (int i = 0; i < 20000; ++i) EXPECT_EQ(server(":srv 303 zvbot_ :", 1), Lines{});
    EXPECT_EQ(tick(60), Lines{"ISON zvbot"});
    Lines sent;
    for (int i = 0; i < 20000; ++i) {
        for (auto& line : server(":srv 303 zvbot_ :", 61)) sent.push_back(line);
    }
    EXPECT_EQ(sent, Lines{"NICK zvbot"});
    // Lost the race; the next ISON comes at its time, not before.
    server(":srv 433 zvbot_ zvbot :in use", 62);
    EXPECT_TRUE(saw(event::NickStillTaken{"zvbot"}));
    EXPECT_EQ(last_.wakeAt, at(120));
}

TEST_F(Transcript, AnEndlessCapabilityListEndsTheConnection) {
    for (const std::size_t fillerBytes : {1000u, 0u}) {
        SCOPED_TRACE(fillerBytes);
        const std::string filler(fillerBytes, 'x');
        make();
        keep(client_->start(at(0)));
        keep(client_->connected(at(0), {true, true}));
        std::size_t lines = 0;
        while (!last_.close && lines < 1000000) {
            server(":srv CAP * LS * :" + filler, 1);
            ++lines;
            ASSERT_LE(client_->heldBytes(), IrcClient::kCapListBytes + 200);
        }
        EXPECT_TRUE(last_.close);
        EXPECT_TRUE(saw(event::Disconnected{"the server's capability list is longer than 64 KiB"}));
        EXPECT_EQ(last_.wakeAt, at(11));  // the usual back-off
    }
}

TEST_F(Transcript, AnyErrorAboutAChannelBeingJoinedIsARefusalRetriedWithTheBackOff) {
    for (const std::string numeric : {"470", "479", "480", "515"}) {  // NOLINT: copies are cheap
        SCOPED_TRACE(numeric);
        make();
        keep(client_->start(at(0)));
        keep(client_->connected(at(0), {true, true}));
        server(":srv 001 zvbot :Welcome", 0);
        server(":srv " + numeric + " zvbot #dice #elsewhere :Not now", 1);
        EXPECT_TRUE(saw(event::JoinRefused{"#dice", numeric, "Not now", seconds(60)}));
        EXPECT_EQ(tick(61), Lines{"JOIN #dice"});
    }
    // Forwarded: the channel the server put the bot in is left, never answered in.
    EXPECT_EQ(server(":zvbot!zvdice@h JOIN #elsewhere", 62), Lines{"PART #elsewhere"});
    EXPECT_TRUE(saw(event::LeftUnwanted{"#elsewhere"}));
    EXPECT_EQ(server(":alice!a@h PRIVMSG #elsewhere :#ZVmake1", 62), Lines{});
    // Errors about channels not being joined are not refusals.
    server(":zvbot!zvdice@h JOIN #dice", 63);
    server(":srv 482 zvbot #dice :You're not channel operator", 64);
    EXPECT_EQ(client_->channels()[0].status, IrcClient::ChannelStatus::joined);
}

TEST_F(Transcript, AJoinNeverAnsweredIsRetriedAndHoldsNoOtherChannelsReplies) {
    IrcSettings settings = baseSettings();
    settings.channels = {{"#dice", ""}, {"#silent", ""}};
    make(settings);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    server(":srv 001 zvbot :Welcome", 0);
    server(":zvbot!zvdice@h JOIN #dice", 0);
    EXPECT_EQ(server(":alice!a@h PRIVMSG #dice :#ZVdamage 3 3", 1),
              Lines{"NOTICE #dice :alice -> ..."});
    EXPECT_EQ(last_.wakeAt, at(60));
    EXPECT_EQ(tick(60), Lines{});
    EXPECT_TRUE(saw(event::JoinRefused{"#silent", "", "", seconds(60)}));
    EXPECT_EQ(tick(120), Lines{"JOIN #silent"});
    EXPECT_EQ(client_->channels()[1].retryAt, at(180));
}

TEST_F(Transcript, TheSameChannelTwiceIsJoinedOnceUnderTheServersCaseMapping) {
    IrcSettings settings = baseSettings();
    settings.channels = {{"#dice", ""}, {"#DICE", ""}, {"#Dice", "k"}, {"#a[", ""}, {"#a{", ""}};
    make(settings);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 0), (Lines{"JOIN #dice k", "JOIN #a["}));
    server(":zvbot!zvdice@h JOIN #dice", 0);
    // Under ascii, [ and { are different: the second channel is joined too.
    EXPECT_EQ(server(":srv 005 zvbot CASEMAPPING=ascii :ok", 0), Lines{"JOIN #a{"});
    server(":zvbot!zvdice@h JOIN #a[", 0);
    server(":zvbot!zvdice@h JOIN #a{", 0);
    EXPECT_EQ(client_->channels().size(), 3u);
    EXPECT_EQ(seen<event::Joined>().size(), 3u);
}

TEST_F(Transcript, ANickTheServerForcesStartsTheRegainWatch) {
    for (const bool monitor : {false, true}) {
        SCOPED_TRACE(monitor);
        make();
        registerAs();
        if (monitor) server(":srv 005 zvbot MONITOR=100 :ok", 0);
        EXPECT_EQ(server(":zvbot!zvdice@h NICK Guest4242", 5),
                  monitor ? Lines{"MONITOR + zvbot"} : Lines{});
        EXPECT_TRUE(saw(event::NickChanged{"Guest4242", false}));
        if (!monitor) {
            EXPECT_EQ(last_.wakeAt, at(65));
            EXPECT_EQ(tick(65), Lines{"ISON zvbot"});
        }
    }
}

TEST_F(Transcript, AForcedPartIsReportedAndRejoinedLikeAKickAndRepeatsBackOff) {
    make();
    registerAs();
    EXPECT_EQ(server(":zvbot!zvdice@h PART #dice :requested by an operator", 100), Lines{});
    EXPECT_TRUE(saw(event::Removed{"#dice", true, "", "requested by an operator", seconds(10)}));
    // Kicked again each time soon after coming back: 10, 20, 40 ... up to 30 min.
    double now = 100;
    std::vector<std::int64_t> delays;
    for (int round = 0; round < 10; ++round) {
        const auto removal = seen<event::Removed>().back();
        delays.push_back(removal.rejoinIn->count());
        now += static_cast<double>(removal.rejoinIn->count());
        EXPECT_EQ(tick(now).back(), "JOIN #dice");  // after a PING of ours, when quiet long
        server(":zvbot!zvdice@h JOIN #dice", now);
        server(":op!o@h KICK #dice zvbot :again", now + 1);
        now += 1;
    }
    EXPECT_EQ(delays, (std::vector<std::int64_t>{10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800}));
    // After a quiet stay, the configured delay again.
    now += 1800;
    tick(now);
    server(":zvbot!zvdice@h JOIN #dice", now);
    server(":op!o@h KICK #dice zvbot :much later", now + 600);
    EXPECT_EQ(seen<event::Removed>().back().rejoinIn, seconds(10));
}

TEST_F(Transcript, RefusalsThatAnswerNoJoinAreReportedOnceAMinute) {
    make();
    registerAs();
    for (int i = 0; i < 1000; ++i) server(":srv 474 zvbot #dice :Cannot join channel (+b)", 1);
    server(":srv 474 zvbot #dice :Cannot join channel (+b)", 61);
    EXPECT_EQ(seen<event::JoinRefused>(),
              (std::vector<event::JoinRefused>(
                  2, {"#dice", "474", "Cannot join channel (+b)", std::nullopt})));
    EXPECT_EQ(client_->channels()[0].status, IrcClient::ChannelStatus::joined);
}

TEST_F(Transcript, StatusPrefixesAndChannelTypesAreTakenNoFurtherThanSense) {
    IrcSettings settings = baseSettings();
    settings.channels = {{"#dice", ""}, {"&t", ""}};
    const struct {
        const char* isupport;
        const char* target;
        bool answered;
    } cases[] = {
        {"CHANTYPES=#& STATUSMSG=~&@%+", "&t", true},
        {"CHANTYPES=#& STATUSMSG=~&@%+", "@&t", true},
        {"CHANTYPES=#& STATUSMSG=~&@%+", "~@#dice", true},
        {"STATUSMSG=@#+", "#dice", true},
        {"STATUSMSG=@#+", "@#dice", true},
        {"CHANTYPES=#", "&t", false},  // not a channel on this server
        {"STATUSMSG=@", "@#unknown", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.isupport) + " " + each.target);
        make(settings);
        registerAs();
        server(std::string(":srv 005 zvbot ") + each.isupport + " :ok", 0);
        EXPECT_EQ(server(std::string(":alice!a@h PRIVMSG ") + each.target + " :#ZVdamage 3 3", 1),
                  each.answered ? Lines{std::string("NOTICE ") + each.target + " :alice -> ..."}
                                : Lines{});
    }
}

TEST_F(Transcript, RepliesCutForALongerLineAreNotHeldOverToAServerWithShorterOnes) {
    IrcSettings settings = baseSettings();
    settings.floodBurst = 5;
    make(settings);
    registerAs();                                              // the burst is spent: replies wait
    server(":srv 005 zvbot LINELEN=1024 LINELEN=600 :ok", 0);  // the first one holds
    EXPECT_EQ(client_->lineLimit(), 1024u);
    server(":alice!a@h PRIVMSG #dice :#ZVdamage 200 3", 0.5);  // one line over 512 bytes
    server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 0.5);
    keep(client_->disconnected("gone", at(0.6)));
    tick(10.6);
    keep(client_->connected(at(10.6), {true, true}));
    server(":srv 001 zvbot :Welcome", 10.6);
    EXPECT_EQ(server(":zvbot!zvdice@h JOIN #dice", 11), Lines{"NOTICE #dice :bob -> ..."});
    EXPECT_TRUE(saw(event::Dropped{event::Dropped::Why::overLineLimit, {}, {}, 1, {}}));
}

TEST_F(Transcript, ReloadAppliesLimitsAtOnceKeepsSendersAndLeavesTlsToTheNextConnection) {
    IrcSettings settings = baseSettings();
    settings.floodBurst = 5;
    settings.senderCommands = 2;
    make(settings);
    registerAs();
    tick(10);
    for (int i = 0; i < 3; ++i) server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 10);
    EXPECT_EQ(seen<event::Answered>().size(), 2u);  // the third one starts bob's ignoring
    // Eight players at once: three lines go with the burst, five wait.
    for (int i = 0; i < 8; ++i) {
        const std::string player = "p" + std::to_string(i);
        server(":" + player + "!" + player + "@h PRIVMSG #dice :#ZVdamage 3 3", 10);
    }
    EXPECT_EQ(last_.wakeAt, at(11));

    // Faster pacing at once; bob is still ignored; a certificate and a new
    // server wait for the next connection.
    settings.floodInterval = milliseconds(100);
    settings.senderCommands = 100;
    settings.tlsCertFile = "bot.pem";
    settings.host = "irc.example.org";
    keep(client_->reload(settings, at(10.05)));
    EXPECT_TRUE(saw(event::Reloaded{{"server", "tls-cert"}}));
    EXPECT_EQ(tick(10.1), Lines{"NOTICE #dice :p3 -> ..."});
    EXPECT_EQ(last_.wakeAt, at(10.2));
    EXPECT_EQ(server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 10.2),
              Lines{"NOTICE #dice :p4 -> ..."});
    EXPECT_EQ(seen<event::Answered>().size(), 2u + 8u);

    // The next connection goes to the new server; its login is planned with
    // what the transport presented, not with what the settings now name.
    keep(client_->disconnected("gone", at(11)));
    tick(21);
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.org", 6697, true}));
    keep(client_->connected(at(21), {true, true, false}));
    EXPECT_EQ(server(":srv CAP * LS :sasl=EXTERNAL", 21), Lines{"CAP END"});
}

TEST_F(Transcript, AServerThatStopsReadingGetsNoMoreThanAFewKiB) {
    make();
    registerAs();
    keep(client_->writeBacklog(IrcClient::kRepliesHeldBackAbove, at(1)));
    EXPECT_EQ(server(":alice!a@h PRIVMSG #dice :#ZVdamage 3 3", 1), Lines{});
    EXPECT_EQ(server("PING :still there", 1), Lines{"PONG :still there"});
    keep(client_->writeBacklog(IrcClient::kAllHeldBackAbove, at(2)));
    EXPECT_EQ(server("PING :anyone", 2), Lines{});
    EXPECT_EQ(client_->queuedReplyLines(), 1u);
    EXPECT_EQ(keep(client_->writeBacklog(0, at(3))),
              (Lines{"PONG anyone", "NOTICE #dice :alice -> ..."}));
}

TEST_F(Transcript, TheFinalQuitIsShownUnderVerbose) {
    IrcSettings settings = baseSettings();
    settings.verbose = true;
    settings.serverPassword = "letmein";
    make(settings);
    registerAs();
    keep(client_->stop("terminated", at(5)));
    EXPECT_TRUE(saw(event::Traffic{true, "QUIT terminated"}));
    EXPECT_TRUE(saw(event::Traffic{true, "PASS <hidden>"}));
    EXPECT_TRUE(saw(event::Traffic{false, ":srv 001 zvbot :Welcome"}));
}

}  // namespace
}  // namespace zvdice::bot::irc
