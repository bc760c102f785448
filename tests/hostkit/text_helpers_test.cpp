// ASCII case folding: A-Z alone, whatever the bytes around them.
#include "hostkit/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace zvdice::hostkit {
namespace {

TEST(TextHelpers, FoldsAsciiLettersAloneAndComparesWholeTexts) {
    EXPECT_EQ(asciiLower("#ZVMake1 [X]@`{"), "#zvmake1 [x]@`{");
    // Bytes above 0x7F stay as they are (0xC3 0x84 is "Ä").
    EXPECT_EQ(asciiLower("\xC3\x84Z\xE4"), "\xC3\x84z\xE4");

    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"#ZVMAKE1", "#zvmake1", true},
        {"ZVdice-Second", "zvdice-second", true},
        {"", "", true},
        {"#zvmake1", "#zvmake", false},
        {"@", "`", false},  // one apart from A and a, not letters
        {"[", "{", false},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace zvdice::hostkit
