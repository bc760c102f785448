// The reply capacity probe against the reply composer, a host buffer in front
// of it, and the built module.
#include "hostkit/module_probe.h"

#include <gtest/gtest.h>

#include <limits>

#include "hostkit/loaded_module.h"
#include "module/plugin/dispatch.h"

namespace zvdice::hostkit {
namespace {

constexpr std::uint32_t kSeed = 1000000000;

// The composer as a host with a buffer of `hostBuffer` bytes sees it.
ModuleCall composerBehindBuffer(std::size_t hostBuffer) {
    return [hostBuffer](const std::string& sender, const std::string& target,
                        const std::string& message) -> std::optional<std::string> {
        auto reply = composeReply(sender, target, message, kSeed);
        if (reply && reply->size() + 1 > hostBuffer) return std::nullopt;
        return reply;
    };
}

TEST(ModuleProbe, FindsTheComposersCapacity) {
    EXPECT_EQ(probeReplyCapacity(composerBehindBuffer(std::numeric_limits<std::size_t>::max())),
              ZVDICE_REPLY_CAPACITY);
}

TEST(ModuleProbe, FindsEveryByteOfASmallerHostBuffer) {
    // The shortest probe reply, a pool of no dice, is 36 bytes; capacities in
    // a row cover each remainder of a die's three bytes.
    const struct {
        std::size_t hostBuffer;
        std::optional<std::size_t> found;
    } cases[] = {
        {35, std::nullopt}, {36, std::nullopt}, {37, 37},   {38, 38},   {39, 39},
        {40, 40},           {512, 512},         {513, 513}, {514, 514}, {1023, 1023},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probeReplyCapacity(composerBehindBuffer(c.hostBuffer)), c.found)
            << "host buffer " << c.hostBuffer;
    }
}

TEST(ModuleProbe, GivesUpOnAModuleThatNeverRefuses) {
    const ModuleCall alwaysAnswers = [](const std::string&, const std::string&,
                                        const std::string&) { return std::string("NOTICE"); };
    EXPECT_EQ(probeReplyCapacity(alwaysAnswers), std::nullopt);
}

TEST(ModuleProbe, FindsTheBuiltModulesCapacity) {
    const LoadedModule module(ZVDICE_MODULE_PATH);
    const ModuleCall call = [&module](const std::string& sender, const std::string& target,
                                      const std::string& message) {
        return module.offer(sender, target, message);
    };
    EXPECT_EQ(probeReplyCapacity(call), ZVDICE_REPLY_CAPACITY);
}

}  // namespace
}  // namespace zvdice::hostkit
