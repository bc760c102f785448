// Flood control, on a clock the test moves by hand.
#include "bot/irc/core/flood_control.h"

#include <gtest/gtest.h>

namespace zvdice::bot::irc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The bucket tests pass the time in with each call, so 60 s of idling costs no real time.
const Clock::time_point kStart = Clock::time_point(seconds(1000));

TEST(TokenBucket, LetsABurstGoThenOneLinePerInterval) {
    TokenBucket bucket(5, seconds(1));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket.tryTake(kStart)) << i;
    EXPECT_FALSE(bucket.tryTake(kStart));
    EXPECT_EQ(bucket.waitTime(kStart), seconds(1));
    // 400 ms of the 1 s interval have passed, which leaves 600 ms.
    EXPECT_EQ(bucket.waitTime(kStart + milliseconds(400)), milliseconds(600));
    EXPECT_FALSE(bucket.tryTake(kStart + milliseconds(999)));
    // The token is there at exactly one full interval, not just after it; the refused try at 999
    // ms did not restart the count.
    EXPECT_TRUE(bucket.tryTake(kStart + seconds(1)));
    EXPECT_FALSE(bucket.tryTake(kStart + seconds(1)));
    // Progress towards a token is not lost by asking early.
    EXPECT_TRUE(bucket.tryTake(kStart + milliseconds(2000)));
}

// Sixty idle seconds would earn 60 tokens at one a second, but the bucket holds 3. The wait
// afterwards is a whole second, so surplus idle time is not kept as credit either.
TEST(TokenBucket, RefillsWhileIdleButNeverBeyondTheBurst) {
    TokenBucket bucket(3, seconds(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bucket.tryTake(kStart));
    const auto later = kStart + seconds(60);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.tryTake(later)) << i;
    EXPECT_FALSE(bucket.tryTake(later));
    EXPECT_EQ(bucket.waitTime(later), seconds(1));
}

TEST(TokenBucket, SendsOneLinePerIntervalOverALongRun) {
    TokenBucket bucket(5, milliseconds(1000));
    int sent = 0;
    // The last step is at 99.9 s, so tokens fall due at 1, 2, ... 99 s: 99 of them after the burst
    // of 5.
    for (auto now = kStart; now < kStart + seconds(100); now += milliseconds(100)) {
        while (bucket.tryTake(now)) ++sent;
    }
    EXPECT_EQ(sent, 5 + 99);  // the burst, then one a second for 99.9 s
}

TEST(TokenBucket, ANewRateCountsFromNowAndKeepsNoMoreTokensThanTheNewBurst) {
    TokenBucket bucket(5, seconds(1));
    EXPECT_TRUE(bucket.tryTake(kStart));
    // Four of five tokens are left here; the new burst cuts them to 2, so two takes pass and the
    // third waits one new interval of 100 ms.
    bucket.setRate(2, milliseconds(100));
    EXPECT_TRUE(bucket.tryTake(kStart));
    EXPECT_TRUE(bucket.tryTake(kStart));
    EXPECT_FALSE(bucket.tryTake(kStart));
    EXPECT_EQ(bucket.waitTime(kStart), milliseconds(100));
}

// Everything the queue gives, replies allowed throughout.
std::vector<std::string> drain(FairQueue& queue) {
    // Leaves the queue empty, since it pops until there is no line left.
    std::vector<std::string> sent;
    while (auto line = queue.popNext(true)) sent.push_back(*line);
    return sent;
}

TEST(FairQueue, DropsWholeRepliesWhenFullAndSendsControlLinesFirst) {
    FairQueue queue(4, 10);
    const Clock::time_point now{};
    EXPECT_TRUE(queue.pushReply("p", {"r1", "r2", "r3"}, now));
    EXPECT_FALSE(queue.pushReply("p", {"s1", "s2"}, now));  // would need 5 of 4
    EXPECT_TRUE(queue.pushReply("p", {"t1"}, now));
    // The limit of 4 reply lines is shared: q is refused although nothing of its own is queued.
    EXPECT_FALSE(queue.pushReply("q", {"u1"}, now));
    EXPECT_TRUE(queue.pushControl("JOIN #a"));
    // "JOIN #a" has 7 bytes and r1, r2, r3 and t1 have 2 each, 15 in all; refused replies add
    // nothing.
    EXPECT_EQ(queue.bytes(), 7u + 4 * 2);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"JOIN #a", "r1", "r2", "r3", "t1"}));
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_TRUE(queue.pushReply("p", {"a", "b", "c", "d"}, now));
}

TEST(FairQueue, KeepsOnePongTheNewestAndBoundsTheOtherProtocolLines) {
    FairQueue queue(10, 3);
    for (int i = 0; i < 1000; ++i) queue.pushPong("PONG :" + std::to_string(i));
    EXPECT_TRUE(queue.pushControl("JOIN #a"));
    EXPECT_TRUE(queue.pushControl("JOIN #b"));
    EXPECT_TRUE(queue.pushControl("JOIN #c"));
    EXPECT_FALSE(queue.pushControl("JOIN #d"));
    // The PONG is counted here but not against the limit of 3, which the JOINs alone fill.
    EXPECT_EQ(queue.controlLines(), 4u);
    EXPECT_EQ(queue.bytes(), std::string("PONG :999").size() + 3 * 7);
    EXPECT_EQ(queue.popNext(false), "PONG :999");
    queue.clearControl();
    EXPECT_EQ(queue.popNext(true), std::nullopt);
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(FairQueue, AReplyGoesAfterAFewProtocolLinesAndOnlyWhenAllowed) {
    FairQueue queue(10, 20);
    queue.pushReply("p", {"r1", "r2"}, Clock::time_point{});
    for (int i = 0; i < 8; ++i) queue.pushControl("c" + std::to_string(i));
    EXPECT_EQ(queue.popNext(false), "c0");  // replies held back: protocol lines only
    // Three protocol lines go between replies. c0, popped while replies were held back, does not
    // count towards the first three.
    EXPECT_EQ(drain(queue),
              (std::vector<std::string>{"c1", "c2", "c3", "r1", "c4", "c5", "c6", "r2", "c7"}));
}

TEST(FairQueue, ServesRequestersInTurnAndAgesOutOldLines) {
    FairQueue queue(100, 10);
    const Clock::time_point start{};
    queue.pushReply("flooder", {"f1", "f2"}, start);
    queue.pushReply("flooder", {"f3"}, start + std::chrono::seconds(1));
    queue.pushReply("alice", {"a1"}, start + std::chrono::seconds(2));
    queue.pushReply("bob", {"b1", "b2"}, start + std::chrono::seconds(3));
    EXPECT_EQ(queue.popNext(true), "f1");
    // The cut-off itself is kept: f3, queued at exactly 1 s, stays and takes flooder's next turn
    // after alice and bob.
    EXPECT_EQ(queue.dropRepliesQueuedBefore(start + std::chrono::seconds(1)), 1u);  // f2
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a1", "b1", "f3", "b2"}));
    EXPECT_EQ(queue.replyLines(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
}  // namespace zvdice::bot::irc
