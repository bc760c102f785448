// The API's parts on their own: the forms of a command, the dice behind a
// reply, the per-address limit, the checks of a request's header, the
// batched log and the key file check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bot/api/api_router.h"
#include "bot/api/dice_roller.h"
#include "bot/api/json_text.h"
#include "bot/api/percent_encoding.h"
#include "bot/api/roll_command.h"
#include "bot/api/second_ledger.h"
#include "bot/options/key_file.h"
#include "bot/server/buffered_log.h"
#include "bot/server/rate_limiter.h"
#include "bot/server/request_front.h"
#include "module/plugin/dispatch.h"

namespace zvdice::bot::api {
namespace {

using namespace std::chrono_literals;
using server::BufferedLog;
using server::RateLimiter;
using server::rateLimitKey;

TEST(RollCommand, RewritesOneWordFormsAndTheSecretMarkOnly) {
    struct Case {
        std::string sent;
        std::string offered;
        bool secret;
    };
    const std::vector<Case> cases = {
        {"#ZVmake1", "#ZVmake1", false},
        {"S#ZVmake1", "#ZVmake1", true},
        {" \tS#ZVdamage5,3 ", "#ZVdamage 5 3", true},
        {"#ZVdamage5,3,1,6", "#ZVdamage 5 3 1 6", false},
        {"#ZVdice007,03,1", "#ZVdice 007 03 1", false},
        {"#ZVdamage5,3 slash", "#ZVdamage 5 3", false},  // its numbers are all in the word
        {"#ZVdamage 5 3 1 6", "#ZVdamage 5 3 1 6", false},
        {"#ZVdamage5", "#ZVdamage5", false},
        {"#ZVdamage5,3,1,6,2", "#ZVdamage5,3,1,6,2", false},
        {"#ZVdamage5,,3", "#ZVdamage5,,3", false},
        {"#ZVdamage5,3,", "#ZVdamage5,3,", false},
        {"#ZVdamage-5,3", "#ZVdamage-5,3", false},
        {"#ZVdamage５,３", "#ZVdamage５,３", false},
        // Any letter case; the module is offered its own words.
        {"#zvdamage5,3", "#ZVdamage 5 3", false},
        {"#ZVDICE 6 4", "#ZVdice 6 4", false},
        {"s#zvmake1", "#ZVmake1", true},
        {"#zvMake2  x", "#ZVmake2  x", false},
        {"#zvmake12", "#zvmake12", false},
        {"S #ZVmake1", "S #ZVmake1", false},
        {"SS#ZVmake1", "SS#ZVmake1", false},
        {"Sorry", "Sorry", false},
        {"S", "S", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.sent + "'");
        const RollCommand command = readRollCommand(c.sent);
        EXPECT_EQ(command.message, c.offered);
        EXPECT_EQ(command.secret, c.secret);
    }
}

// The module's answer in a second of the test's choosing.
hostkit::ModuleCaller answeringIn(std::int64_t second, std::int64_t claimed) {
    return [second, claimed](const std::string& sender, const std::string& target,
                             const std::string& message) {
        return hostkit::ModuleOutcome{
            composeReply(sender, target, message, static_cast<std::uint32_t>(second)), claimed, {}};
    };
}

std::vector<Rand> dice(std::vector<int> faces) {
    std::vector<Rand> rands;
    for (const int face : faces) rands.push_back({face, 6});
    return rands;
}

TEST(DiceRoller, ListsTheDrawsBehindTheReplyInDrawOrder) {
    struct Case {
        std::int64_t second;
        std::string command;
        std::string text;
        std::vector<Rand> rands;
        bool critical;
    };
    const std::vector<Case> cases = {
        {1000000000, "#ZVdamage5,3", "[1][2][2][5][6] = 2ダメージ", dice({1, 2, 2, 5, 6}), false},
        {1000000061, "#ZVdice 6 4", "[4][1][6][6][6][4] <クリティカル！> [2][4][6][1] = 4ダメージ",
         dice({4, 1, 6, 6, 6, 4, 2, 4, 6, 1}), true},
        {1000000061, "#ZVdamage6,4,2,0", "[4][1][6][6][6][4] <クリティカル！>  = 3ダメージ",
         dice({4, 1, 6, 6, 6, 4}), true},
        {1000000000, "#ZVdamage 0 3", " = 0ダメージ", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const DiceRoller roller(answeringIn(c.second, c.second));
        const RollAnswer answer = roller.roll(c.command);
        ASSERT_EQ(answer.status, RollAnswer::Status::answered);
        EXPECT_EQ(answer.roll.text, c.text);
        EXPECT_EQ(answer.roll.second, c.second);
        ASSERT_TRUE(answer.roll.rands);
        EXPECT_EQ(*answer.roll.rands, c.rands);
        EXPECT_EQ(answer.roll.critical, c.critical);
        EXPECT_TRUE(answer.problem.empty()) << answer.problem;
    }

    // Rows of the table, counted from 1, in the order drawn (indices 28,
    // 35, 35); the text lists them in table order, one per line.
    const RollAnswer background = DiceRoller(answeringIn(1000000000, 1000000000)).roll("#ZVmake2");
    EXPECT_EQ(*background.roll.rands, (std::vector<Rand>{{29, 56}, {36, 56}, {36, 56}}));
    EXPECT_EQ(std::count(background.roll.text.begin(), background.roll.text.end(), '\n'), 2);
    EXPECT_EQ(background.roll.text.rfind("235:", 0), 0u) << background.roll.text;

    // Five scores of three dice: the first five dice are those of the damage roll above.
    const RollAnswer abilities = DiceRoller(answeringIn(1000000000, 1000000000)).roll("#ZVmake1");
    ASSERT_EQ(abilities.roll.rands->size(), 15u);
    EXPECT_EQ(std::vector<Rand>(abilities.roll.rands->begin(), abilities.roll.rands->begin() + 5),
              dice({1, 2, 2, 5, 6}));
}

TEST(DiceRoller, LeavesTheDrawsOutWhenTheModuleIsAnotherBuild) {
    // The loaded module's reply is not what this build draws in that second.
    const DiceRoller roller(answeringIn(1000000001, 1000000000));
    const RollAnswer answer = roller.roll("#ZVdamage 5 3");
    ASSERT_EQ(answer.status, RollAnswer::Status::answered);
    EXPECT_FALSE(answer.roll.rands);
    EXPECT_NE(answer.problem.find("not the build of this server"), std::string::npos);

    EXPECT_EQ(roller.roll("hello").status, RollAnswer::Status::notACommand);
    const DiceRoller broken([](const std::string&, const std::string&, const std::string&) {
        return hostkit::ModuleOutcome{std::nullopt, 0, "its reply has no terminating NUL"};
    });
    EXPECT_EQ(broken.roll("#ZVmake1").status, RollAnswer::Status::moduleFault);
}

TEST(SecondLedger, GivesEachClientAndCommandTheNextUnusedSecondWithinItsBound) {
    SecondLedger ledger({4, 2, 100});
    const auto granted = [](const SecondGrant& grant) {
        const auto* second = std::get_if<SecondGranted>(&grant);
        return second ? second->second : -1;
    };
    const auto refusedFor = [](const SecondGrant& grant) {
        const auto* refused = std::get_if<SecondRefused>(&grant);
        return refused ? refused->retryAfter.count() : -1;
    };
    // Six asks in second 1000: now, then each of the four next, then refused.
    for (std::int64_t second = 1000; second <= 1004; ++second) {
        EXPECT_EQ(granted(ledger.reserve("a\n#ZVmake1", 1000)), second);
    }
    EXPECT_EQ(refusedFor(ledger.reserve("a\n#ZVmake1", 1000)), 1);
    EXPECT_EQ(granted(ledger.reserve("a\n#ZVmake2", 1000)), 1000) << "another command";
    EXPECT_EQ(granted(ledger.reserve("b\n#ZVmake1", 1000)), 1000) << "another client";
    EXPECT_EQ(granted(ledger.reserve("a\n#ZVmake1", 1003)), 1005) << "later, the next free one";
    EXPECT_EQ(granted(ledger.reserve("a\n#ZVmake1", 1010)), 1010);
    EXPECT_EQ(granted(ledger.reserve("a\n#ZVmake1", 1010)), 1011);

    // The module rolled in another second than the one reserved: a second
    // already used is reported, so that the roll is made again.
    EXPECT_FALSE(ledger.markUsed("a\n#ZVmake1", 1010));
    EXPECT_TRUE(ledger.markUsed("a\n#ZVmake1", 1012));
    EXPECT_EQ(granted(ledger.reserve("a\n#ZVmake1", 1010)), 1013);
}

TEST(SecondLedger, ForgetsOldSecondsAndRefusesNewKeysWhenFull) {
    SecondLedger ledger({4, 2, 2});
    EXPECT_TRUE(std::holds_alternative<SecondGranted>(ledger.reserve("a", 1000)));
    EXPECT_TRUE(std::holds_alternative<SecondGranted>(ledger.reserve("b", 1000)));
    EXPECT_TRUE(std::holds_alternative<SecondRefused>(ledger.reserve("c", 1001)))
        << "both keys are still in use";
    EXPECT_EQ(ledger.trackedKeys(), 2u);
    EXPECT_TRUE(std::holds_alternative<SecondGranted>(ledger.reserve("c", 1003)))
        << "a and b are forgotten two seconds on";
    EXPECT_EQ(ledger.trackedKeys(), 1u);
}

// Every answer's text is written by hand; it must read back as the text and
// be what the JSON library writes, invalid UTF-8 mended alike.
TEST(JsonText, WritesWhatTheLibraryWrites) {
    const std::string cases[] = {
        "",
        "(2D6+1) ＞ 7[2,5]+1 ＞ 8",
        "[6][6] <クリティカル！> = 0ダメージ",
        "say \"hi\" \\ back",
        "line\nnext\r\ttab\b\f",
        std::string("nul\0bell\x07esc\x1b\x1f del\x7f", 19),
        "\xE3\x81",  // cut short
        "a\xFF\xC0\xAF"
        "b",             // not UTF-8, overlong
        "\xED\xA0\x80",  // a surrogate
        "😀 𠮷",
    };
    const auto expectWritten = [](const std::string& text) {
        std::string body = "x";
        appendJsonString(body, text);
        EXPECT_EQ(body, "x" + nlohmann::json(text).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace))
            << text;
    };
    for (const std::string& text : cases) expectWritten(text);
    // Plain text is passed over eight bytes at a time: every byte value at
    // every place in and around such a step.
    const std::string plain = "[1][2] = 3\xE3\x83\x80 and more";
    for (int value = 0; value < 256; ++value) {
        for (std::size_t at = 0; at < plain.size(); ++at) {
            std::string text = plain;
            text[at] = static_cast<char>(value);
            expectWritten(text);
        }
    }
}

// Decoding copies plain runs whole: what sits between, before and after the
// escapes must come through, and a cut or bad escape anywhere is refused.
TEST(PercentEncoding, DecodesEscapesBetweenPlainRunsAndRefusesBrokenOnes) {
    struct Case {
        std::string_view encoded;
        bool plusIsSpace;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", true, ""},
        {"%23ZVdamage5,3", true, "#ZVdamage5,3"},
        {"a+b%2Bc+", true, "a b+c "},
        {"a+b", false, "a+b"},
        {"%e3%82%b5%E3%82%B5", false, "\xE3\x82\xB5\xE3\x82\xB5"},
        {"%00x", false, std::string("\0x", 2)},
        {"ok%", true, std::nullopt},
        {"ok%4", true, std::nullopt},
        {"%4G", true, std::nullopt},
        {"%%41", true, std::nullopt},
        {"%%%", true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecode(c.encoded, c.plusIsSpace), c.decoded) << c.encoded;
    }
    // Everything but letters, digits and "-._~" is escaped, and reads back.
    const std::string every = [] {
        std::string bytes;
        for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
        return bytes;
    }();
    const std::string encoded = percentEncode(every);
    EXPECT_EQ(encoded.find_first_not_of(
                  "%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~"),
              std::string::npos);
    EXPECT_EQ(encoded.size(), 3 * 256 - 2 * 66);
    EXPECT_EQ(percentDecode(encoded, false), every);
    EXPECT_EQ(percentEncode("#ZVdamage 5 3"), "%23ZVdamage%205%203");
}

// Thousands of keys in one second, past every size the table grows through:
// each is taken once in it, then given the next second, and none is lost;
// the seconds after them, kept in the same storage, start empty.
TEST(SecondLedger, KeepsEveryKeyOfABusySecond) {
    SecondLedger ledger;
    const auto grantedSecond = [&ledger](const std::string& key) {
        const SecondGrant grant = ledger.reserve(key, 5000);
        return std::holds_alternative<SecondGranted>(grant) ? std::get<SecondGranted>(grant).second
                                                            : -1;
    };
    const int keys = 5000;
    for (int i = 0; i < keys; ++i)
        ASSERT_EQ(grantedSecond("127.0.0.1\n#ZVdamage 5 " + std::to_string(i)), 5000) << i;
    for (int i = 0; i < keys; ++i)
        ASSERT_EQ(grantedSecond("127.0.0.1\n#ZVdamage 5 " + std::to_string(i)), 5001) << i;
    EXPECT_EQ(grantedSecond(""), 5000);
    EXPECT_EQ(grantedSecond(""), 5001);
    EXPECT_EQ(ledger.trackedKeys(), 2u * keys + 2);
    // Later seconds are kept in the storage of forgotten ones: empty again.
    for (const std::int64_t now : {5010, 5011, 5020}) {
        for (int i = 0; i < keys; i += 7) {
            const SecondGrant grant =
                ledger.reserve("127.0.0.1\n#ZVdamage 5 " + std::to_string(i), now);
            ASSERT_TRUE(std::holds_alternative<SecondGranted>(grant));
            ASSERT_EQ(std::get<SecondGranted>(grant).second, now) << i;
        }
    }
}

// The router with a clock of the test's and a module that rolls in the
// second that clock shows, as the real one does with the system's.
struct ClockedRouter {
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1000000000)) + 300ms;
    std::vector<std::int64_t> moduleSeconds;
    DiceRoller roller{[this](const std::string& sender, const std::string& target,
                             const std::string& message) {
        const auto second =
            std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
        moduleSeconds.push_back(second);
        return hostkit::ModuleOutcome{
            composeReply(sender, target, message, static_cast<std::uint32_t>(second)), second, {}};
    }};
    ApiRouter router{settings(), roller};

    RouterSettings settings() {
        RouterSettings settings;
        settings.version = "9.9.9";
        settings.clock = [this] { return now; };
        return settings;
    }
    static server::Request get(const std::string& command) {
        return {http::verb::get, "/v2/game_system/ZVdice/roll?command=" + command, 11};
    }
};

TEST(ApiRouter, WaitsForTheNextUnusedSecondBeforeRollingAgain) {
    ClockedRouter clocked;
    ApiRouter& router = clocked.router;
    const auto start = clocked.now;
    const Handled first = router.handle(ClockedRouter::get("%23ZVdamage5,3"), "a");
    ASSERT_FALSE(first.resumeAt);
    EXPECT_EQ(first.response[kSecondHeader], "1000000000");
    EXPECT_EQ(first.response[kCommandHeader], "%23ZVdamage%205%203");
    ASSERT_EQ(first.logLines.size(), 1u);
    EXPECT_EQ(first.logLines[0],
              "answered: zvdice-bot replay --at 1000000000 --nick 'api' --target '#api' "
              "'#ZVdamage 5 3'  # 2001-09-09T01:46:40Z");

    // Asked again in the same second: rolled in the next, after a wait.
    Handled second = router.handle(ClockedRouter::get("%23zvdamage+5+3"), "a");
    ASSERT_TRUE(second.resumeAt);
    EXPECT_GT(*second.resumeAt, start + 700ms);
    EXPECT_LT(*second.resumeAt, start + 800ms);
    EXPECT_TRUE(second.logLines.empty());
    // Woken early, it waits again; the module is not called before its second.
    clocked.now = start + 600ms;
    second = router.resume(second.pending);
    ASSERT_TRUE(second.resumeAt);
    EXPECT_EQ(clocked.moduleSeconds.size(), 1u);
    clocked.now = *second.resumeAt;
    second = router.resume(second.pending);
    ASSERT_FALSE(second.resumeAt);
    EXPECT_EQ(second.response.result(), http::status::ok);
    EXPECT_EQ(second.response[kSecondHeader], "1000000001");
    EXPECT_NE(second.response.body(), first.response.body()) << "the same dice twice";

    // Another address, or another command, does not wait.
    EXPECT_FALSE(router.handle(ClockedRouter::get("%23ZVdamage5,3"), "b").resumeAt);
    EXPECT_FALSE(router.handle(ClockedRouter::get("%23ZVdamage5,4"), "a").resumeAt);
    // The common dice never wait.
    EXPECT_FALSE(router.handle(ClockedRouter::get("2D6"), "a").resumeAt);
}

TEST(ApiRouter, RollsEachRepeatInItsOwnSecondAndRefusesWaitsPastFourSeconds) {
    ClockedRouter clocked;
    ApiRouter& router = clocked.router;
    Handled step = router.handle(ClockedRouter::get("x3+S%23ZVmake1"), "a");
    int waits = 0;
    while (step.resumeAt) {
        ++waits;
        clocked.now = *step.resumeAt;
        step = router.resume(step.pending);
    }
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(step.response[kSecondHeader], "1000000000,1000000001,1000000002");
    EXPECT_EQ(step.response[kCommandHeader], "%23ZVmake1,%23ZVmake1,%23ZVmake1");
    const auto body = nlohmann::json::parse(step.response.body());
    EXPECT_EQ(body["secret"], true);
    EXPECT_EQ(body["rands"].size(), 45u);
    EXPECT_EQ(body["text"].get<std::string>().rfind("#1\n", 0), 0u);

    // Five asks at once from one address take this second and the next
    // four; a sixth would wait more than four seconds.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(router.handle(ClockedRouter::get("%23ZVmake2"), "a").response.result() ==
                      http::status::too_many_requests,
                  false);
    }
    const Handled refused = router.handle(ClockedRouter::get("%23ZVmake2"), "a");
    EXPECT_FALSE(refused.resumeAt);
    EXPECT_EQ(refused.response.result(), http::status::too_many_requests);
    EXPECT_EQ(refused.response[http::field::retry_after], "1");
    EXPECT_EQ(refused.response[http::field::access_control_allow_origin], "*");
}

TEST(RequestFront, TurnsAbsoluteTargetsIntoPathsAndFindsTheOriginOfACutHeader) {
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"http://host:8080/v2/version?x=1", "/v2/version?x=1"},
        {"HTTPS://host", "/"},
        {"http://host?x=1", "/?x=1"},
        {"/v2/version", ""},      // origin form: left as it is
        {"ftp://host/file", ""},  // no HTTP scheme: left for the handler to refuse
        {"/redirect?to=http://x", ""},
    };
    for (const auto& [target, path] : targets) {
        EXPECT_EQ(server::originFormOf(target), path) << target;
    }
    EXPECT_EQ(server::rawOrigin("GET / HTTP/1.1\r\nHost: x\r\nORIGIN:  https://a.example \r\nX-"),
              "https://a.example");
    EXPECT_EQ(server::rawOrigin("GET / HTTP/1.1\r\nX-Origin: https://a.example\r\n"), "");
}

TEST(RateLimiter, RefillsEachAddressAndSaysHowLongToWait) {
    RateLimiter limiter({0.5, 2, 16384});
    const auto start = RateLimiter::Clock::time_point{} + 1h;
    EXPECT_EQ(limiter.take("a", start), std::nullopt);
    EXPECT_EQ(limiter.take("a", start), std::nullopt);
    EXPECT_EQ(limiter.take("a", start), 2s);
    EXPECT_EQ(limiter.take("b", start), std::nullopt) << "each address has its own bucket";
    EXPECT_EQ(limiter.take("a", start + 1s), 1s);
    EXPECT_EQ(limiter.take("a", start + 2s), std::nullopt);
    EXPECT_EQ(limiter.take("a", start + 1h), std::nullopt);
    EXPECT_EQ(limiter.take("a", start + 1h), std::nullopt) << "refilled to the burst, no more";
    EXPECT_EQ(limiter.take("a", start + 1h), 2s);

    RateLimiter unlimited({0, 1, 1});
    for (int i = 0; i < 100; ++i) EXPECT_EQ(unlimited.take("a", start), std::nullopt);
}

TEST(RateLimiter, ForgetsRefilledAddressesAtItsBoundAndRefusesWhenNoneHas) {
    RateLimiter limiter({1, 1, 2});
    const auto start = RateLimiter::Clock::time_point{} + 1h;
    EXPECT_EQ(limiter.take("a", start), std::nullopt);
    EXPECT_EQ(limiter.take("b", start), std::nullopt);
    EXPECT_EQ(limiter.take("c", start), 1s) << "the table is full of busy addresses";
    EXPECT_EQ(limiter.take("c", start + 1s), std::nullopt) << "a and b have refilled";
    EXPECT_EQ(limiter.trackedAddresses(), 1u);
}

TEST(RateLimiter, CountsAnIpv6HostByItsSlash64) {
    using boost::asio::ip::make_address;
    EXPECT_EQ(rateLimitKey(make_address("192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(rateLimitKey(make_address("::ffff:192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(rateLimitKey(make_address("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
    EXPECT_EQ(rateLimitKey(make_address("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
}

TEST(BufferedLog, HoldsLinesUntilFlushedOrTheBoundIsReached) {
    std::ostringstream out;
    BufferedLog log(out, 200);
    log.info("answered: one");
    log.warning("dropped: two");
    EXPECT_EQ(out.str(), "");
    log.flush();
    EXPECT_NE(out.str().find(" info: answered: one\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(" warning: dropped: two\n"), std::string::npos) << out.str();
    const std::size_t flushed = out.str().size();
    log.info(std::string(250, 'x'));
    EXPECT_GT(out.str().size(), flushed + 250) << "past the bound, written at once";
}

// The server's and the IRC account's keys are checked alike: a group that
// may read the file exposes the key as much as everyone.
TEST(KeyFile, IsExposedWhenTheGroupOrEveryoneMayReadIt) {
    using std::filesystem::perms;
    const auto key = std::filesystem::temp_directory_path() /
                     ("zvdice-key-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(key) << "key";
    const struct {
        perms mode;
        bool exposed;
    } cases[] = {
        {perms::owner_read | perms::owner_write, false},
        {perms::owner_read | perms::group_read, true},
        {perms::owner_read | perms::others_read, true},
        {perms::owner_read | perms::group_write | perms::others_exec, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(static_cast<int>(each.mode));
        std::filesystem::permissions(key, each.mode);
        EXPECT_EQ(keyReadableByOthers(key), each.exposed);
    }
    std::filesystem::remove(key);
    EXPECT_FALSE(keyReadableByOthers(key)) << "a file that is not there exposes nothing";
}

}  // namespace
}  // namespace zvdice::bot::api
