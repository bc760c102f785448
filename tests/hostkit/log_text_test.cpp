// Log text: one line each, and replay command lines a shell takes back whole.
#include "hostkit/log_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace zvdice::hostkit {
namespace {

TEST(LogText, QuotesSoTheLineCanBePastedIntoAShell) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"#ZVdamage 5 3", "'#ZVdamage 5 3'"},
        {"it's", "'it'\\''s'"},
        {"a\x0b"
         "b'\\",
         "$'a\\x0Bb\\'\\\\'"},
        {"", "''"},
    };
    for (const auto& test : cases) EXPECT_EQ(shellQuote(test.text), test.quoted) << test.text;
    EXPECT_EQ(printable("a\r\nb\x1b[2J"), "a\\x0D\\x0Ab\\x1B[2J");
}

// Plain text is passed over eight bytes at a time: every byte value, at every
// place in and around such a step, is escaped exactly when it is a control
// byte.
TEST(LogText, EscapesEveryControlByteWhereverItStands) {
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<char>(value);
        const bool control = value < 0x20 || value == 0x7F;
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
        const std::string shown = control ? escaped : std::string(1, byte);
        const std::string plain = "~ plain \xE3\x81\x82 text, and more ~";
        for (std::size_t at = 0; at < plain.size(); ++at) {
            std::string text = plain;
            const std::string expected = text.substr(0, at) + shown + text.substr(at + 1);
            text[at] = byte;
            EXPECT_EQ(printable(text), expected) << value << " at " << at;
        }
    }
}

// The calendar worked out by hand against the C library's, over the edges of
// days, months, leap years and the four-digit years, and seconds far apart.
TEST(LogText, StampsAgreeWithTheCLibrary) {
    std::vector<std::time_t> seconds = {
        0,          -1,         951782399,    951782400,    1709164800,   1709251199,
        1797349456, 4107542400, 253402300799, 253402300800, -30610224000, -30610224001};
    for (std::time_t second = -40000000000; second < 250000000000; second += 7777777777) {
        seconds.push_back(second);
    }
    for (const std::time_t second : seconds) {
        std::tm fields{};
        gmtime_r(&second, &fields);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &fields);
        EXPECT_EQ(utcStamp(second), expected) << second;
    }
    EXPECT_EQ(utcStamp(1000000000), "2001-09-09T01:46:40Z");
    std::string line = "at ";
    appendUtcStamp(line, 1000000000);
    appendUtcStamp(line, 253402300800);
    EXPECT_EQ(line, "at 2001-09-09T01:46:40Z" + utcStamp(253402300800));
}

}  // namespace
}  // namespace zvdice::hostkit
