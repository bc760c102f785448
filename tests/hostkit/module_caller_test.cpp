// The shared host layer's call of the module: the guarded buffer, the clock
// second of a reply, and a whole answer through the responder.
#include "hostkit/module_caller.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "hostkit/dice_responder.h"
#include "hostkit/loaded_module.h"
#include "hostkit/replay.h"
#include "hostkit/reply_splitter.h"
#include "hostkit/text_codec.h"

namespace zvdice::hostkit {
namespace {

TEST(ModuleCall, AcceptsALongReplyAndRefusesOneWithoutNulOrPastTheBuffer) {
    const struct {
        const char* path;
        std::size_t replyBytes;  // 0: no reply
        const char* fault;       // a word the fault must hold; empty for none
    } cases[] = {
        {ZVDICE_FAKE_LONG_REPLY_PATH, 15 + 5000, ""},
        {ZVDICE_FAKE_NO_NUL_PATH, 0, "no terminating NUL"},
        {ZVDICE_FAKE_OVERRUN_PATH, 0, "wrote past"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const LoadedModule module(c.path);
        // Twice: a fault leaves the module loaded and the next call as sound.
        for (int call = 0; call < 2; ++call) {
            const LoadedModule::Answer answer = module.call("player", "#table", "#ZVmake1");
            EXPECT_EQ(answer.reply.value_or("").size(), c.replyBytes);
            EXPECT_NE(answer.fault.find(c.fault), std::string::npos) << answer.fault;
            EXPECT_EQ(answer.fault.empty(), *c.fault == '\0');
        }
    }
}

// A clock that gives the seconds listed, one per reading.
SecondClock scriptedClock(std::vector<std::int64_t> seconds) {
    return [seconds, next = std::size_t{0}]() mutable { return seconds.at(next++); };
}

TEST(ModuleCaller, NamesTheSecondWhoseDiceTheReplyHolds) {
    const LoadedModule module(ZVDICE_MODULE_PATH);
    // The module reads the real clock; a try in which it turned says nothing.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::int64_t now = std::time(nullptr);
        // The second turned during the call: the replay shows the later one.
        const ModuleOutcome turned =
            makeModuleCaller(module, scriptedClock({now - 1, now}))("player", "#t", "#ZVmake1");
        // It turned, yet the dice are not those of the later second.
        const ModuleOutcome stayed =
            makeModuleCaller(module, scriptedClock({now, now + 100}))("player", "#t", "#ZVmake1");
        if (std::time(nullptr) != now) continue;
        ASSERT_TRUE(turned.reply && stayed.reply);
        EXPECT_EQ(turned.second, now);
        EXPECT_EQ(stayed.second, now);
        EXPECT_EQ(replayReply(now, "player", "#t", "#ZVmake1"), turned.reply);
        return;
    }
    GTEST_SKIP() << "the clock kept turning during the calls";
}

TEST(DiceResponder, AnswersWithTheRollOfItsSecondOrDropsAFaultyReply) {
    const LoadedModule module(ZVDICE_MODULE_PATH);
    DiceResponder responder(makeModuleCaller(module), WireEncoding::utf8, {});
    const auto now = std::chrono::steady_clock::now();
    const DiceReply reply =
        responder.answer({"player", "p@host", "#卓", "#ZVdamage 5 3"}, 400, now);
    ASSERT_EQ(reply.status, DiceReply::Status::answered);
    const auto expected = replayReply(reply.second, "player", "#\x91\xEC", "#ZVdamage 5 3");
    ASSERT_TRUE(expected);
    EXPECT_EQ(reply.lines, std::vector<std::string>{
                               cp932ToUtf8(expected->substr(sizeof "NOTICE #\x91\xEC :" - 1))});
    EXPECT_EQ(reply.replayCommand, "zvdice-bot replay --at " + std::to_string(reply.second) +
                                       " --nick 'player' --target '#卓' '#ZVdamage 5 3'");
    EXPECT_EQ(responder.answer({"player", "p@host", "#卓", "hello"}, 400, now).status,
              DiceReply::Status::notACommand);

    const LoadedModule faulty(ZVDICE_FAKE_NO_NUL_PATH);
    DiceResponder faultyResponder(makeModuleCaller(faulty), WireEncoding::utf8, {});
    const DiceReply dropped = faultyResponder.answer({"p", "p@h", "#a", "#ZVmake1"}, 400, now);
    EXPECT_EQ(dropped.status, DiceReply::Status::dropped);
    EXPECT_NE(dropped.problem.find("no terminating NUL"), std::string::npos) << dropped.problem;
    EXPECT_TRUE(dropped.lines.empty());
}

}  // namespace
}  // namespace zvdice::hostkit
