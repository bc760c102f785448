// STS: the capability's value, the state directory, and the policy file.
#include "bot/irc/login/sts_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "bot/irc/credentials/sts_policy_store.h"

namespace zvdice::bot::irc {
namespace {

TEST(StsValue, ReadsPortDurationAndPreloadAndRefusesBadNumbers) {
    struct Case {
        const char* value;
        std::optional<std::uint16_t> port;
        std::optional<std::uint64_t> duration;
        bool preload;
        bool valid;
    };
    const Case cases[] = {
        {"port=6697,duration=2592000,preload", 6697, 2592000, true, true},
        {"duration=0", std::nullopt, 0, false, true},
        {"port=6697", 6697, std::nullopt, false, true},
        {"port=6697,future=x=y,,duration=1", 6697, 1, false, true},
        {"", std::nullopt, std::nullopt, false, true},
        {"port=0", {}, {}, false, false},
        {"port=65536", {}, {}, false, false},
        {"port=", {}, {}, false, false},
        {"port=66 97", {}, {}, false, false},
        {"duration=-1", {}, {}, false, false},
        {"duration=1d", {}, {}, false, false},
        {"port=6697,duration=99999999999999999999999", {}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string error;
        const auto policy = parseStsPolicy(c.value, error);
        ASSERT_EQ(policy.has_value(), c.valid) << error;
        EXPECT_EQ(error.empty(), c.valid);
        if (!policy) continue;
        EXPECT_EQ(policy->port, c.port);
        EXPECT_EQ(policy->duration, c.duration);
        EXPECT_EQ(policy->preload, c.preload);
    }
}

TEST(StateDirectory, SystemdFirstThenXdgThenHome) {
    using Environment = std::map<std::string, std::string>;
    const std::pair<Environment, std::string> cases[] = {
        {{{"STATE_DIRECTORY", "/var/lib/zvdice-bot:/var/lib/other"},
          {"XDG_STATE_HOME", "/x"},
          {"HOME", "/h"}},
         "/var/lib/zvdice-bot"},
        {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/zvdice-bot"},
        {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/zvdice-bot"},
        {{{"STATE_DIRECTORY", ""}, {"HOME", "/h"}}, "/h/.local/state/zvdice-bot"},
        {{}, ""},
    };
    for (const auto& [environment, expected] : cases) {
        SCOPED_TRACE(expected);
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(defaultStateDirectory(lookup), std::filesystem::path(expected));
    }
}

class StsStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zvdice-sts-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string fileText(const StsPolicyStore& store) const {
        std::ifstream in(store.file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path root_;
};

constexpr std::int64_t kNow = 1'800'000'000;

TEST_F(StsStore, RemembersAPolicyUntilItExpiresWhateverTheCaseOfTheHost) {
    const StsPolicyStore store(root_ / "state" / "zvdice-bot");
    EXPECT_EQ(store.requiredTlsPort("irc.example.net", kNow), std::nullopt);  // no file yet

    store.record("IRC.Example.NET", 6697, 3600, kNow);
    // A second run reads what the first one wrote.
    const StsPolicyStore later(root_ / "state" / "zvdice-bot");
    EXPECT_EQ(later.requiredTlsPort("irc.example.net", kNow + 3599), 6697);
    EXPECT_EQ(later.requiredTlsPort("irc.EXAMPLE.net", kNow), 6697);
    EXPECT_EQ(later.requiredTlsPort("irc.example.net", kNow + 3600), std::nullopt);
    EXPECT_EQ(later.requiredTlsPort("other.example.net", kNow), std::nullopt);

    // Seen again, the policy lasts from now on; duration 0 ends it.
    store.record("irc.example.net", 6697, 3600, kNow + 3000);
    EXPECT_EQ(store.requiredTlsPort("irc.example.net", kNow + 6000), 6697);
    store.record("irc.example.net", 6697, 0, kNow + 3001);
    EXPECT_EQ(store.requiredTlsPort("irc.example.net", kNow + 3002), std::nullopt);
}

TEST_F(StsStore, KeepsOtherHostsDropsExpiredOnesAndSkipsDamagedLines) {
    const StsPolicyStore store(root_);
    store.record("a.example", 6697, 100, kNow);
    store.record("b.example", 7000, 1000, kNow);
    std::ofstream(store.file(), std::ios::app) << "garbage line\nc.example 6697\n\n";
    EXPECT_EQ(store.requiredTlsPort("b.example", kNow), 7000);

    store.record("c.example", 6697, 50, kNow + 200);  // a.example has expired by now
    EXPECT_EQ(fileText(store), "b.example 7000 " + std::to_string(kNow + 1000) + " 1000\n" +
                                   "c.example 6697 " + std::to_string(kNow + 250) + " 50\n");
}

// What a stop writes is what the next run reads: the expiry moved to the end
// of the secure connection, and the duration to move it again by. Files of
// older versions have no duration: the time left stands in for it.
TEST_F(StsStore, KeepsTheDurationForTheNextRunAndReadsFilesWithoutIt) {
    const StsPolicyStore store(root_);
    store.record("irc.example.net", 6697, 10, kNow);       // announced
    store.record("irc.example.net", 6697, 10, kNow + 1);   // the ERROR ends the connection
    store.record("irc.example.net", 6697, 10, kNow + 30);  // SIGTERM ends the next one
    const StsPolicyStore restarted(root_);
    EXPECT_EQ(restarted.policyFor("irc.example.net", kNow + 30),
              (StsPolicyStore::Held{6697, kNow + 40, 10}));

    std::ofstream(store.file()) << "old.example 6697 " << kNow + 100 << "\n"
                                << "bad.example 6697 " << kNow + 100 << " 1d\n"
                                << "long.example 6697 " << kNow + 100 << " 10 extra\n";
    EXPECT_EQ(store.policyFor("old.example", kNow + 40),
              (StsPolicyStore::Held{6697, kNow + 100, 60}));
    EXPECT_EQ(store.policyFor("bad.example", kNow), std::nullopt);
    EXPECT_EQ(store.policyFor("long.example", kNow), std::nullopt);
    // Another host's policy is written back as it was read.
    store.record("irc.example.net", 6697, 10, kNow);
    EXPECT_EQ(fileText(store), "old.example 6697 " + std::to_string(kNow + 100) + "\n" +
                                   "irc.example.net 6697 " + std::to_string(kNow + 10) + " 10\n");
}

TEST_F(StsStore, FileIsPrivateAndWrittenWhole) {
    const StsPolicyStore store(root_ / "new");
    store.record("irc.example.net", 6697, 60, kNow);
    struct stat directory {
    }, file{};
    ASSERT_EQ(::stat((root_ / "new").c_str(), &directory), 0);
    ASSERT_EQ(::stat(store.file().c_str(), &file), 0);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    // Nothing but the policy file is left behind: the temporary one was renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "new"),
                            std::filesystem::directory_iterator{}),
              1);
}

TEST_F(StsStore, RefusesHostNamesThatWouldBreakTheFileAndReportsUnwritableDirectories) {
    const StsPolicyStore store(root_);
    for (const char* host : {"", "two words", "line\nbreak"}) {
        SCOPED_TRACE(host);
        EXPECT_THROW(store.record(host, 6697, 60, kNow), std::invalid_argument);
    }
    std::ofstream(root_ / "not-a-directory") << "x";
    const StsPolicyStore blocked(root_ / "not-a-directory" / "state");
    EXPECT_THROW(blocked.record("irc.example.net", 6697, 60, kNow), std::runtime_error);
}

}  // namespace
}  // namespace zvdice::bot::irc
