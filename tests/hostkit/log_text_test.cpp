// Log text: one line each, and replay command lines a shell takes back whole.
#include "hostkit/log_text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zvdice::hostkit
