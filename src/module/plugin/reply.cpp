// Reply lines and their delivery.
#include "module/plugin/reply.h"

#include <array>
#include <charconv>

#include "module/plugin/host_buffer.h"

namespace zvdice {

namespace {

// Written by appendLine and searched for by replyLines, so a reply splits back into the lines it
// was built from. It stands between lines only, so a reply ends without one.
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kNoticeCommand = "NOTICE ";
constexpr std::string_view kTextMark = " :";

}  // namespace

std::string noticeHeader(std::string_view replyTarget) {
    std::string header;
    header.reserve(kNoticeCommand.size() + replyTarget.size() + kTextMark.size());
    header.append(kNoticeCommand).append(replyTarget).append(kTextMark);
    return header;
}

std::string replyLead(std::string_view senderName) {
    return std::string(senderName).append(kReplyLeadMark);
}

std::string replyPrefix(std::string_view replyTarget, std::string_view senderName) {
    std::string prefix;
    // The sum counts the same five pieces that are appended below, so the string is allocated at
    // most once.
    prefix.reserve(kNoticeCommand.size() + replyTarget.size() + kTextMark.size() +
                   senderName.size() + kReplyLeadMark.size());
    prefix.append(kNoticeCommand).append(replyTarget).append(kTextMark);
    prefix.append(senderName).append(kReplyLeadMark);
    return prefix;
}

void appendLine(std::string& reply, std::string_view prefix, std::string_view text) {
    // The break goes in front, so the reply must already hold its first line, prefix included.
    reply.append(kLineBreak).append(prefix).append(text);
}

// The views point into the caller's text, which must outlive them. An empty reply gives one empty
// line.
std::vector<std::string_view> replyLines(std::string_view reply) {
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t end = reply.find(kLineBreak);
        lines.push_back(reply.substr(0, end));
        if (end == std::string_view::npos) return lines;
        reply.remove_prefix(end + kLineBreak.size());
    }
}

// Written in place and appended once: every reply holds a few of these.
void appendInt(std::string& text, std::int32_t value) {
    // Room for the longest value, "-2147483648". No NUL is written; the end comes from to_chars.
    std::array<char, 11> digits;
    text.append(digits.data(),
                std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr);
}

void appendBracketed(std::string& text, std::int32_t value) {
    // Eleven characters for the number and two for the brackets; to_chars is kept off the last
    // byte so that ']' has room.
    std::array<char, 13> bracketed{'['};
    char* end =
        std::to_chars(bracketed.data() + 1, bracketed.data() + bracketed.size() - 1, value).ptr;
    *end++ = ']';
    text.append(bracketed.data(), end);
}

// Strictly less, because the NUL takes one byte.
bool fitsReplyBuffer(std::size_t replyBytes) { return replyBytes < kReplyCapacity; }

bool deliverReply(const std::string& reply, char* replyBuffer) {
    if (!fitsReplyBuffer(reply.size())) return false;
    copyIntoHostBuffer(replyBuffer, reply.c_str());
    return true;
}

}  // namespace zvdice
