// Windows test program: loads ZVdice.dll as a host does and records each call's buffer.
//
// Usage: zvdice_dll_probe PATH-OF-ZVdice.dll
//
// For every case it fills a reply buffer of ZVDICE_REPLY_CAPACITY bytes, plus
// guard bytes behind it, with a known pattern, reads the clock, calls ZVdice,
// and reads the clock again. A call during which the second changed may have
// been seeded from either second, so it is made again. Each case becomes one
// line of text on standard output, all bytes in hex; the Linux side recomputes
// the reply for the recorded second and compares the buffers byte for byte.
// Last, four threads call at once, many times each, and any result that
// differs from a thread's first is recorded as well: the module's lock must
// keep each call's draws together.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "zvdice.h"

namespace {

using ZVdiceFunction = decltype(&ZVdice);

constexpr std::size_t kCapacity = ZVDICE_REPLY_CAPACITY;
// Bytes behind the buffer that no reply may reach.
constexpr std::size_t kGuardBytes = 64;
constexpr int kMaxAttempts = 5;
// Calls per thread when several threads call at once.
constexpr int kConcurrentRepeats = 200;

enum class Expect { Reply, NoReply };

struct ProbeCase {
    std::string name;
    Expect expect;
    std::string sender;
    std::string target;
    std::string message;
    // Arguments 2 to 4 as non-null values that must not be read.
    bool strayArguments = false;
};

// "#ZVdamage 0 3" rolls no dice and never makes a critical, so its reply has a
// fixed length: the prefix and " = 0ダメージ".
constexpr std::size_t kEmptyPoolTextBytes = 12;
constexpr std::size_t kPrefixLiteralBytes = 13;

std::string senderForReplyBytes(std::size_t replyBytes, const std::string& target) {
    return std::string(replyBytes - kPrefixLiteralBytes - target.size() - kEmptyPoolTextBytes, 'n');
}

std::vector<ProbeCase> probeCases() {
    const std::string player = "player";
    const std::string table = "#table";
    // プレイヤー, #テーブル and ソ表: CP932 names, two with the trail byte 0x5C.
    const std::string cp932Sender = "\x83\x76\x83\x8C\x83\x43\x83\x84\x81\x5B\x83\x5C\x95\x5C";
    const std::string cp932Target = "#\x83\x65\x81\x5B\x83\x75\x83\x8B";
    return {
        {"ability roll", Expect::Reply, player, table, "#ZVmake1"},
        {"ability roll padded", Expect::Reply, player, table, " \t#ZVmake1  \r\n"},
        {"ability roll extra words", Expect::Reply, player, table, "#ZVmake1 any further words"},
        {"background draw", Expect::Reply, player, table, "#ZVmake2"},
        {"damage", Expect::Reply, player, table, "#ZVdamage 5 3"},
        {"dice synonym", Expect::Reply, player, table, "#ZVdice 5 3"},
        {"damage all arguments", Expect::Reply, player, table, "#ZVdamage 5 3 1 2 7 7"},
        {"damage critical without bonus", Expect::Reply, player, table, "#ZVdamage 6 4 2 0"},
        {"damage empty pool critical", Expect::Reply, player, table, "#ZVdamage 0 3 0"},
        {"damage mixed separators", Expect::Reply, player, table, "#ZVdamage\t007\v03\f\r\n"},
        {"damage bad threshold", Expect::Reply, player, table, "#ZVdamage 5 3 x 9"},
        {"damage large pool", Expect::Reply, player, table, "#ZVdice 300 0"},
        {"stray arguments", Expect::Reply, player, table, "#ZVdice 6 4", true},
        {"cp932 names", Expect::Reply, cp932Sender, cp932Target, "#ZVmake2"},
        {"cp932 names damage", Expect::Reply, cp932Sender, cp932Target, "#ZVdice 6 0 0 3"},
        {"empty names", Expect::Reply, "", "", "#ZVmake1"},
        {"decline no arguments", Expect::NoReply, player, table, "#ZVdamage"},
        {"decline one argument", Expect::NoReply, player, table, "#ZVdamage 5"},
        {"decline letters", Expect::NoReply, player, table, "#ZVdamage x 3"},
        {"decline sign", Expect::NoReply, player, table, "#ZVdamage 5 -1"},
        {"decline dice notation", Expect::NoReply, player, table, "#ZVdice 3d6 4"},
        {"decline full-width digit", Expect::NoReply, player, table, "#ZVdice \x82\x54 4"},
        {"refuse count above int32", Expect::NoReply, player, table, "#ZVdamage 2147483648 3"},
        {"refuse threshold above int32", Expect::NoReply, player, table,
         "#ZVdamage 5 3 99999999999"},
        {"no command lower case", Expect::NoReply, player, table, "#zvmake1"},
        {"no command suffix", Expect::NoReply, player, table, "#ZVmake1x"},
        {"no command later word", Expect::NoReply, player, table, "x #ZVmake1"},
        {"no command ideographic space", Expect::NoReply, player, table, "\x81\x40#ZVmake1"},
        {"no command empty", Expect::NoReply, player, table, ""},
        {"no command blanks", Expect::NoReply, player, table, " \t\r\n "},
        {"sender with CR LF", Expect::NoReply, "play\r\ner", table, "#ZVmake1"},
        {"sender with CR", Expect::NoReply, "play\rer", table, "#ZVmake1"},
        {"target with LF", Expect::NoReply, player, "#ta\nble", "#ZVmake2"},
        {"reply fills the buffer", Expect::Reply, senderForReplyBytes(kCapacity - 1, table), table,
         "#ZVdamage 0 3"},
        {"reply one byte too long", Expect::NoReply, senderForReplyBytes(kCapacity, table), table,
         "#ZVdamage 0 3"},
        {"long sender ability roll", Expect::NoReply, std::string(kCapacity, 'n'), table,
         "#ZVmake1"},
        {"long sender background draw", Expect::NoReply, std::string(kCapacity / 3, 'n'), table,
         "#ZVmake2"},
        {"pool beyond the buffer", Expect::NoReply, player, table, "#ZVdice 100000 3"},
    };
}

// Long pools from several threads at once: each call's draws must come from
// its own seeding, not interleave with another call's.
std::vector<ProbeCase> concurrentCases() {
    std::vector<ProbeCase> group;
    for (int thread = 1; thread <= 4; ++thread) {
        const std::string number = std::to_string(thread);
        group.push_back({"concurrent call " + number, Expect::Reply, "player" + number, "#table",
                         "#ZVdice 250 " + number});
    }
    return group;
}

// Differs from byte to byte and from case to case, so that neither a stale
// reply nor a stray NUL goes unnoticed.
std::vector<unsigned char> fillPattern(std::size_t caseIndex) {
    std::vector<unsigned char> bytes(kCapacity + kGuardBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(0x80 | ((i * 7 + caseIndex * 13) % 0x7F + 1));
    }
    return bytes;
}

void printHex(const char* label, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::printf(" %s ", label);
    if (size == 0) std::printf("-");
    for (std::size_t i = 0; i < size; ++i) std::printf("%02x", bytes[i]);
}

struct CallRecord {
    std::time_t second = 0;
    int attempts = 0;
    std::vector<unsigned char> before;
    std::vector<unsigned char> after;
    // Buffers of repeated calls in the same second that differ from `after`.
    std::vector<std::vector<unsigned char>> divergent;
};

void callOnce(ZVdiceFunction zvdice, const ProbeCase& probe, unsigned char* buffer) {
    static const int strayValues[2] = {};
    const void* stray2 = probe.strayArguments ? &strayValues[0] : nullptr;
    const void* stray3 = probe.strayArguments ? &strayValues[1] : nullptr;
    const void* stray4 =
        probe.strayArguments ? reinterpret_cast<const void*>(~std::uintptr_t{0}) : nullptr;
    zvdice(probe.sender.c_str(), stray2, stray3, stray4, probe.target.c_str(),
           probe.message.c_str(), reinterpret_cast<char*>(buffer));
}

// One thread of a concurrent group: the same call again and again, keeping
// every result that differs from the first.
void callRepeatedly(ZVdiceFunction zvdice, const ProbeCase& probe, CallRecord& record) {
    callOnce(zvdice, probe, record.after.data());
    for (int repeat = 1; repeat < kConcurrentRepeats; ++repeat) {
        std::vector<unsigned char> buffer = record.before;
        callOnce(zvdice, probe, buffer.data());
        if (buffer != record.after) record.divergent.push_back(std::move(buffer));
    }
}

// Makes the calls of a group, one thread each when there are several, and
// repeats them all until they ran within one clock second.
bool callWithinOneSecond(ZVdiceFunction zvdice, const std::vector<ProbeCase>& group,
                         std::size_t firstIndex, std::vector<CallRecord>& records) {
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        records.assign(group.size(), CallRecord{});
        for (std::size_t i = 0; i < group.size(); ++i) {
            records[i].attempts = attempt;
            records[i].before = fillPattern(firstIndex + i);
            records[i].after = records[i].before;
        }
        const std::time_t start = std::time(nullptr);
        if (group.size() == 1) {
            callOnce(zvdice, group[0], records[0].after.data());
        } else {
            // All threads are started before any calls, so that the calls overlap.
            std::latch ready(static_cast<std::ptrdiff_t>(group.size()));
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < group.size(); ++i) {
                threads.emplace_back([&, i] {
                    ready.arrive_and_wait();
                    callRepeatedly(zvdice, group[i], records[i]);
                });
            }
            for (auto& thread : threads) thread.join();
        }
        const std::time_t end = std::time(nullptr);
        if (start == end) {
            for (auto& record : records) record.second = start;
            return true;
        }
    }
    return false;
}

void printCase(const ProbeCase& probe, const CallRecord& record,
               const std::vector<unsigned char>& after) {
    std::printf("case");
    printHex("name", probe.name.data(), probe.name.size());
    std::printf(" expect %s second %lld attempts %d",
                probe.expect == Expect::Reply ? "reply" : "none",
                static_cast<long long>(record.second), record.attempts);
    printHex("sender", probe.sender.data(), probe.sender.size());
    printHex("target", probe.target.data(), probe.target.size());
    printHex("message", probe.message.data(), probe.message.size());
    printHex("before", record.before.data(), record.before.size());
    printHex("after", after.data(), after.size());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zvdice_dll_probe PATH-OF-ZVdice.dll\n");
        return 2;
    }
    // The lines must reach the Linux side without CR LF translation.
    _setmode(_fileno(stdout), _O_BINARY);

    const HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr) {
        std::fprintf(stderr, "zvdice_dll_probe: LoadLibraryA(%s) failed, error %lu\n", argv[1],
                     GetLastError());
        return 3;
    }
    const auto zvdice =
        reinterpret_cast<ZVdiceFunction>(reinterpret_cast<void*>(GetProcAddress(module, "ZVdice")));
    if (zvdice == nullptr) {
        std::fprintf(stderr, "zvdice_dll_probe: no export ZVdice, error %lu\n", GetLastError());
        return 3;
    }

    // One call at a time, as the contract asks, then one group of host
    // threads calling at once, which the module's lock must keep apart.
    std::vector<std::vector<ProbeCase>> groups;
    for (auto& probe : probeCases()) groups.push_back({std::move(probe)});
    groups.push_back(concurrentCases());

    std::printf("capacity %zu guard %zu\n", kCapacity, kGuardBytes);
    std::size_t caseCount = 0;
    std::size_t printedCount = 0;
    int status = 0;
    for (const auto& group : groups) {
        std::vector<CallRecord> records;
        if (!callWithinOneSecond(zvdice, group, caseCount, records)) {
            std::fprintf(stderr, "zvdice_dll_probe: %s: the clock second changed during %d tries\n",
                         group[0].name.c_str(), kMaxAttempts);
            status = 4;
        } else {
            for (std::size_t i = 0; i < group.size(); ++i) {
                printCase(group[i], records[i], records[i].after);
                for (const auto& buffer : records[i].divergent) {
                    printCase(group[i], records[i], buffer);
                }
                printedCount += 1 + records[i].divergent.size();
            }
        }
        caseCount += group.size();
    }
    std::printf("end %zu\n", printedCount);
    FreeLibrary(module);
    return status;
}
