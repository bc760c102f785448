// The IRC mode's log buffer: lines wait for the event loop's write-out, and
// none is lost when the buffer fills or goes.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bot/log/batched_log_buffer.h"
#include "bot/log/bot_log.h"

namespace zvdice::bot {
namespace {

TEST(BatchedLogBuffer, HoldsLinesUntilTheScheduledWriteOutAndLosesNone) {
    std::ostringstream out;
    std::vector<std::function<void()>> scheduled;
    std::string lastText;
    {
        BatchedLogBuffer buffer(
            out, [&](std::function<void()> writeOut) { scheduled.push_back(std::move(writeOut)); },
            200);
        std::ostream stream(&buffer);
        BotLog log(stream);

        log.info("answered: one");
        log.info("answered: two");
        EXPECT_EQ(out.str(), "") << "nothing is written before the loop says";
        ASSERT_EQ(scheduled.size(), 1u) << "one write-out for the lines of one turn";
        scheduled.front()();
        EXPECT_NE(out.str().find("info: answered: one\n"), std::string::npos);
        EXPECT_NE(out.str().find("info: answered: two\n"), std::string::npos);

        // Past the bound, lines go at once; a later one waits for a new write-out.
        const std::string longText(300, 'x');
        log.warning(longText);
        EXPECT_NE(out.str().find(longText + "\n"), std::string::npos);
        log.error("last words");
        ASSERT_EQ(scheduled.size(), 2u);
        lastText = out.str();
        EXPECT_EQ(lastText.find("last words"), std::string::npos);
    }
    // The loop never ran the second write-out: the buffer wrote it as it went.
    EXPECT_NE(out.str().find("error: last words\n"), std::string::npos);
}

}  // namespace
}  // namespace zvdice::bot
