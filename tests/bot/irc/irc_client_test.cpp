// The IRC protocol core as transcripts: timed server lines in, the exact
// client lines, wake times and connection actions out.
#include "bot/irc/core/irc_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "module/plugin/dispatch.h"

namespace zvdice::bot::irc {
namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

constexpr std::int64_t kRollSecond = 1000000000;
const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

Clock::time_point at(double secondsIn) {
    return kStart +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsIn));
}

IrcConfig baseConfig() {
    IrcConfig config;
    config.host = "irc.example.net";
    config.port = 6697;
    config.tls = true;
    config.nick = "zvbot";
    config.username = "zvdice";
    config.realname = "ZVdice dice bot";
    config.channels = {{"#dice", ""}};
    // Pacing has a test of its own; elsewhere it would only hide the lines.
    config.floodBurst = 50;
    return config;
}

// A reply line shown up to the player's name: the dice are the module's
// business, which lines go where and when is the client's.
std::string shown(const std::string& wire) {
    std::string line = wire.substr(0, wire.size() - 2);  // CR LF
    if (const std::size_t arrow = line.find(" -> ");
        line.rfind("NOTICE ", 0) == 0 && arrow != std::string::npos) {
        line = line.substr(0, arrow + 4) + "...";
    }
    return line;
}

class Transcript : public ::testing::Test {
protected:
    void make(IrcConfig config = baseConfig()) {
        client_ = std::make_unique<IrcClient>(
            std::move(config),
            [](const std::string& sender, const std::string& target, const std::string& text) {
                return hostkit::ModuleOutcome{
                    composeReply(sender, target, text, static_cast<std::uint32_t>(kRollSecond)),
                    kRollSecond,
                    {}};
            },
            log_);
    }

    Lines keep(Actions actions) {
        last_ = actions;
        Lines lines;
        for (const auto& line : actions.lines) lines.push_back(shown(line));
        return lines;
    }
    Lines server(const std::string& line, double when) {
        return keep(client_->received(line, at(when)));
    }
    Lines tick(double when) { return keep(client_->tick(at(when))); }

    // Connected and welcomed as `nick`, in #dice, at time 0.
    void registerAs(const std::string& nick = "zvbot") {
        keep(client_->start(at(0)));
        keep(client_->connected(at(0), {true, true}));
        server(":srv CAP * LS :multi-prefix", 0);
        server(":srv 001 " + nick + " :Welcome", 0);
        server(":" + nick + "!zvdice@bot.host JOIN #dice", 0);
    }

    bool logged(const std::string& text) const {
        return logText_.str().find(text) != std::string::npos;
    }

    std::ostringstream logText_;
    BotLog log_{logText_};
    std::unique_ptr<IrcClient> client_;
    Actions last_;
};

TEST_F(Transcript, RegistersJoinsAnswersAndStops) {
    make();
    EXPECT_EQ(keep(client_->start(at(0))), Lines{});
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
    EXPECT_EQ(last_.wakeAt, at(30));  // the connect timeout
    EXPECT_EQ(keep(client_->connected(at(1), {true, true})),
              (Lines{"CAP LS 302", "NICK zvbot", "USER zvdice 0 * :ZVdice dice bot"}));
    EXPECT_EQ(server(":srv CAP * LS * :multi-prefix", 1), Lines{});
    EXPECT_EQ(server(":srv CAP * LS :sasl", 1), Lines{"CAP END"});
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 1), Lines{"JOIN #dice"});
    EXPECT_TRUE(logged("registered as zvbot"));
    EXPECT_EQ(server(":zvbot!zvdice@bot.host JOIN :#dice", 1), Lines{});
    EXPECT_TRUE(logged("joined #dice"));
    EXPECT_EQ(server(":alice!a@alice.host PRIVMSG #dice :#ZVdamage 3 3", 2),
              Lines{"NOTICE #dice :alice -> ..."});
    EXPECT_TRUE(
        logged("answered: zvdice-bot replay --at 1000000000 --nick 'alice' --target "
               "'#dice' '#ZVdamage 3 3'"));
    EXPECT_EQ(server(":alice!a@alice.host PRIVMSG zvbot :#ZVdamage 3 3", 2),
              Lines{"NOTICE alice :alice -> ..."});
    EXPECT_EQ(server(":alice!a@alice.host PRIVMSG #dice :just chatting", 2), Lines{});
    EXPECT_EQ(server("PING :srv", 3), Lines{"PONG srv"});
    EXPECT_EQ(server(":srv WHATEVER unknown verbs :are ignored", 3), Lines{});
    EXPECT_EQ(last_.wakeAt, at(3 + 120));  // ping after silence
    EXPECT_EQ(keep(client_->stop("terminated", at(4))), Lines{"QUIT terminated"});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(last_.finished);
}

TEST_F(Transcript, PingsASilentServerAndLeavesItWhenItStaysSilent) {
    make();
    registerAs();
    EXPECT_EQ(tick(120), Lines{"PING zvdice"});
    EXPECT_EQ(last_.wakeAt, at(180));
    EXPECT_EQ(tick(180), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(logged("disconnected: no answer to PING within 60 s"));
    EXPECT_EQ(last_.wakeAt, at(190));
    EXPECT_EQ(tick(190), Lines{});
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
}

TEST_F(Transcript, GivesUpOnAServerThatNeverWelcomesTheBot) {
    make();
    keep(client_->start(at(0)));
    keep(client_->connected(at(1), {true, true}));
    server(":srv CAP * LS :sasl", 1);
    EXPECT_EQ(last_.wakeAt, at(90));
    EXPECT_EQ(tick(90), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(logged("disconnected: not registered within 90 s"));
}

TEST_F(Transcript, LogsInWithSaslAndAServerPassword) {
    IrcConfig config = baseConfig();
    config.saslAccount = "dice";
    config.saslPassword = "s3cret";
    config.serverPassword = "letmein";
    make(config);
    keep(client_->start(at(0)));
    EXPECT_EQ(
        keep(client_->connected(at(0), {true, true})),
        (Lines{"PASS letmein", "CAP LS 302", "NICK zvbot", "USER zvdice 0 * :ZVdice dice bot"}));
    EXPECT_EQ(server(":srv CAP * LS :sasl=EXTERNAL,PLAIN", 0), Lines{"CAP REQ sasl"});
    EXPECT_EQ(server(":srv CAP * ACK :sasl", 0), Lines{"AUTHENTICATE PLAIN"});
    // base64 of "dice\0dice\0s3cret"
    EXPECT_EQ(server("AUTHENTICATE +", 0), Lines{"AUTHENTICATE ZGljZQBkaWNlAHMzY3JldA=="});
    EXPECT_EQ(server(":srv 903 zvbot :SASL authentication successful", 0), Lines{"CAP END"});
    EXPECT_TRUE(logged("with SASL PLAIN"));
    EXPECT_FALSE(logged("s3cret"));
    EXPECT_FALSE(logged("letmein"));
}

TEST_F(Transcript, IdentifiesToNickServWhenTheServerOffersNoSasl) {
    IrcConfig config = baseConfig();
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
    EXPECT_EQ(server(":srv 904 zvbot :SASL authentication failed", 0), Lines{"CAP END"});
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 0), Lines{"JOIN #dice"});
    EXPECT_TRUE(logged("registered without logging in as dice"));
}

TEST_F(Transcript, CredentialsOverAnUnverifiedLinkAreWarnedOfOrWithheld) {
    IrcConfig config = baseConfig();
    config.serverPassword = "letmein";
    make(config);
    keep(client_->start(at(0)));
    EXPECT_EQ(keep(client_->connected(at(0), {false, false})), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(logged("disconnected: the link is not verified TLS"));

    config.allowPlaintextCredentials = true;
    make(config);
    keep(client_->start(at(0)));
    EXPECT_EQ(keep(client_->connected(at(0), {false, false})).front(), "PASS letmein");
    EXPECT_TRUE(logged("credentials over plain text"));
}

TEST_F(Transcript, TakenNickIsVariedWithinTheLengthLimitAndRegainedLater) {
    IrcConfig config = baseConfig();
    config.nick = "ZVdiceBot";
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv 433 * ZVdiceBot :Nickname already in use", 0), Lines{"NICK ZVdiceBot_"});
    EXPECT_TRUE(logged("nick ZVdiceBot is taken; trying ZVdiceBot_"));
    // Too long for a server that allows 9: shorter, never the same again.
    EXPECT_EQ(server(":srv 432 * ZVdiceBot_ :Erroneous nickname", 0), Lines{"NICK ZVdiceBo_"});
    EXPECT_TRUE(logged("nick ZVdiceBot_ is refused (Erroneous nickname); trying ZVdiceBo_"));
    EXPECT_EQ(server(":srv 433 * ZVdiceBo_ :Nickname already in use", 0), Lines{"NICK ZVdiceBo1"});
    EXPECT_EQ(server(":srv 001 ZVdiceBo1 :Welcome", 1), Lines{"JOIN #dice"});
    server(":ZVdiceBo1!zvdice@h JOIN #dice", 1);
    server(":srv 005 ZVdiceBo1 NICKLEN=9 :are supported", 1);
    EXPECT_EQ(last_.wakeAt, at(61));  // the first ISON
    EXPECT_EQ(tick(61), Lines{"ISON ZVdiceBot"});
    EXPECT_EQ(server(":srv 303 ZVdiceBo1 :ZVdiceBot", 61), Lines{});
    EXPECT_EQ(tick(121), Lines{"ISON ZVdiceBot"});
    EXPECT_EQ(server(":srv 303 ZVdiceBo1 :", 121), Lines{"NICK ZVdiceBot"});
    EXPECT_EQ(server(":ZVdiceBo1!zvdice@h NICK :ZVdiceBot", 121), Lines{});
    EXPECT_TRUE(logged("regained nick ZVdiceBot"));
    EXPECT_EQ(client_->nick(), "ZVdiceBot");
}

TEST_F(Transcript, RegainsTheNickThroughMonitorWhenOffered) {
    make();
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    server(":srv 433 * zvbot :in use", 0);
    server(":srv 001 zvbot_ :Welcome", 0);
    EXPECT_EQ(server(":srv 005 zvbot_ MONITOR=100 :are supported", 0), Lines{"MONITOR + zvbot"});
    EXPECT_EQ(server(":srv 731 zvbot_ :zvbot", 5), Lines{"NICK zvbot"});
    EXPECT_EQ(server(":zvbot_!zvdice@h NICK zvbot", 5), Lines{"MONITOR - zvbot"});
    EXPECT_TRUE(logged("regained nick zvbot"));
}

TEST_F(Transcript, GivesUpOnNicksAfterBoundedTriesAndReconnectsLater) {
    make();
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    std::set<std::string> tried{"NICK zvbot"};
    for (int attempt = 0; attempt < 30 && !last_.close; ++attempt) {
        for (const auto& line : server(":srv 433 * x :in use", 0)) {
            EXPECT_TRUE(tried.insert(line).second) << line << " sent twice";
        }
    }
    EXPECT_TRUE(last_.close);
    EXPECT_EQ(tried.size(), 15u);
    EXPECT_TRUE(tried.count("NICK zvbot9"));
    EXPECT_EQ(last_.wakeAt, at(10));
}

TEST_F(Transcript, RejoinsAfterAKickAndRetriesRefusedChannelsWithBackOff) {
    IrcConfig config = baseConfig();
    config.channels = {{"#dice", ""}, {"#locked", "sesame"}};
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv 001 zvbot :Welcome", 0), (Lines{"JOIN #dice", "JOIN #locked sesame"}));
    server(":zvbot!zvdice@h JOIN #dice", 0);
    EXPECT_EQ(server(":op!o@h KICK #dice zvbot :behave", 5), Lines{});
    EXPECT_TRUE(logged("kicked from #dice by op (behave); rejoining in 10 s"));
    EXPECT_EQ(server(":srv 474 zvbot #locked :Cannot join channel (+b)", 5), Lines{});
    EXPECT_TRUE(logged("cannot join #locked (474: Cannot join channel (+b)); retrying in 60 s"));
    EXPECT_EQ(client_->describe(at(5)),
              "registered as zvbot; #dice waiting (retry in 10 s), #locked waiting (retry in 60 "
              "s); 0 reply line(s) queued");
    EXPECT_EQ(last_.wakeAt, at(15));
    EXPECT_EQ(tick(15), Lines{"JOIN #dice"});
    EXPECT_EQ(tick(65), Lines{"JOIN #locked sesame"});
    server(":srv 437 zvbot #locked :Channel is temporarily unavailable", 65);
    EXPECT_TRUE(
        logged("cannot join #locked (437: Channel is temporarily unavailable); "
               "retrying in 120 s"));
    // An invitation does not wait for the back-off.
    EXPECT_EQ(server(":op!o@h INVITE zvbot :#locked", 70), Lines{"JOIN #locked sesame"});
    server(":zvbot!zvdice@h JOIN #locked", 70);
    EXPECT_EQ(server(":op!o@h INVITE zvbot :#elsewhere", 71), Lines{});
    EXPECT_EQ(client_->channels()[1].status, IrcClient::ChannelStatus::joined);
}

TEST_F(Transcript, NoRejoinWhenTheDelayIsZeroAndCannotSendIsLoggedOncePerMinute) {
    IrcConfig config = baseConfig();
    config.rejoinDelay = seconds(0);
    make(config);
    registerAs();
    server(":srv 404 zvbot #dice :Cannot send to channel", 1);
    server(":srv 404 zvbot #dice :Cannot send to channel", 2);
    server(":srv 404 zvbot #dice :Cannot send to channel", 62);
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = logText_.str().find("dropped: cannot send to #dice", at)) != std::string::npos;
         ++at) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
    server(":op!o@h KICK #dice zvbot :out", 63);
    EXPECT_TRUE(logged("not rejoining"));
    EXPECT_EQ(tick(1000), Lines{"PING zvdice"});
}

TEST_F(Transcript, FollowsTheServersCaseMappingStatusTargetsAndLineLength) {
    IrcConfig config = baseConfig();
    config.nick = "zv[bot]";
    for (const auto& [mapping, privateAnswer] :
         {std::pair{"rfc1459", true}, std::pair{"ascii", false}}) {
        SCOPED_TRACE(mapping);
        make(config);
        registerAs("zv[bot]");
        server(std::string(":srv 005 zv[bot] CASEMAPPING=") + mapping + " STATUSMSG=@+ :ok", 0);
        EXPECT_EQ(server(":alice!a@h PRIVMSG zv{bot} :#ZVdamage 3 3", 1),
                  privateAnswer ? Lines{"NOTICE alice :alice -> ..."} : Lines{});
        EXPECT_EQ(server(":alice!a@h PRIVMSG @#dice :#ZVdamage 3 3", 2),
                  Lines{"NOTICE @#dice :alice -> ..."});
    }
    // A long reply cut to what the server relays within its announced LINELEN.
    make();
    registerAs();
    server(":srv 005 zvbot LINELEN=100 :ok", 0);
    const Lines lines = client_->received(":alice!a@h PRIVMSG #dice :#ZVdamage 30 3", at(1)).lines;
    EXPECT_GE(lines.size(), 2u);  // one line within 512 bytes
    const std::size_t relayPrefix = std::string(":zvbot!zvdice@bot.host ").size();
    for (const auto& line : lines) {
        if (line.rfind("NOTICE", 0) == 0) {
            EXPECT_LE(relayPrefix + line.size(), 100u) << line;
        }
    }
}

TEST_F(Transcript, ServesPlayersInTurnSoABurstHoldsOthersBackOneLineAtMost) {
    IrcConfig config = baseConfig();
    config.floodBurst = 5;
    make(config);
    registerAs();  // five lines: the burst is spent
    tick(10);      // and full again
    for (int i = 0; i < 10; ++i) server(":flood!f@f.host PRIVMSG #dice :#ZVdamage 3 3", 10);
    EXPECT_EQ(last_.wakeAt, at(11));
    server(":bob!b@b.host PRIVMSG #dice :#ZVdamage 3 3", 10.5);
    EXPECT_EQ(tick(11), Lines{"NOTICE #dice :flood -> ..."});
    EXPECT_EQ(tick(12), Lines{"NOTICE #dice :bob -> ..."});
    EXPECT_EQ(client_->queuedReplyLines(), 4u);
}

TEST_F(Transcript, DropsWhatTheQueueOrTheSenderLimitCannotTake) {
    IrcConfig config = baseConfig();
    config.floodBurst = 5;
    config.queueLines = 2;
    config.senderCommands = 3;
    make(config);
    registerAs();  // the burst is spent: replies wait in the queue
    server(":alice!a@h PRIVMSG #dice :#ZVmake2", 0.1);  // three lines: never in part
    EXPECT_TRUE(logged("dropped: outgoing queue full (2 lines); the reply to alice in #dice"));
    EXPECT_FALSE(logged("answered"));
    for (int i = 0; i < 3; ++i) server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 0.2);
    EXPECT_TRUE(logged("dropped: outgoing queue full (2 lines); the reply to bob in #dice"));
    server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 0.3);
    EXPECT_TRUE(logged("dropped: bob (b@h) gave more than 3 commands in 60 s; ignored for 300 s"));
    EXPECT_EQ(tick(1), Lines{"NOTICE #dice :bob -> ..."});
}

TEST_F(Transcript, KeepsUnsentRepliesOverAReconnectionWhileTheyAreYoung) {
    for (const double joinedAt : {25.0, 60.0}) {
        SCOPED_TRACE(joinedAt);
        IrcConfig config = baseConfig();
        config.floodBurst = 5;
        config.resendWithin = seconds(30);
        make(config);
        registerAs();
        tick(10);
        for (int i = 0; i < 5; ++i) server(":alice!a@h PRIVMSG #dice :#ZVdamage 3 3", 10);
        server(":bob!b@h PRIVMSG #dice :#ZVdamage 3 3", 10);  // held by flood control
        keep(client_->disconnected("connection lost", at(10.5)));
        EXPECT_TRUE(logged("disconnected: connection lost"));
        EXPECT_TRUE(logged("reconnecting in 10 s"));
        tick(20.5);
        keep(client_->connected(at(21), {true, true}));
        EXPECT_EQ(server(":srv 001 zvbot :Welcome", 21), Lines{"JOIN #dice"});
        // Not before the channel is joined again.
        EXPECT_EQ(tick(22), Lines{});
        const Lines resent = server(":zvbot!zvdice@h JOIN #dice", joinedAt);
        if (joinedAt - 10 < 30) {
            EXPECT_EQ(resent, Lines{"NOTICE #dice :bob -> ..."});
            EXPECT_TRUE(logged("resending 1 reply line(s)"));
        } else {
            EXPECT_EQ(resent, Lines{});
            EXPECT_TRUE(logged("dropped: 1 reply line(s) older than 30 s"));
        }
    }
}

TEST_F(Transcript, ReconnectDelayStartsOverOnlyAfterAStableConnection) {
    IrcConfig config = baseConfig();
    config.reconnectMaxDelay = seconds(300);
    make(config);
    registerAs();
    // Thrown out right after registering: the delay keeps growing.
    EXPECT_EQ(server("ERROR :Closing link (banned)", 1), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_TRUE(logged("disconnected: the server said ERROR: Closing link (banned)"));
    EXPECT_EQ(last_.wakeAt, at(11));
    tick(11);
    keep(client_->connected(at(11), {true, true}));
    server(":srv 001 zvbot :Welcome", 11);
    keep(client_->disconnected("server closed the connection", at(12)));
    EXPECT_EQ(last_.wakeAt, at(32));
    tick(32);
    keep(client_->connected(at(32), {true, true}));
    server(":srv 001 zvbot :Welcome", 32);
    for (int t = 100; t <= 400; t += 100) server("PING :keepalive", t);
    keep(client_->disconnected("server closed the connection", at(400)));
    EXPECT_EQ(last_.wakeAt, at(410));
}

TEST_F(Transcript, ReloadJoinsAndPartsChannelsWithoutReconnecting) {
    IrcConfig config = baseConfig();
    config.channels = {{"#dice", ""}, {"#old", ""}};
    make(config);
    registerAs();
    server(":zvbot!zvdice@h JOIN #old", 0);
    config.channels = {{"#DICE", ""}, {"#new", "k"}};
    EXPECT_EQ(keep(client_->reload(config, at(5))), (Lines{"PART #old", "JOIN #new k"}));
    EXPECT_FALSE(last_.close);
    EXPECT_FALSE(last_.connect);
    EXPECT_TRUE(logged("reloaded the configuration"));
}

TEST_F(Transcript, LogsInWithACertificateAloneOverTlsOnly) {
    IrcConfig config = baseConfig();
    config.tlsCertFile = "bot.pem";  // the transport presents it; the core only knows it is there
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv CAP * LS :sasl=PLAIN,EXTERNAL", 0), Lines{"CAP REQ sasl"});
    EXPECT_EQ(server(":srv CAP * ACK :sasl", 0), Lines{"AUTHENTICATE EXTERNAL"});
    EXPECT_EQ(server("AUTHENTICATE +", 0), Lines{"AUTHENTICATE +"});
    EXPECT_EQ(server(":srv 903 zvbot :SASL authentication successful", 0), Lines{"CAP END"});
    EXPECT_TRUE(logged("with SASL EXTERNAL"));

    // Without TLS no certificate is presented, so there is nothing to log in with.
    config.tls = false;
    config.port = 6667;
    make(config);
    keep(client_->start(at(0)));
    keep(client_->connected(at(0), {false, false}));
    EXPECT_EQ(server(":srv CAP * LS :sasl=PLAIN,EXTERNAL", 0), Lines{"CAP END"});
}

class StsTranscript : public Transcript {
protected:
    void SetUp() override {
        directory_ =
            std::filesystem::temp_directory_path() /
            ("zvdice-sts-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // A new process of the bot: a plain configuration and the state directory.
    void startPlain() {
        IrcConfig config = baseConfig();
        config.tls = false;
        config.port = 6667;
        make(config);
        client_->keepStsPolicies(StsPolicyStore(directory_), [this] { return wall_; });
        keep(client_->start(at(0)));
    }

    std::filesystem::path directory_;
    std::int64_t wall_ = 1'700'000'000;
};

TEST_F(StsTranscript, FollowsThePolicyToTlsAndKeepsToItUntilItExpires) {
    startPlain();
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6667, false}));
    keep(client_->connected(at(0), {false, false}));
    // Told of the TLS port in plain text: no CAP END, no login; straight to TLS.
    EXPECT_EQ(server(":srv CAP * LS :sts=port=6697,duration=300 sasl", 0), Lines{});
    EXPECT_TRUE(last_.close);
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
    keep(client_->connected(at(0), {true, true}));
    EXPECT_EQ(server(":srv CAP * LS :sts=duration=300 sasl", 0), Lines{"CAP END"});
    EXPECT_TRUE(logged("remembering for 300 s"));

    // A later run with the same plain configuration goes to TLS at once...
    startPlain();
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
    // ...and once the policy has run out, to the configured plain port again.
    wall_ += 301;
    startPlain();
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6667, false}));
}

TEST_F(StsTranscript, LearnsNothingFromUnverifiedTlsAndForgetsOnDurationZero) {
    startPlain();
    keep(client_->connected(at(0), {false, false}));
    server(":srv CAP * LS :sts=port=6697,duration=300", 0);
    keep(client_->connected(at(0), {true, false}));  // --tls-insecure: nothing proven
    server(":srv CAP * LS :sts=duration=300", 0);
    startPlain();
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6667, false}));

    StsPolicyStore(directory_).record("irc.example.net", 6697, 300, wall_);
    startPlain();
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6697, true}));
    keep(client_->connected(at(0), {true, true}));
    server(":srv CAP * LS :sts=duration=0", 0);
    startPlain();
    EXPECT_EQ(last_.connect, (ConnectTarget{"irc.example.net", 6667, false}));
}

}  // namespace
}  // namespace zvdice::bot::irc
