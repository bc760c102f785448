// Composing IRC NOTICE reply lines and handing a finished reply to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zvdice.h"

namespace zvdice {

// Bytes of the host's reply buffer, terminating NUL included.
inline constexpr std::size_t kReplyCapacity = ZVDICE_REPLY_CAPACITY;
static_assert(kReplyCapacity >= 1, "the reply buffer must hold at least the NUL");

// Every line of a reply is noticeHeader(target) + replyLead(sender) + text;
// the hosts and the checkers take the layout from here.
// "NOTICE " + target + " :": the IRC command each line is.
std::string noticeHeader(std::string_view replyTarget);
// Between the sender's name and the text, in what a chat shows of a line.
inline constexpr std::string_view kReplyLeadMark = " -> ";
// sender + " -> ": what a chat shows before the text.
std::string replyLead(std::string_view senderName);
// noticeHeader(target) + replyLead(sender): opens every line of a reply.
std::string replyPrefix(std::string_view replyTarget, std::string_view senderName);

// Adds a further line: CR LF, the prefix again, then the text.
void appendLine(std::string& reply, std::string_view prefix, std::string_view text);

// The lines of a reply, each with its prefix, without the CR LF between them.
std::vector<std::string_view> replyLines(std::string_view reply);

// A number's decimal text, and the same in brackets ("[18]"), appended.
void appendInt(std::string& text, std::int32_t value);
void appendBracketed(std::string& text, std::int32_t value);

// True when the reply and its NUL fit the host's buffer.
bool fitsReplyBuffer(std::size_t replyBytes);

// Copies the reply and a NUL into the host's buffer, but only when it fits;
// otherwise the buffer is not touched. Returns whether it was delivered.
bool deliverReply(const std::string& reply, char* replyBuffer);

}  // namespace zvdice
