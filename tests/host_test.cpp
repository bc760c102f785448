// zvdice-bot's terminal mode, replay and text conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "host/plugin_module.h"
#include "host/replay.h"
#include "host/terminal.h"
#include "host/text_codec.h"

namespace zvdice::host {
namespace {

TEST(ClockTime, SecondsOrIso8601Utc) {
    const struct {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1000000000", 1000000000},
        {"0", 0},
        {"4294967296", 4294967296},
        {"2001-09-09T01:46:40Z", 1000000000},
        {"2001-09-09 01:46:40", 1000000000},
        {"2001-09-09T01:47:41+00:00", 1000000061},
        {"2001-09-09T01:46:40+09:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"2001-09-09", std::nullopt},
        {"2001-09-09T01:46:40Z junk", std::nullopt},
        {"2001-09-09 01:46:40 +00:00 1", std::nullopt},
        {"2001-09-09T01:46:40Z  ", 1000000000},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseClockTime(c.text), c.seconds) << c.text;
    }
}

TEST(TextConverter, ConvertsBothWaysAndReplacesWhatCannotBeConverted) {
    TextConverter toCp932("UTF-8", "CP932", "?");
    EXPECT_EQ(toCp932.convert("#ZVdamage ダメージ").text,
              "#ZVdamage \x83\x5F\x83\x81\x81\x5B\x83\x57");
    // An emoji has no CP932 form; invalid UTF-8 is no character at all.
    const Converted lossy = toCp932.convert(
        "a\xF0\x9F\x8E\xB2"
        "b\xFF"
        "c");
    EXPECT_EQ(lossy.text, "a?b?c");
    EXPECT_EQ(lossy.replaced, 2u);

    TextConverter toUtf8("CP932", "UTF-8", "\xEF\xBF\xBD");
    EXPECT_EQ(toUtf8.convert("\x8F\x8A\x8E\x9D\x8B\xE0").text, "所持金");

    // A CP932 character that ISO-2022-JP lacks (the circled digit one) is
    // replaced whole: its trail byte 0x40 must not come out as "@".
    TextConverter cp932ToJis("CP932", "ISO-2022-JP", "?");
    const Converted circled = cp932ToJis.convert(
        "a\x87\x40"
        "b");
    EXPECT_EQ(circled.text, "a?b");
    EXPECT_EQ(circled.replaced, 1u);

    TextConverter toJis("UTF-8", "ISO-2022-JP", "?");
    const std::string jis = toJis.convert("所持金 = 460en 😀 ダメージ").text;
    TextConverter fromJis("ISO-2022-JP", "UTF-8", "\xEF\xBF\xBD");
    EXPECT_EQ(fromJis.convert(jis).text, "所持金 = 460en ? ダメージ");
}

TEST(TextConverter, Utf8Validity) {
    EXPECT_TRUE(isValidUtf8("#ZVmake1 所持金"));
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_FALSE(isValidUtf8("\xFF"));
    EXPECT_FALSE(isValidUtf8("\xE6\x89"));      // cut short
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));      // overlong
}

TEST(Terminal, AnswersCommandsLineByLineAndSkipsBadInput) {
    const PluginModule module(ZVDICE_MODULE_PATH);
    std::istringstream in("hello\n#ZVmake1\n\xFF\xFE\n#ZVmake2\n#ZVdamage 5\n#ZVdice 3 2");
    std::ostringstream out, err;
    ASSERT_EQ(runTerminal(module, {"ぷれいやー", "#卓", false}, in, out, err), 0);

    std::vector<std::string> lines;
    std::istringstream printed(out.str());
    for (std::string line; std::getline(printed, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << out.str();
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("NOTICE #卓 :ぷれいやー -> ", 0), 0u) << line;
    EXPECT_NE(lines[0].find("所持金 = "), std::string::npos);
    EXPECT_NE(lines[4].find("ダメージ"), std::string::npos);
    EXPECT_EQ(err.str(), "zvdice-bot: line 3 is not valid UTF-8; ignored\n");
}

TEST(Module, MissingFileOrExportIsSaidPlainly) {
    try {
        PluginModule missing("/nonexistent/ZVdice.so");
        FAIL() << "loaded a missing file";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not found"), std::string::npos);
    }
    try {
        PluginModule notOurs(ZVDICE_NOT_A_MODULE_PATH);
        FAIL() << "accepted a library without the export";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("exports no ZVdice"), std::string::npos);
    }
}

std::string run(const std::string& command, int* status) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    *status = pclose(pipe);
    return output;
}

TEST(Module, FoundBesideTheProgramWhenStartedThroughPath) {
    // Started by its bare name from another folder, the program still finds
    // the module beside its own file, by an absolute path.
    const std::filesystem::path bot = std::filesystem::canonical(ZVDICE_BOT_PATH);
    int status = 0;
    const std::string version = run("cd / && PATH='" + bot.parent_path().string() + "':\"$PATH\" " +
                                        bot.filename().string() + " --version",
                                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(
        version.find("module: " + std::filesystem::canonical(ZVDICE_MODULE_PATH).string() + "\n"),
        std::string::npos)
        << version;
}

TEST(Replay, PrintsTheRollOfThatSecond) {
    const std::string bot = ZVDICE_BOT_PATH;
    int status = 0;
    EXPECT_EQ(run(bot + " replay --at 1000000000 --nick player --target '#table' '#ZVdamage 5 3'",
                  &status),
              "NOTICE #table :player -> [1][2][2][5][6] = 2ダメージ\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run(bot + " replay --at 2001-09-09T01:47:41Z --nick player --target '#table' "
                        "'#ZVdice' 6 4 2 0 --raw",
                  &status),
              "NOTICE #table :player -> [4][1][6][6][6][4] "
              "<\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49>  = 3"
              "\x83\x5F\x83\x81\x81\x5B\x83\x57");
    EXPECT_EQ(run(bot + " replay --at 1000000000 hello 2>/dev/null", &status), "");
    EXPECT_EQ(WEXITSTATUS(status), 1);
    run(bot + " replay --at soon '#ZVmake1' 2>/dev/null", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(Verify, FindsTheWorkedExampleAndRefusesAForgery) {
    const std::string verify = std::string(ZVDICE_BOT_PATH) +
                               " verify --nick player --target '#table' --message '#ZVdamage 5 3' "
                               "--around 2001-09-09T01:50:00Z ";
    int status = 0;
    const auto found =
        run(verify + "--reply 'NOTICE #table :player -> [1][2][2][5][6] = 2ダメージ'", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << found;
    EXPECT_NE(found.find("1 second gives this reply:\n  1000000000  2001-09-09 01:46:40 UTC"),
              std::string::npos)
        << found;
    EXPECT_NE(found.find("once in 7,776 seconds"), std::string::npos) << found;

    const auto forged = run(verify + "--reply 'player -> [1][2][2][5][6] = 3ダメージ'", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << forged;
    EXPECT_NE(forged.find("No second in this window gives this reply."), std::string::npos)
        << forged;

    for (const char* misuse : {"--reply x --window -5", "--reply x --window 1e3",
                               "--reply x --around 'now please'", ""}) {
        SCOPED_TRACE(misuse);
        run(verify + misuse + " 2>/dev/null", &status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

}  // namespace
}  // namespace zvdice::host
