// zvdice-bot's terminal mode, and its replay and verify commands run as a program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "bot/terminal.h"
#include "hostkit/loaded_module.h"

namespace zvdice::bot {
namespace {

using hostkit::LoadedModule;

TEST(Terminal, AnswersCommandsLineByLineAndSkipsBadInput) {
    const LoadedModule module(ZVDICE_MODULE_PATH);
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

TEST(Terminal, BannerNamesEveryCommandWordOfTheModule) {
    const LoadedModule module(ZVDICE_MODULE_PATH);
    std::istringstream in("");
    std::ostringstream out, err;
    ASSERT_EQ(runTerminal(module, {"nick", "#t", true}, in, out, err), 0);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
              "ZVdice dice for the console. Commands: #ZVmake1, #ZVmake2, "
              "#ZVdamage DICE TARGET [CRITICAL [BONUS]] (or #ZVdice). Ctrl-D quits.");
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
    // A usage error points to the subcommand's own help.
    EXPECT_NE(run(bot + " replay --at soon '#ZVmake1' 2>&1", &status)
                  .find("\nTry 'zvdice-bot replay --help'.\n"),
              std::string::npos);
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
        EXPECT_NE(
            run(verify + misuse + " 2>&1", &status).find("\nTry 'zvdice-bot verify --help'.\n"),
            std::string::npos);
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }

    const auto one = run(std::string(ZVDICE_BOT_PATH) +
                             " verify --nick player --target '#table' --message '#ZVdamage 5 3' "
                             "--around 1000000000 --window 0 "
                             "--reply 'player -> [1][2][2][5][6] = 2ダメージ'",
                         &status);
    EXPECT_NE(one.find("Searched 1 second, 2001-09-09 01:46:40 UTC"), std::string::npos) << one;
}

}  // namespace
}  // namespace zvdice::bot
