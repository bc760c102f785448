// Holds the Windows DLL's recorded calls to the Linux build of the same code, byte for byte.
//
// Reads the lines of zvdice_dll_probe on standard input. For every case it
// recomputes the reply for the recorded clock second with the core library,
// builds the buffer a correct call leaves (the reply and its NUL over the
// pattern, or the pattern untouched) and compares it with what the DLL left,
// guard bytes included.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "module/plugin/dispatch.h"
#include "module/plugin/reply.h"

namespace {

// If one string is a prefix of the other, the result is the length of the shorter one; for equal
// strings it is their common length, so the result only marks a difference once the caller knows
// the strings differ.
std::size_t firstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// The name, sender, target, message and both buffer images are held as raw bytes already decoded
// from hex, while expect stays the plain word from the line.
struct CaseRecord {
    std::string name;
    std::string expect;
    std::int64_t second = 0;
    // Above 1 when the call had to be repeated because the clock second changed; main only tallies
    // it.
    int attempts = 0;
    std::string sender;
    std::string target;
    std::string message;
    std::string before;
    std::string after;
};

// One "case" line: space-separated keys and values.
std::optional<CaseRecord> parseCase(const std::string& line) {
    // The first extraction drops the leading "case". After that, tokens are taken in pairs, so
    // order is free, a repeated key keeps its last value, and a value cannot contain a space.
    std::istringstream words(line);
    std::string word;
    words >> word;
    std::map<std::string, std::string> fields;
    std::string key;
    std::string value;
    while (words >> key >> value) fields[key] = value;
    for (const char* required : {"name", "expect", "second", "attempts", "sender", "target",
                                 "message", "before", "after"}) {
        // Checked before the lookups below, because operator[] would quietly insert an empty
        // string for a missing key.
        if (!fields.count(required)) return std::nullopt;
    }
    CaseRecord record;
    const auto name = fromHex(fields["name"]);
    const auto sender = fromHex(fields["sender"]);
    const auto target = fromHex(fields["target"]);
    const auto message = fromHex(fields["message"]);
    const auto before = fromHex(fields["before"]);
    const auto after = fromHex(fields["after"]);
    if (!name || !sender || !target || !message || !before || !after) return std::nullopt;
    record.name = *name;
    record.expect = fields["expect"];
    record.second = std::stoll(fields["second"]);
    record.attempts = std::stoi(fields["attempts"]);
    record.sender = *sender;
    record.target = *target;
    record.message = *message;
    record.before = *before;
    record.after = *after;
    return record;
}

// Empty when the DLL did what the Linux build does in the same second.
std::string checkCase(const CaseRecord& record, std::size_t guardBytes) {
    // guardBytes comes from the "capacity" line, so that line has to precede the cases. Equal
    // sizes also let the later comparison cover every byte of the buffer.
    if (record.before.size() != zvdice::kReplyCapacity + guardBytes ||
        record.after.size() != record.before.size()) {
        return "buffer of the wrong size";
    }
    // The recorded second stands in for the current time, so the result can be compared with a
    // call made earlier on another machine.
    const auto reply = zvdice::composeReply(record.sender, record.target, record.message,
                                            static_cast<std::uint32_t>(record.second));
    // A case that no longer exercises what it is named for proves nothing.
    if (reply.has_value() != (record.expect == "reply")) {
        return std::string("expected ") + (record.expect == "reply" ? "a reply" : "no reply") +
               ", but the Linux build " + (reply ? "replies" : "does not reply");
    }
    std::string expected = record.before;
    // The extra byte is the terminator that c_str() guarantees. As many bytes are replaced as
    // inserted, so the length stays the same: a reply of "abc" overwrites bytes 0 to 3, and the
    // pattern must survive from byte 4 on.
    if (reply) expected.replace(0, reply->size() + 1, reply->c_str(), reply->size() + 1);
    if (record.after == expected) return {};

    const std::size_t at = firstDifference(record.after, expected);
    std::ostringstream why;
    why << "buffers differ from byte " << at;
    // Guard bytes follow the reply area, so offset kReplyCapacity is the first of them.
    if (at >= zvdice::kReplyCapacity) why << " (a guard byte)";
    if (reply) {
        why << "\n    Linux reply: " << escaped(*reply);
        // The text shown stops at the first NUL, or after 80 bytes if there is none. When the
        // difference lies beyond the NUL, both printed texts can look the same and only the byte
        // offset tells them apart.
        const std::size_t end = record.after.find('\0');
        why << "\n    DLL buffer:  "
            << escaped(
                   std::string_view(record.after).substr(0, end == std::string::npos ? 80 : end));
    } else {
        why << "; the buffer should have been left untouched";
    }
    return why.str();
}

}  // namespace

int main() {
    std::size_t capacity = 0;
    std::size_t guardBytes = 0;
    std::size_t announced = 0;
    bool ended = false;
    int passed = 0;
    int failed = 0;
    int repeated = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Windows text output ends lines with \r\n, and getline removes only the \n.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "capacity") {
            std::string guardWord;
            // The middle word is a label, read only to reach the number after it.
            words >> capacity >> guardWord >> guardBytes;
            if (capacity != zvdice::kReplyCapacity) {
                std::cout << "FAIL: the DLL was built for a " << capacity
                          << "-byte buffer, the Linux build for " << zvdice::kReplyCapacity << "\n";
                return 1;
            }
        } else if (kind == "case") {
            const auto record = parseCase(line);
            if (!record) {
                std::cout << "FAIL: unreadable case line\n";
                // An unreadable case still counts as failed, which keeps the total comparable with
                // the number announced at the end.
                ++failed;
                continue;
            }
            if (record->attempts > 1) ++repeated;
            const std::string problem = checkCase(*record, guardBytes);
            if (problem.empty()) {
                ++passed;
                std::cout << "ok   " << record->name << " (second " << record->second << ")\n";
            } else {
                ++failed;
                std::cout << "FAIL " << record->name << " (second " << record->second
                          << ", message \"" << escaped(record->message) << "\"): " << problem
                          << "\n";
            }
        } else if (kind == "end") {
            words >> announced;
            ended = true;
        }
    }
    // Guards against a probe that stopped early, which could otherwise pass with few or no cases.
    // With 12 announced, 10 passed and 1 failed, the sum is 11 and the run fails; empty input
    // fails too, since capacity is still 0.
    if (capacity == 0 || !ended || announced != static_cast<std::size_t>(passed + failed)) {
        std::cout << "FAIL: the probe's output is incomplete (" << passed + failed << " of "
                  << announced << " cases)\n";
        ++failed;
    }
    std::cout << "calls repeated because the second changed: " << repeated << "\n";
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
