// IRC protocol lines: parsing, serialising, and cutting a byte stream into lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvdice::hostkit {

// One IRC message. Tags keep the order in which they arrived; a tag without
// a value has an empty one. `source` is the prefix without its colon, empty
// when the line had none.
struct IrcMessage {
    std::vector<std::pair<std::string, std::string>> tags;
    std::string source;
    std::string verb;
    std::vector<std::string> params;

    bool operator==(const IrcMessage&) const = default;
};

// Parses one line without its CR LF. Tags are unescaped; runs of spaces
// separate atoms; the verb is kept as written (no case folding). Nothing when
// the line is not a message: empty, no verb, a colon-only prefix, or a CR, LF
// or NUL byte inside. Any byte string is safe to pass, of any length.
// Whatever it returns, serializeIrcMessage() accepts.
std::optional<IrcMessage> parseIrcLine(std::string_view line);

// The wire form of a message, without CR LF: tags escaped, the last
// parameter written as a trailing one (":...") only when it needs it (empty,
// starts with ':' or holds a space). Throws std::invalid_argument for a
// message no line can carry: an empty verb or one with a space or colon, a
// CR, LF or NUL byte anywhere, a space in the source or a tag key, or a
// parameter before the last that is empty, starts with ':' or holds a space.
std::string serializeIrcMessage(const IrcMessage& message);

// The parts of a "nick!user@host" source; a part that is absent is empty.
struct UserHost {
    std::string nick;
    std::string user;
    std::string host;
};
UserHost splitUserHost(std::string_view source);

// Cuts the bytes read from a connection into lines. A line ends at LF; a CR
// before it is dropped. A line longer than `maxLineBytes` is discarded whole
// (and counted) rather than cut, so its tail is never read as a line of its
// own; a partial line left at the end of a connection is simply never
// returned.
class LineFramer {
public:
    explicit LineFramer(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

    // Appends bytes; complete lines are then taken with nextLine().
    void feed(std::string_view bytes);
    std::optional<std::string> nextLine();
    std::size_t discardedLines() const { return discarded_; }
    void reset();

private:
    std::size_t maxLineBytes_;
    std::string pending_;
    std::size_t scanned_ = 0;
    bool discarding_ = false;
    std::size_t discarded_ = 0;
};

// How a network compares nicks and channel names (ISUPPORT CASEMAPPING).
// rfc1459, which most servers use, takes "[]\\^" as the upper case of
// "{}|~"; strict-rfc1459 leaves out the '^'; ascii folds letters only.
enum class CaseMapping { rfc1459, strictRfc1459, ascii };
std::optional<CaseMapping> parseCaseMapping(std::string_view name);
// The name in lower case under `mapping`: two names are the same when their
// folded forms are equal.
std::string foldCase(std::string_view name, CaseMapping mapping = CaseMapping::rfc1459);

// The first bytes a channel's name may have ("#&+!"), where a nick's cannot.
inline constexpr std::string_view kChannelPrefixes = "#&+!";
// Whether a name is a channel's rather than a nick's.
bool isChannelName(std::string_view name);

}  // namespace zvdice::hostkit
