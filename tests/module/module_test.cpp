// The built module, loaded as a host loads it, called through its export.
// CTest runs this once with the real clock and once with the clock frozen by
// faketime (ZVDICE_FROZEN_SECOND then names the frozen second).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "module/plugin/dispatch.h"
#include "zvdice.h"

namespace zvdice {
namespace {

using ExportFunction = decltype(&::ZVdice);
// A reply starts with the N of NOTICE, so a first byte that still has this value means nothing was
// written. Any other fill must differ from that N and from NUL.
constexpr char kFill = '\x7E';
// Bytes past the capacity that the host promises. They belong to the test's own vector, so a small
// overrun shows up as a changed byte instead of damaging other memory.
constexpr std::size_t kGuardBytes = 64;

// The module is loaded once for all tests of the suite, and the tests reach it only through the
// exported function. The expected replies come from composeReply, which the test calls directly,
// so a difference points at the export or at how the module was built.
class ModuleTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes a symbol that cannot be resolved fail here and not in the middle of a
        // later call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded
        // afterwards.
        handle_ = dlopen(ZVDICE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        // dlsym returns an untyped address. The type comes from the declaration in the public
        // header, so the call is only right while the header and the module agree on the
        // parameters.
        export_ = reinterpret_cast<ExportFunction>(dlsym(handle_, "ZVdice"));
        ASSERT_NE(export_, nullptr);
    }
    static void TearDownTestSuite() { dlclose(handle_); }

    // The buffer a host provides, pre-filled and followed by guard bytes.
    struct Call {
        std::vector<char> buffer = std::vector<char>(ZVDICE_REPLY_CAPACITY + kGuardBytes, kFill);
        std::time_t before = 0;
        std::time_t after = 0;
        bool answered() const { return buffer[0] != kFill; }
        // Reads up to the NUL that closes the reply. The fill contains none, so this is for calls
        // that were answered.
        std::string reply() const { return std::string(buffer.data()); }
        // Offset 0 asks whether the whole buffer was left alone, and reply size + 1 whether
        // anything was written after the closing NUL.
        bool untouchedFrom(std::size_t offset) const {
            for (std::size_t i = offset; i < buffer.size(); ++i) {
                if (buffer[i] != kFill) return false;
            }
            return true;
        }
    };

    static Call call(const std::string& sender, const std::string& target,
                     const std::string& message, const void* ignored = nullptr) {
        Call result;
        // Taken right before and right after the call, so the second the module used lies between
        // the two.
        result.before = std::time(nullptr);
        export_(sender.c_str(), ignored, ignored, ignored, target.c_str(), message.c_str(),
                result.buffer.data());
        result.after = std::time(nullptr);
        return result;
    }

    // The reply must be the one the library gives for the second of the call;
    // a call that straddled a second may match either.
    static void expectReplyOfItsSecond(const Call& result, const std::string& sender,
                                       const std::string& target, const std::string& message) {
        const auto atStart = composeReply(sender, target, message, result.before);
        const auto atEnd = composeReply(sender, target, message, result.after);
        // With no reply expected for either second, even the first byte must be unchanged: a host
        // could not tell an emptied buffer from an answer.
        if (!atStart && !atEnd) {
            EXPECT_TRUE(result.untouchedFrom(0)) << message;
            return;
        }
        ASSERT_TRUE(result.answered()) << message;
        const std::string reply = result.reply();
        // A missing reply is unequal to every string, so if only one of the two seconds has a
        // reply, only that one can match.
        EXPECT_TRUE(reply == atStart || reply == atEnd) << message;
        EXPECT_TRUE(result.untouchedFrom(reply.size() + 1)) << message;
    }

    static inline void* handle_ = nullptr;
    static inline ExportFunction export_ = nullptr;
};

// nullopt means that the run uses the real clock. A value that is no number makes std::stoll
// throw, which fails the test that asked.
std::optional<std::time_t> frozenSecond() {
    const char* value = std::getenv("ZVDICE_FROZEN_SECOND");
    if (value == nullptr) return std::nullopt;
    return static_cast<std::time_t>(std::stoll(value));
}

TEST_F(ModuleTest, WorkedExamplesAtTheFrozenSecond) {
    const auto frozen = frozenSecond();
    if (!frozen) GTEST_SKIP() << "runs under faketime only";
    // With the variable set but the clock still running, every example would fail with a puzzling
    // difference. This stops first and gives the reason.
    ASSERT_EQ(std::time(nullptr), *frozen) << "faketime is not in effect";
    const std::string damage = "\x83\x5F\x83\x81\x81\x5B\x83\x57";
    const std::string critical = " <\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49> ";
    const struct {
        std::time_t second;
        std::string message;
        std::string reply;
    } cases[] = {
        {1000000000, "#ZVdamage 5 3", "NOTICE #table :player -> [1][2][2][5][6] = 2" + damage},
        {1000000000, "#ZVmake1",
         "NOTICE #table :player -> [5][10][10][13][16] / \x8F\x8A\x8E\x9D\x8B\xE0 = 460en"},
        {1000000061, "#ZVdice 6 4",
         "NOTICE #table :player -> [4][1][6][6][6][4]" + critical + "[2][4][6][1] = 4" + damage},
    };
    int checked = 0;
    for (const auto& c : cases) {
        // The examples belong to two different seconds and a run is frozen at one of them:
        // 1000000000 checks two examples, 1000000061 one. The count after the loop keeps a run at
        // any other second from passing with nothing checked.
        if (c.second != *frozen) continue;
        const Call result = call("player", "#table", c.message);
        EXPECT_EQ(result.reply(), c.reply);
        EXPECT_TRUE(result.untouchedFrom(c.reply.size() + 1));
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no worked example for second " << *frozen;
}

TEST_F(ModuleTest, RepliesAreThoseOfTheCallsSecond) {
    // Its address gives the ignored parameters a value other than null, which is what the other
    // tests pass.
    int marker = 0;
    for (const char* message :
         {"#ZVmake1", "#ZVmake2 extra", "#ZVdamage 5 3", "#ZVdice 12 4 1 6", "#ZVdamage 0 3 0"}) {
        // The three ignored parameters may hold anything.
        const Call result = call("player", "#table", message, &marker);
        expectReplyOfItsSecond(result, "player", "#table", message);
    }
}

TEST_F(ModuleTest, NoReplyLeavesTheBufferUntouched) {
    for (const char* message : {"hello", "", "#zvmake1", "#ZVdamage 5", "#ZVdamage 2147483648 3",
                                "#ZVdamage 2147483647 3"}) {
        EXPECT_TRUE(call("player", "#table", message).untouchedFrom(0)) << message;
    }
    // The names are refused through the export as well, and again without touching the buffer.
    EXPECT_TRUE(call("player\r\nQUIT", "#table", "#ZVmake1").untouchedFrom(0));
    EXPECT_TRUE(call("player", "#table\n", "#ZVmake1").untouchedFrom(0));
}

TEST_F(ModuleTest, TheReplyBufferIsNeverOverrun) {
    // A sender name that makes "#ZVmake1" exactly fill the buffer, then one
    // byte more. The text after the prefix is 35 bytes unless money has fewer
    // digits, so compute the expected length from the library.
    for (std::size_t senderBytes = ZVDICE_REPLY_CAPACITY - 60; senderBytes < ZVDICE_REPLY_CAPACITY;
         ++senderBytes) {
        // The shortest name leaves 60 bytes. The rest of the reply takes at most 52 of them, 11
        // before the name, 4 after it and 37 of text, so it fits. The longest name leaves one
        // byte, less than the prefix alone needs, so the loop passes the limit on its way.
        const std::string sender(senderBytes, 'n');
        const Call result = call(sender, "#t", "#ZVmake1");
        expectReplyOfItsSecond(result, sender, "#t", "#ZVmake1");
        if (result.answered()) {
            EXPECT_LT(result.reply().size(), std::size_t{ZVDICE_REPLY_CAPACITY});
        }
        // Checked for refused calls too, in case a reply is written first and measured afterwards.
        EXPECT_TRUE(result.untouchedFrom(ZVDICE_REPLY_CAPACITY));
    }
}

TEST_F(ModuleTest, ConcurrentCallersEachGetTheReplyOfTheirSecond) {
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 150;
    const std::vector<std::string> messages{"#ZVmake1", "#ZVmake2", "#ZVdamage 40 3", "hello",
                                            "#ZVdice 9 2 1 5"};
    // Sized before the threads start, so each thread appends to its own inner vector and no lock
    // is needed. Growing the outer vector meanwhile would move the others' results.
    std::vector<std::vector<Call>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and has to outlive the threads, which the joins ensure.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsEach; ++i) {
                results[t].push_back(
                    call("p" + std::to_string(t), "#table", messages[(t + i) % messages.size()]));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCallsEach; ++i) {
            // Compared only after all threads have ended, so the threads do nothing but call the
            // module. The message index must be the same expression as in the calling loop; adding
            // t keeps the threads on different commands at the same step.
            expectReplyOfItsSecond(results[t][i], "p" + std::to_string(t), "#table",
                                   messages[(t + i) % messages.size()]);
        }
    }
}

}  // namespace
}  // namespace zvdice
