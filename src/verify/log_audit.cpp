// Pairing commands with replies in a chat log, and checking each pair.
#include "verify/log_audit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "module/commands/commands.h"
#include "module/plugin/dispatch.h"
#include "module/plugin/reply.h"
#include "module/plugin/tokenizer.h"
#include "verify/search.h"
#include "verify/shared_work.h"

namespace zvdice::verify {
namespace {

// A command left without any reply line for this long (on the log's clock)
// got none: flood control holds an answer back seconds, not minutes.
constexpr std::int64_t kReplyWaitSeconds = 600;

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
               return lower(x) == lower(y);
           });
}

// What follows the last digit: "ダメージ" of a damage reply, "en" of an
// ability roll. A reply line cut into pieces lacks it until its last piece.
std::string_view afterLastDigit(std::string_view text) {
    const auto digit = text.find_last_of("0123456789");
    return digit == std::string_view::npos ? text : text.substr(digit + 1);
}

// A roll as the pairing builds it, with the module's reply to the command in
// the command's own second: what a complete reply looks like.
struct OpenRoll {
    AuditedRoll shown;
    std::string senderName;  // CP932, as the module is called
    std::string replyTarget;
    std::string messageText;
    std::optional<std::string> moduleReply;  // in the command's second
    std::optional<std::int64_t> drawnAt;     // the bot's log: the second it names
    std::string pasted;                      // the reply as checked, in CP932
    std::int64_t precision = 1;
    std::string answeredBy;  // the nick of the reply's first line
    std::size_t lastExtended = 0;
    bool complete = false;
    bool closed = false;  // no further line can join it
};

class Pairing {
public:
    Pairing(const ChatLog& log, const AuditSettings& settings) : settings_(settings) {
        for (const LogEntry& entry : log.entries) {
            closeUnanswered(utcOf(entry.time));
            switch (entry.kind) {
                case LogEntry::Kind::message:
                    openCommand(entry);
                    break;
                case LogEntry::Kind::notice:
                    takeNotice(entry);
                    break;
                case LogEntry::Kind::answered:
                    takeAnswered(entry);
                    break;
            }
        }
    }

    std::vector<OpenRoll>& rolls() { return rolls_; }

private:
    std::int64_t utcOf(const LogTime& time) const {
        return time.utc ? time.seconds : settings_.wallClockToUtc(time.seconds);
    }

    OpenRoll rollOf(const LogEntry& entry) const {
        OpenRoll roll;
        roll.shown.line = entry.line;
        roll.shown.nick = entry.nick;
        roll.shown.target = entry.target;
        roll.shown.command = entry.text;
        roll.shown.loggedAt = utcOf(entry.time);
        roll.precision = entry.time.precision;
        roll.senderName = settings_.toModuleText(entry.nick);
        roll.replyTarget = settings_.toModuleText(entry.target);
        roll.messageText = settings_.toModuleText(entry.text);
        return roll;
    }

    void openCommand(const LogEntry& entry) {
        if (!findCommand(firstToken(entry.text))) return;
        OpenRoll roll = rollOf(entry);
        roll.moduleReply =
            composeReply(roll.senderName, roll.replyTarget, roll.messageText,
                         static_cast<std::uint32_t>(roll.shown.loggedAt), generator_);
        rolls_.push_back(std::move(roll));
    }

    // The bot's log names the second; the reply is the module's in it.
    void takeAnswered(const LogEntry& entry) {
        OpenRoll roll = rollOf(entry);
        roll.drawnAt = entry.drawnAt;
        roll.moduleReply = composeReply(roll.senderName, roll.replyTarget, roll.messageText,
                                        static_cast<std::uint32_t>(*entry.drawnAt), generator_);
        roll.complete = roll.closed = true;
        rolls_.push_back(std::move(roll));
    }

    void takeNotice(const LogEntry& entry) {
        ++lines_;
        // "NICK -> ...": a line of the reply to NICK's oldest open command,
        // one the module answers before one it never does (which only a
        // forged reply could answer).
        for (const bool answerable : {true, false}) {
            for (OpenRoll& roll : rolls_) {
                if (roll.moduleReply.has_value() != answerable || !startsReply(roll, entry)) {
                    continue;
                }
                roll.answeredBy = entry.nick;
                roll.shown.reply.push_back(entry.text);
                roll.lastExtended = lines_;
                updateComplete(roll);
                return;
            }
        }
        // Otherwise the next piece of a long line, from a bot whose reply is
        // not complete: its queue serves one line per player in turn, so the
        // piece belongs to the reply that waited longest.
        OpenRoll* waiting = nullptr;
        for (OpenRoll& roll : rolls_) {
            if (roll.closed || roll.complete || roll.shown.reply.empty() ||
                !sameName(roll.answeredBy, entry.nick) ||
                !sameName(roll.shown.target, entry.target)) {
                continue;
            }
            if (!waiting || roll.lastExtended < waiting->lastExtended) waiting = &roll;
        }
        if (!waiting) return;
        waiting->shown.reply.back() += entry.text;
        waiting->lastExtended = lines_;
        updateComplete(*waiting);
    }

    static bool startsReply(const OpenRoll& roll, const LogEntry& entry) {
        if (roll.closed || roll.complete || !sameName(roll.shown.target, entry.target)) {
            return false;
        }
        const std::string_view text = entry.text;
        const std::string& nick = roll.shown.nick;
        if (roll.moduleReply && roll.shown.reply.size() >= replyLines(*roll.moduleReply).size()) {
            return false;
        }
        return text.size() >= nick.size() + kReplyLeadMark.size() &&
               sameName(text.substr(0, nick.size()), nick) &&
               text.substr(nick.size(), kReplyLeadMark.size()) == kReplyLeadMark &&
               (roll.answeredBy.empty() || sameName(roll.answeredBy, entry.nick));
    }

    // As many lines as the module writes, a single line ending as the
    // module's does (a reply to a message the module never answers is taken
    // as one line).
    void updateComplete(OpenRoll& roll) const {
        if (!roll.moduleReply) {
            roll.complete = true;
            return;
        }
        const auto lines = replyLines(*roll.moduleReply);
        if (roll.shown.reply.size() < lines.size()) return;
        // The lines of a reply of several (#ZVmake2) are short: only a long
        // single line is ever cut into pieces.
        if (lines.size() > 1) {
            roll.complete = true;
            return;
        }
        // A piece of a line cut to fit IRC ends after a die or before a
        // blank; a line that ends otherwise, and not as the module's does,
        // was changed, and is checked as it stands.
        const std::string last = settings_.toModuleText(roll.shown.reply.back());
        roll.complete = afterLastDigit(last) == afterLastDigit(lines.back()) || last.empty() ||
                        std::string_view("]>=").find(last.back()) == std::string_view::npos;
    }

    void closeUnanswered(std::int64_t now) {
        for (OpenRoll& roll : rolls_) {
            if (!roll.closed && roll.shown.reply.empty() &&
                roll.shown.loggedAt + kReplyWaitSeconds < now) {
                roll.closed = true;
            }
        }
    }

    const AuditSettings& settings_;
    std::vector<OpenRoll> rolls_;
    std::size_t lines_ = 0;
    RngState generator_;
};

// The verdict of a roll that needs no search, or nothing.
std::optional<Verdict> verdictWithoutSearch(const OpenRoll& roll) {
    if (roll.drawnAt) {
        return roll.moduleReply ? std::nullopt : std::optional(Verdict::notAnswered);
    }
    if (roll.shown.reply.empty()) {
        return roll.moduleReply ? Verdict::replyMissing : Verdict::notAnswered;
    }
    if (!roll.complete) return Verdict::replyCut;
    return std::nullopt;
}

void checkRoll(OpenRoll& roll, const AuditSettings& settings) {
    AuditedRoll& shown = roll.shown;
    const ReplyMatcher matcher({roll.senderName, roll.replyTarget, roll.messageText, roll.pasted});
    const auto found = searchWindow(matcher, shown.first, shown.last, 1, {}, settings.engine);
    shown.matchCount = found.matchCount;
    if (found.matchCount == 0) {
        shown.verdict = Verdict::noSecond;
        return;
    }
    shown.verdict = Verdict::genuine;
    const std::int64_t wanted = roll.drawnAt.value_or(shown.loggedAt);
    shown.second = *std::min_element(found.seconds.begin(), found.seconds.end(),
                                     [wanted](std::int64_t a, std::int64_t b) {
                                         return std::llabs(a - wanted) < std::llabs(b - wanted);
                                     });
}

// The searches, one roll per thread at a time.
void checkAll(std::vector<OpenRoll*>& toCheck, const AuditSettings& settings) {
    const std::size_t total = toCheck.size();
    const unsigned threads = threadsFor(settings.threads, total);
    if (threads == 1) {
        for (std::size_t i = 0; i < total; ++i) {
            checkRoll(*toCheck[i], settings);
            if (settings.progress) settings.progress(i + 1, total);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done{0};
    const auto work = [&] {
        for (auto i = next++; i < total; i = next++) {
            checkRoll(*toCheck[i], settings);
            ++done;
        }
    };
    runShared(threads, work, done, total, settings.progress);
}

}  // namespace

bool isCheckable(Verdict verdict) {
    return verdict == Verdict::genuine || verdict == Verdict::noSecond;
}

LogAudit auditChatLog(const ChatLog& log, const AuditSettings& settings) {
    Pairing pairing(log, settings);
    std::vector<OpenRoll*> toCheck;
    for (OpenRoll& roll : pairing.rolls()) {
        AuditedRoll& shown = roll.shown;
        shown.first = shown.loggedAt - settings.windowSeconds;
        shown.last = shown.loggedAt + roll.precision - 1 + settings.windowSeconds;
        if (const auto verdict = verdictWithoutSearch(roll)) {
            shown.verdict = *verdict;
            continue;
        }
        // Converted here, on the calling thread, as the settings ask.
        if (roll.drawnAt) {
            roll.pasted = *roll.moduleReply;
        } else {
            for (const auto& line : shown.reply) roll.pasted += settings.toModuleText(line) + "\n";
        }
        toCheck.push_back(&roll);
    }
    checkAll(toCheck, settings);
    LogAudit audit;
    audit.format = log.format;
    for (OpenRoll& roll : pairing.rolls()) audit.rolls.push_back(std::move(roll.shown));
    return audit;
}

}  // namespace zvdice::verify
