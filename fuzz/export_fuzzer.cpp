// Drives the exported ZVdice entry with hostile names and messages and checks every reply it
// leaves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zvdice.h"

namespace {

constexpr std::size_t kCapacity = ZVDICE_REPLY_CAPACITY;
// Not NUL, CR or LF, so a stray write of any of those shows.
constexpr char kFill = '\xA5';
constexpr std::string_view kWhitespace = "\t\n\v\f\r ";
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kCriticalMarker =
    " <\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49> ";
constexpr std::string_view kTotalLeadIn = " = ";
constexpr std::string_view kDamageUnit = "\x83\x5F\x83\x81\x81\x5B\x83\x57";
// Longest texts the commands may write per line, and the longest total a pool can show.
constexpr std::size_t kAbilityTextBytes = 37;
constexpr std::size_t kBackgroundTextBytes = 64;
constexpr std::size_t kTotalDigits = 10;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "export_fuzzer: %s\n", what);
    std::abort();
}

// The input is "message NUL target NUL sender": a seed without NUL is a bare
// message, so mutations reach the commands first. Bytes after a third NUL are
// ignored, as the host's C strings would end there.
struct Call {
    std::string message;
    std::string target;
    std::string sender;
};

Call cutInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto next = [&rest] {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        std::string field(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        return field;
    };
    Call call;
    call.message = next();
    call.target = next();
    call.sender = next();
    return call;
}

std::vector<std::string_view> tokensOf(std::string_view message) {
    std::vector<std::string_view> tokens;
    while (true) {
        const std::size_t end = message.find_first_of(kWhitespace);
        if (const auto token = message.substr(0, end); !token.empty()) tokens.push_back(token);
        if (end == message.npos) return tokens;
        message.remove_prefix(end + 1);
    }
}

std::vector<std::string_view> linesOf(std::string_view reply) {
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t end = reply.find(kLineBreak);
        lines.push_back(reply.substr(0, end));
        if (end == reply.npos) return lines;
        reply.remove_prefix(end + kLineBreak.size());
    }
}

bool isDigits(std::string_view token) {
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A digit string's value, or nothing above 2147483647.
std::optional<std::int64_t> valueOf(std::string_view digits) {
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > 2147483647) return std::nullopt;
    }
    return value;
}

bool breaksLine(std::string_view name) { return name.find_first_of(kLineBreak) != name.npos; }

struct DamageRequest {
    std::int64_t dice = 0;
    std::int64_t target = 0;
    std::int64_t threshold = 2;
    std::int64_t bonus = 4;
};

// The request the damage command must honour, or nothing when it must decline.
std::optional<DamageRequest> damageRequestOf(const std::vector<std::string_view>& tokens) {
    if (tokens.size() < 3 || !isDigits(tokens[1]) || !isDigits(tokens[2])) return std::nullopt;
    const auto dice = valueOf(tokens[1]);
    const auto target = valueOf(tokens[2]);
    if (!dice || !target) return std::nullopt;
    DamageRequest request{*dice, *target};
    if (tokens.size() < 4 || !isDigits(tokens[3])) return request;
    const auto threshold = valueOf(tokens[3]);
    if (!threshold) return std::nullopt;
    request.threshold = *threshold;
    if (tokens.size() < 5 || !isDigits(tokens[4])) return request;
    const auto bonus = valueOf(tokens[4]);
    if (!bonus) return std::nullopt;
    request.bonus = *bonus;
    return request;
}

// Reads "[f][f]..." and returns the faces, leaving `text` after them.
std::vector<int> readFaces(std::string_view& text) {
    std::vector<int> faces;
    while (text.size() >= 3 && text[0] == '[' && text[2] == ']') {
        check(text[1] >= '1' && text[1] <= '6', "a die face outside 1 to 6");
        faces.push_back(text[1] - '0');
        text.remove_prefix(3);
    }
    return faces;
}

void checkDamageText(std::string_view text, const DamageRequest& request) {
    const std::vector<int> pool = readFaces(text);
    check(static_cast<std::int64_t>(pool.size()) == request.dice,
          "pool size differs from the request");
    const auto count = [](const std::vector<int>& faces, auto predicate) {
        return static_cast<std::int64_t>(std::count_if(faces.begin(), faces.end(), predicate));
    };
    const bool critical =
        count(pool, [](int f) { return f == 6; }) - count(pool, [](int f) { return f == 1; }) >=
        request.threshold;
    const bool marked = text.substr(0, kCriticalMarker.size()) == kCriticalMarker;
    check(critical == marked, "critical marker does not follow the sixes and ones");
    std::vector<int> bonus;
    if (marked) {
        text.remove_prefix(kCriticalMarker.size());
        bonus = readFaces(text);
        check(static_cast<std::int64_t>(bonus.size()) == request.bonus,
              "bonus dice differ from the request");
    }
    const auto beats = [&request](int f) { return f > request.target; };
    const std::string total = std::string(kTotalLeadIn) +
                              std::to_string(count(pool, beats) + count(bonus, beats)) +
                              std::string(kDamageUnit);
    check(text == total, "damage total or its wording is wrong");
}

enum class Command { none, abilities, backgrounds, damage };

Command commandOf(const std::vector<std::string_view>& tokens) {
    if (tokens.empty()) return Command::none;
    if (tokens[0] == "#ZVmake1") return Command::abilities;
    if (tokens[0] == "#ZVmake2") return Command::backgrounds;
    if (tokens[0] == "#ZVdamage" || tokens[0] == "#ZVdice") return Command::damage;
    return Command::none;
}

// Whether the reply is certain to fit, whatever the dice show.
bool surelyFits(const Call& call, Command command, const std::optional<DamageRequest>& damage) {
    const std::size_t prefix = 13 + call.target.size() + call.sender.size();
    std::size_t longest = 0;
    switch (command) {
        case Command::none:
            return false;
        case Command::abilities:
            longest = prefix + kAbilityTextBytes;
            break;
        case Command::backgrounds:
            longest = 3 * (prefix + kBackgroundTextBytes) + 2 * kLineBreak.size();
            break;
        case Command::damage:
            if (!damage || damage->dice + damage->bonus > static_cast<std::int64_t>(kCapacity))
                return false;
            longest = prefix + 3 * static_cast<std::size_t>(damage->dice + damage->bonus) +
                      kCriticalMarker.size() + kTotalLeadIn.size() + kTotalDigits +
                      kDamageUnit.size();
            break;
    }
    return longest < kCapacity;
}

void checkBuffer(const Call& call, const char* buffer) {
    const auto tokens = tokensOf(call.message);
    const Command command = commandOf(tokens);
    const auto damage = command == Command::damage ? damageRequestOf(tokens) : std::nullopt;
    const bool unsafeNames = breaksLine(call.target) || breaksLine(call.sender);

    const bool untouched =
        std::all_of(buffer, buffer + kCapacity, [](char c) { return c == kFill; });
    if (untouched) {
        check(unsafeNames || !surelyFits(call, command, damage),
              "a command that fits got no reply");
        return;
    }
    const char* end = static_cast<const char*>(std::memchr(buffer, '\0', kCapacity));
    check(end != nullptr, "buffer written without a NUL inside the capacity");
    check(std::all_of(end + 1, buffer + kCapacity, [](char c) { return c == kFill; }),
          "bytes after the NUL were written");
    check(command != Command::none, "a reply to a message that is no command");
    check(command != Command::damage || damage.has_value(), "a reply to a refused damage request");
    check(!unsafeNames, "a reply although a name holds CR or LF");

    const std::string prefix = "NOTICE " + call.target + " :" + call.sender + " -> ";
    const auto lines = linesOf(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    check(lines.size() == (command == Command::backgrounds ? 3u : 1u), "wrong number of lines");
    for (const auto line : lines) {
        check(line.substr(0, prefix.size()) == prefix, "a line without the NOTICE prefix");
        check(line.find_first_of(kLineBreak) == line.npos, "a lone CR or LF inside a line");
    }
    if (command == Command::damage) checkDamageText(lines[0].substr(prefix.size()), *damage);
}

// Exactly as long as the text and its NUL, so that a read past it is caught.
std::unique_ptr<char[]> heapString(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

std::unique_ptr<char[]> callExport(const Call& call) {
    const auto sender = heapString(call.sender);
    const auto target = heapString(call.target);
    const auto message = heapString(call.message);
    // Exactly the capacity, so that ASan reports any write past it.
    auto buffer = std::make_unique<char[]>(kCapacity);
    std::memset(buffer.get(), kFill, kCapacity);
    ZVdice(sender.get(), nullptr, nullptr, nullptr, target.get(), message.get(), buffer.get());
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Call call = cutInput(data, size);
    const std::time_t before = std::time(nullptr);
    const auto first = callExport(call);
    const auto second = callExport(call);
    const std::time_t after = std::time(nullptr);
    checkBuffer(call, first.get());
    // Both calls seeded from one second only when the clock did not move.
    if (before == after) {
        check(std::memcmp(first.get(), second.get(), kCapacity) == 0,
              "same second, different reply");
    }
    return 0;
}
