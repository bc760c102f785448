// The per-sender limit, on a clock the test moves by hand.
#include "hostkit/sender_limiter.h"

#include <gtest/gtest.h>

namespace zvdice::hostkit {
namespace {

using std::chrono::seconds;

// Each test passes made-up senders and instants to a limiter and checks its verdicts, so nothing
// sleeps or reads the real clock. All instants are offsets from this one.
const Clock::time_point kStart = Clock::time_point(seconds(1000));

TEST(SenderLimiter, IgnoresASenderOverTheLimitForTheSetTime) {
    SenderLimiter limiter(10, seconds(60), seconds(300));
    auto now = kStart;
    // The ten answered commands fall at seconds 1000 to 1009 and leave now at 1010. The eleventh,
    // at 1010, is still within 60 s of the first, so ignoring starts there and lasts up to, but
    // not including, 1310.
    for (int i = 0; i < 10; ++i, now += seconds(1)) {
        EXPECT_EQ(limiter.recordCommand("a@host", now), SenderLimiter::Verdict::answer) << i;
    }
    EXPECT_EQ(limiter.recordCommand("b@host", now), SenderLimiter::Verdict::answer);
    EXPECT_EQ(limiter.recordCommand("a@host", now), SenderLimiter::Verdict::startIgnoring);
    EXPECT_TRUE(limiter.isIgnored("a@host", now + seconds(299)));
    EXPECT_EQ(limiter.recordCommand("a@host", now + seconds(299)), SenderLimiter::Verdict::ignored);
    EXPECT_FALSE(limiter.isIgnored("b@host", now));
    EXPECT_FALSE(limiter.isIgnored("a@host", now + seconds(300)));
    EXPECT_EQ(limiter.recordCommand("a@host", now + seconds(300)), SenderLimiter::Verdict::answer);
}

TEST(SenderLimiter, CountsOnlyCommandsWithinTheWindow) {
    SenderLimiter limiter(10, seconds(60), seconds(300));
    // Eleven commands, but never more than ten in any 60 s.
    for (int i = 0; i < 30; ++i) {
        // Commands 0 and 10 are exactly 60 s apart. If a command that old still counted, command
        // 10 would be the eleventh and start the ignoring.
        EXPECT_EQ(limiter.recordCommand("a", kStart + seconds(6 * i)),
                  SenderLimiter::Verdict::answer)
            << i;
    }
}

TEST(SenderLimiter, ForgetsQuietSenders) {
    SenderLimiter limiter(10, seconds(60), seconds(300));
    for (int i = 0; i < 1000; ++i) limiter.recordCommand("s" + std::to_string(i), kStart);
    limiter.recordCommand("late", kStart + seconds(3600));
    // These calls give the limiter occasions to drop the thousand senders, which have been quiet
    // for an hour.
    for (int i = 0; i < 300; ++i) limiter.recordCommand("late", kStart + seconds(3600 + i));
    EXPECT_LT(limiter.trackedSenders(), 10u);
}

TEST(SenderLimiter, TracksABoundedNumberOfSendersAndKeepsTheIgnoredOnes) {
    SenderLimiter limiter(1, seconds(60), seconds(300));
    limiter.recordCommand("flooder", kStart);
    EXPECT_EQ(limiter.recordCommand("flooder", kStart), SenderLimiter::Verdict::startIgnoring);
    // A server inventing a new sender for every command, all within the window.
    for (int i = 0; i < 100000; ++i) limiter.recordCommand("s" + std::to_string(i), kStart);
    EXPECT_LE(limiter.trackedSenders(), SenderLimiter::kMaxTrackedSenders);
    // The flood of new names must not push out an entry whose ignoring still runs, or the sender
    // would be answered again.
    EXPECT_TRUE(limiter.isIgnored("flooder", kStart + seconds(1)));
}

}  // namespace
}  // namespace zvdice::hostkit
