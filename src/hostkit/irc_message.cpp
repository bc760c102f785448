// The IRC line grammar, read leniently and written strictly.
#include "hostkit/irc_message.h"

#include <algorithm>
#include <stdexcept>

namespace zvdice::hostkit {

namespace {

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::size_t skipSpaces(std::string_view line, std::size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
}

// The atom that starts at `at` and ends before the next space.
std::string_view takeWord(std::string_view line, std::size_t& at) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    at = end;
    return word;
}

std::string unescapeTagValue(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        // A lone backslash at the end stands for nothing.
        if (++i == value.size()) break;
        switch (value[i]) {
            case ':':
                text += ';';
                break;
            case 's':
                text += ' ';
                break;
            case 'r':
                text += '\r';
                break;
            case 'n':
                text += '\n';
                break;
            default:
                text += value[i];
                break;
        }
    }
    return text;
}

std::string escapeTagValue(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (const char byte : value) {
        switch (byte) {
            case ';':
                text += "\\:";
                break;
            case ' ':
                text += "\\s";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            default:
                text += byte;
                break;
        }
    }
    return text;
}

void parseTags(std::string_view section, std::vector<std::pair<std::string, std::string>>& tags) {
    std::size_t start = 0;
    while (start <= section.size()) {
        const std::size_t end = std::min(section.find(';', start), section.size());
        const std::string_view tag = section.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = tag.find('=');
        const std::string key(tag.substr(0, equals));
        if (key.empty()) continue;
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : unescapeTagValue(tag.substr(equals + 1));
        // A repeated key means its last value.
        const auto same = std::find_if(tags.begin(), tags.end(),
                                       [&](const auto& entry) { return entry.first == key; });
        if (same != tags.end()) {
            same->second = std::move(value);
        } else {
            tags.emplace_back(key, std::move(value));
        }
    }
}

void requireSendable(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(std::string("IRC message cannot be sent: ") + what);
}

}  // namespace

std::optional<IrcMessage> parseIrcLine(std::string_view line) {
    if (hasLineBreakOrNul(line)) return std::nullopt;
    IrcMessage message;
    std::size_t at = skipSpaces(line, 0);
    if (at < line.size() && line[at] == '@') {
        ++at;
        parseTags(takeWord(line, at), message.tags);
        at = skipSpaces(line, at);
    }
    if (at < line.size() && line[at] == ':') {
        ++at;
        message.source = std::string(takeWord(line, at));
        if (message.source.empty()) return std::nullopt;
        at = skipSpaces(line, at);
    }
    message.verb = std::string(takeWord(line, at));
    // A verb starting with '@' or ':' could not be told from tags or a
    // source once written again, and no server sends one.
    if (message.verb.empty() || message.verb.front() == '@' || message.verb.front() == ':') {
        return std::nullopt;
    }
    while (true) {
        at = skipSpaces(line, at);
        if (at >= line.size()) break;
        if (line[at] == ':') {
            message.params.emplace_back(line.substr(at + 1));
            break;
        }
        message.params.emplace_back(takeWord(line, at));
    }
    return message;
}

std::string serializeIrcMessage(const IrcMessage& message) {
    std::string line;
    if (!message.tags.empty()) {
        line += '@';
        for (std::size_t i = 0; i < message.tags.size(); ++i) {
            const auto& [key, value] = message.tags[i];
            requireSendable(!key.empty() && key.find_first_of(" ;=") == std::string::npos &&
                                !hasLineBreakOrNul(key),
                            "bad tag key");
            requireSendable(value.find('\0') == std::string::npos, "NUL in a tag value");
            if (i > 0) line += ';';
            line += key;
            if (!value.empty()) line += '=' + escapeTagValue(value);
        }
        line += ' ';
    }
    if (!message.source.empty()) {
        requireSendable(
            message.source.find(' ') == std::string::npos && !hasLineBreakOrNul(message.source),
            "bad source");
        line += ':' + message.source + ' ';
    }
    requireSendable(!message.verb.empty() && message.verb.find(' ') == std::string::npos &&
                        message.verb.front() != ':' && message.verb.front() != '@' &&
                        !hasLineBreakOrNul(message.verb),
                    "bad verb");
    line += message.verb;
    for (std::size_t i = 0; i < message.params.size(); ++i) {
        const std::string& param = message.params[i];
        requireSendable(!hasLineBreakOrNul(param), "CR, LF or NUL in a parameter");
        const bool needsTrailing =
            param.empty() || param.front() == ':' || param.find(' ') != std::string::npos;
        line += ' ';
        if (needsTrailing) {
            requireSendable(i + 1 == message.params.size(),
                            "a parameter before the last has a "
                            "space, a leading colon or is empty");
            line += ':';
        }
        line += param;
    }
    return line;
}

UserHost splitUserHost(std::string_view source) {
    UserHost parts;
    const std::size_t at = source.find('@');
    if (at != std::string_view::npos) {
        parts.host = std::string(source.substr(at + 1));
        source = source.substr(0, at);
    }
    const std::size_t bang = source.find('!');
    if (bang != std::string_view::npos) {
        parts.user = std::string(source.substr(bang + 1));
        source = source.substr(0, bang);
    }
    parts.nick = std::string(source);
    return parts;
}

void LineFramer::feed(std::string_view bytes) { pending_.append(bytes); }

std::optional<std::string> LineFramer::nextLine() {
    while (true) {
        const std::size_t end = pending_.find('\n', scanned_);
        if (end == std::string::npos) {
            // One byte over the limit may be the CR of a line that fits and
            // whose LF is still on its way; the read size must not decide.
            if (pending_.size() > maxLineBytes_ + 1 ||
                (pending_.size() == maxLineBytes_ + 1 && pending_.back() != '\r')) {
                // Too long already: forget it and skip to its end.
                if (!discarding_) ++discarded_;
                discarding_ = true;
                pending_.clear();
            }
            scanned_ = pending_.size();
            return std::nullopt;
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > maxLineBytes_) {
            ++discarded_;
            continue;
        }
        return line;
    }
}

void LineFramer::reset() {
    pending_.clear();
    scanned_ = 0;
    discarding_ = false;
}

std::string foldCase(std::string_view name, CaseMapping mapping) {
    // Upper case ends at 'Z', or takes "[\\]" (strict) or "[\\]^" too.
    const char lastUpper = mapping == CaseMapping::ascii           ? 'Z'
                           : mapping == CaseMapping::strictRfc1459 ? ']'
                                                                   : '^';
    std::string folded(name);
    for (char& byte : folded) {
        if (byte >= 'A' && byte <= lastUpper) byte = static_cast<char>(byte + ('a' - 'A'));
    }
    return folded;
}

std::optional<CaseMapping> parseCaseMapping(std::string_view name) {
    if (name == "rfc1459") return CaseMapping::rfc1459;
    if (name == "strict-rfc1459") return CaseMapping::strictRfc1459;
    if (name == "ascii") return CaseMapping::ascii;
    return std::nullopt;
}

bool isChannelName(std::string_view name) {
    return !name.empty() && kChannelPrefixes.find(name.front()) != std::string_view::npos;
}

}  // namespace zvdice::hostkit
