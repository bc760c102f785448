// Tokenizer, numeric arguments and reply primitives.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "module/plugin/reply.h"
#include "module/plugin/tokenizer.h"

namespace zvdice {
namespace {

using Tokens = std::vector<std::string>;

// Every row expects at least one token: a message that is empty or all separators gives a single
// empty token, not an empty list, so c.tokens.front() below has an element to read.
TEST(Tokenizer, SplitsAtRunsOfTheSixAsciiSeparatorsOnly) {
    const struct {
        std::string message;
        Tokens tokens;
    } cases[] = {
        {"", {""}},
        {"   ", {""}},
        {"\t\r\n \v\f", {""}},
        {"#x 1", {"#x", "1"}},
        {"#x  1", {"#x", "1"}},
        {" #x 1 ", {"#x", "1"}},
        {"#x\t1\r\n", {"#x", "1"}},
        {"#x\v\f1", {"#x", "1"}},
        {"#ZVdamage   5\t3", {"#ZVdamage", "5", "3"}},
        {"#x 1 2 3 4 5 6", {"#x", "1", "2", "3", "4", "5", "6"}},
        // The ideographic space (0x81 0x40) and NEL-like high bytes are text.
        {"a\x81\x40"
         "b",
         {"a\x81\x40"
          "b"}},
        {"\x81\x40#ZVmake1", {"\x81\x40#ZVmake1"}},
        {"a\x85"
         "b\xA0"
         "c",
         {"a\x85"
          "b\xA0"
          "c"}},
        // Trail bytes 0x5F and 0x5B of a double-byte word are not cut.
        {"\x83\x5F\x83\x81\x81\x5B\x83\x57 1", {"\x83\x5F\x83\x81\x81\x5B\x83\x57", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        // splitTokens gets the trimmed message, while firstToken gets the raw one and has to pass
        // over leading separators itself: " #x 1 " must still give "#x".
        const auto tokens = splitTokens(trimWhitespace(c.message));
        EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()), c.tokens);
        EXPECT_EQ(firstToken(c.message), c.tokens.front());
    }
}

// The check looks at characters, not at the value: "2147483648" passes although it exceeds a
// signed 32-bit integer, and "" passes because it holds no character that is not a digit.
TEST(NumericArguments, OnlyPlainAsciiDigitStringsAreDecimal) {
    for (const char* token : {"0", "007", "2147483648", ""}) {
        EXPECT_TRUE(isDecimalToken(token)) << token;
    }
    for (const char* token : {"1a", "+1", "-1", "1.0", "1,000", " 1", "\x82\x50", "3d6"}) {
        EXPECT_FALSE(isDecimalToken(token)) << token;
    }
}

// A token can pass isDecimalToken and still have no value here, as "" and "2147483648" do, so
// callers must handle nullopt. Leading zeros do not count towards the limit.
TEST(NumericArguments, ConversionStopsAtTheSigned32BitLimit) {
    EXPECT_EQ(toInt("0"), 0);
    EXPECT_EQ(toInt("007"), 7);
    EXPECT_EQ(toInt("2147483647"), 2147483647);
    EXPECT_EQ(toInt("0000000000002147483647"), 2147483647);
    EXPECT_EQ(toInt("2147483648"), std::nullopt);
    EXPECT_EQ(toInt("99999999999"), std::nullopt);
    EXPECT_EQ(toInt(""), std::nullopt);
}

// appendLine puts the CRLF before the new line, so the last line of a reply ends without one.
TEST(Reply, PrefixAndFurtherLinesRepeatTheWholeNoticeHeader) {
    EXPECT_EQ(replyPrefix("", ""), "NOTICE  : -> ");
    const std::string prefix = replyPrefix("#table", "player");
    EXPECT_EQ(prefix, "NOTICE #table :player -> ");
    std::string reply = prefix + "A";
    appendLine(reply, prefix, "B");
    EXPECT_EQ(reply, "NOTICE #table :player -> A\r\nNOTICE #table :player -> B");
    // Host bytes go in unchanged, CP932 included.
    EXPECT_EQ(replyPrefix("#\x83\x5F", "\x83\x81\\"), "NOTICE #\x83\x5F :\x83\x81\\ -> ");
}

TEST(Reply, NumbersAsPlainDecimalsAndBrackets) {
    // Appended after text already there, which they leave as it is.
    const auto formatInt = [](std::int32_t value) {
        std::string text = "x";
        appendInt(text, value);
        // Drops the "x" again. Had the call replaced the text instead of appending, 0 would come
        // back as "" and the comparison would fail.
        return text.substr(1);
    };
    const auto formatBracketed = [](std::int32_t value) {
        std::string text = "x";
        appendBracketed(text, value);
        return text.substr(1);
    };
    EXPECT_EQ(formatInt(0), "0");
    EXPECT_EQ(formatInt(-5), "-5");
    EXPECT_EQ(formatInt(2147483647), "2147483647");
    // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
    // would not be an int expression.
    EXPECT_EQ(formatInt(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(formatBracketed(0), "[0]");
    EXPECT_EQ(formatBracketed(6), "[6]");
    EXPECT_EQ(formatBracketed(18), "[18]");
}

// The host's buffer with guard bytes behind it, pre-filled so that any write
// shows.
struct GuardedBuffer {
    static constexpr std::size_t kGuard = 16;
    std::array<char, kReplyCapacity + kGuard> bytes;
    // A write of 0x7E itself would go unnoticed, so the replies delivered below must not contain
    // that byte.
    GuardedBuffer() { bytes.fill('\x7E'); }
    bool untouchedFrom(std::size_t offset) const {
        for (std::size_t i = offset; i < bytes.size(); ++i) {
            if (bytes[i] != '\x7E') return false;
        }
        return true;
    }
};

TEST(Reply, DeliveryFillsTheBufferExactlyOrNotAtAll) {
    GuardedBuffer buffer;
    const std::string fits(kReplyCapacity - 1, 'x');
    // Must stop the test on failure: without a terminating NUL in the buffer, the next line would
    // read past the array.
    ASSERT_TRUE(deliverReply(fits, buffer.bytes.data()));
    EXPECT_EQ(std::string(buffer.bytes.data()), fits);
    EXPECT_TRUE(buffer.untouchedFrom(kReplyCapacity));

    GuardedBuffer untouched;
    // One character more leaves no room for the NUL. The reply is refused whole, not shortened,
    // and not even its beginning is written.
    EXPECT_FALSE(deliverReply(std::string(kReplyCapacity, 'x'), untouched.bytes.data()));
    EXPECT_TRUE(untouched.untouchedFrom(0));

    GuardedBuffer shortReply;
    ASSERT_TRUE(deliverReply("abc", shortReply.bytes.data()));
    // The explicit length of 4 brings the NUL into the comparison; without it both strings would
    // end at "abc".
    EXPECT_EQ(std::string(shortReply.bytes.data(), 4), std::string("abc\0", 4));
    EXPECT_TRUE(shortReply.untouchedFrom(4));
}

}  // namespace
}  // namespace zvdice
