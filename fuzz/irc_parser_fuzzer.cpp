// Feeds hostile server bytes through the host's line framer and IRC line parser, and checks the
// round trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/irc_message.h"

using zvdice::hostkit::IrcMessage;
using zvdice::hostkit::LineFramer;

namespace {

// The host's own limit: IRCv3 tags plus a classic 512-byte line.
constexpr std::size_t kLongestLine = 8191 + 512;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "irc_parser_fuzzer: %s\n", what);
    std::abort();
}

struct Framed {
    std::vector<std::string> lines;
    std::size_t discarded = 0;

    bool operator==(const Framed&) const = default;
};

// The stream as the framer cuts it when it arrives `chunk` bytes at a time.
// The closing LF lets the last line through however the input ends.
Framed frame(std::string_view stream, std::size_t maxLine, std::size_t chunk) {
    LineFramer framer(maxLine);
    Framed framed;
    auto drain = [&] {
        while (auto line = framer.nextLine()) framed.lines.push_back(std::move(*line));
    };
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        framer.feed(stream.substr(at, chunk));
        drain();
    }
    framer.feed("\n");
    drain();
    framed.discarded = framer.discardedLines();
    return framed;
}

void checkRoundTrip(std::string_view line) {
    const std::optional<IrcMessage> parsed = zvdice::hostkit::parseIrcLine(line);
    if (!parsed) return;
    std::string wire;
    try {
        wire = zvdice::hostkit::serializeIrcMessage(*parsed);
    } catch (const std::invalid_argument&) {
        check(false, "a parsed line cannot be written again");
    }
    check(wire.find_first_of(std::string_view("\r\n\0", 3)) == wire.npos,
          "a written line holds CR, LF or NUL");
    const std::optional<IrcMessage> reparsed = zvdice::hostkit::parseIrcLine(wire);
    check(reparsed.has_value(), "a written line does not parse");
    check(*reparsed == *parsed, "a written line parses to other atoms");
}

}  // namespace

// Input: two bytes choose the framer's line limit (up to the host's own, so
// that short inputs reach the limit too), one the read size, the rest is the
// byte stream from the server.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t maxLine = 1 + (data[0] | std::size_t{data[1]} << 8) % kLongestLine;
    const std::size_t chunk = 1 + data[2] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

    const Framed whole = frame(stream, maxLine, stream.size() + 1);
    check(frame(stream, maxLine, chunk) == whole, "lines depend on how the bytes arrive");
    for (const auto& line : whole.lines) {
        check(line.size() <= maxLine, "a line over the limit got through");
        check(line.find('\n') == line.npos, "a line holds LF");
        checkRoundTrip(line);
    }
    return 0;
}
