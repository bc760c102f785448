// The C functions the verification page calls in its WebAssembly build.
// Texts are CP932 bytes with their lengths (a log's text is UTF-8); seconds
// travel as doubles, which hold every second of the next hundred million
// years exactly.
#include <emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "module/plugin/dispatch.h"
#include "verify/audit_report.h"
#include "verify/chance.h"
#include "verify/chat_log.h"
#include "verify/log_audit.h"
#include "verify/search.h"

namespace {

std::unique_ptr<zvdice::verify::ReplyMatcher> currentClaim;
zvdice::verify::Engine searchEngine = zvdice::verify::fastestEngine();
zvdice::verify::SearchResult lastFound;
std::string lastReply;

std::string lastAudit;

std::string bytes(const char* text, int length) {
    return {text, static_cast<std::size_t>(std::max(length, 0))};
}

// What the page's worker lends the audit, through the options it creates
// the module with: the browser's CP932 encoder, the clock of the zone the
// log was written in, and its progress bar.
EM_JS(char*, zv_js_to_cp932, (const char* text, int length, int* convertedLength), {
    const converted = Module['zvdiceToCp932'](HEAPU8.slice(text, text + length));
    const copy = _malloc(Math.max(converted.length, 1));
    HEAPU8.set(converted, copy);
    HEAP32[convertedLength >> 2] = converted.length;
    return copy;
});
EM_JS(double, zv_js_wall_clock_to_utc, (double wallClock),
      { return Module['zvdiceWallClockToUtc'](wallClock); });
EM_JS(void, zv_js_progress, (int done, int total), { Module['zvdiceProgress'](done, total); });

std::string toCp932(std::string_view utf8) {
    int length = 0;
    char* converted = zv_js_to_cp932(utf8.data(), static_cast<int>(utf8.size()), &length);
    std::string text(converted, static_cast<std::size_t>(length));
    std::free(converted);
    return text;
}

}  // namespace

extern "C" {

// Sets the claim that the following searches test.
__attribute__((used)) void zv_set_claim(const char* nick, int nickLength, const char* target,
                                        int targetLength, const char* message, int messageLength,
                                        const char* reply, int replyLength) {
    currentClaim = std::make_unique<zvdice::verify::ReplyMatcher>(
        zvdice::verify::Claim{bytes(nick, nickLength), bytes(target, targetLength),
                              bytes(message, messageLength), bytes(reply, replyLength)});
}

// Searches `count` seconds from `first`; returns how many match. The page
// calls it chunk by chunk, so that it can show progress between chunks.
__attribute__((used)) double zv_search(double first, double count) {
    lastFound = {};
    if (!currentClaim || count < 1) return 0;
    lastFound = zvdice::verify::searchRange(*currentClaim, static_cast<std::int64_t>(first),
                                            static_cast<std::uint64_t>(count), searchEngine);
    return static_cast<double>(lastFound.matchCount);
}

// The engine the following searches use, by name ("scalar", "simd128");
// 0 when this build has no such engine. For measuring and for the test that
// the engines agree.
__attribute__((used)) int zv_set_engine(const char* name, int nameLength) {
    const auto engine = zvdice::verify::engineNamed(bytes(name, nameLength));
    const auto available = zvdice::verify::availableEngines();
    if (!engine || std::find(available.begin(), available.end(), *engine) == available.end()) {
        return 0;
    }
    searchEngine = *engine;
    return 1;
}

// The listed matches of the last search: how many, and each one.
__attribute__((used)) int zv_listed_matches() { return static_cast<int>(lastFound.seconds.size()); }
__attribute__((used)) double zv_listed_match(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= lastFound.seconds.size()) return NAN;
    return static_cast<double>(lastFound.seconds[static_cast<std::size_t>(index)]);
}

// log10 of the chance that one second gives the claimed reply; *exact is 1
// when worked out, 0 when estimated, 2 when estimated and below the figure.
__attribute__((used)) double zv_claim_chance(int* exact) {
    if (!currentClaim) return 0;
    const auto chance = zvdice::verify::replyChance(*currentClaim);
    *exact = chance.exact ? 1 : chance.upperBound ? 2 : 0;
    return chance.log10Probability;
}

// The module's CP932 reply to the message in clock second `second`: its
// length (-1 when there is none), then the bytes from zv_reply_bytes.
__attribute__((used)) int zv_reply_at(const char* nick, int nickLength, const char* target,
                                      int targetLength, const char* message, int messageLength,
                                      double second) {
    const auto reply = zvdice::composeReply(
        bytes(nick, nickLength), bytes(target, targetLength), bytes(message, messageLength),
        static_cast<std::uint32_t>(static_cast<std::int64_t>(second)));
    lastReply = reply.value_or("");
    return reply ? static_cast<int>(lastReply.size()) : -1;
}
__attribute__((used)) const char* zv_reply_bytes() { return lastReply.data(); }

// Audits a log (UTF-8) named `name`: `format` is a format's name or "auto",
// the window the seconds searched on each side of a line's time. Returns the
// length of the audit's JSON, the same as zvdice-bot verify --log --json
// writes, or of {"error": "..."} for a text that is no such log; the bytes
// come from zv_audit_bytes.
__attribute__((used)) int zv_audit_log(const char* text, int textLength, const char* name,
                                       int nameLength, const char* format, int formatLength,
                                       double window) {
    namespace verify = zvdice::verify;
    const std::string log = bytes(text, textLength);
    const std::string fileName = bytes(name, nameLength);
    const std::string formatName = bytes(format, formatLength);
    const auto logFormat =
        formatName == "auto" ? verify::detectLogFormat(log) : verify::formatNamed(formatName);
    if (!logFormat) {
        lastAudit = verify::auditErrorJson("this is no log the page reads");
        return static_cast<int>(lastAudit.size());
    }
    const verify::ChatLog chatLog = verify::readChatLog(log, *logFormat, fileName);
    if (!chatLog.problem.empty()) {
        lastAudit = verify::auditErrorJson(chatLog.problem);
        return static_cast<int>(lastAudit.size());
    }
    verify::AuditSettings settings;
    settings.windowSeconds = static_cast<std::int64_t>(window);
    settings.toModuleText = toCp932;
    settings.wallClockToUtc = [](std::int64_t wallClock) {
        return static_cast<std::int64_t>(zv_js_wall_clock_to_utc(static_cast<double>(wallClock)));
    };
    settings.progress = [](std::size_t done, std::size_t total) {
        zv_js_progress(static_cast<int>(done), static_cast<int>(total));
    };
    const auto audit = verify::auditChatLog(chatLog, settings);
    lastAudit = verify::auditJson(audit, fileName, settings.windowSeconds);
    return static_cast<int>(lastAudit.size());
}
__attribute__((used)) const char* zv_audit_bytes() { return lastAudit.data(); }

}  // extern "C"
