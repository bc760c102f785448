// Writing an audit out: the table, the summary and the JSON.
#include "verify/audit_report.h"

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zvdice::verify {
namespace {

// Indexed by the numeric value of a Verdict, so the order here must follow the enumerators. The
// texts are also field names in the summary that auditJson writes.
constexpr std::array<std::string_view, 5> kVerdictKeys = {"genuine", "no-second", "reply-missing",
                                                          "reply-cut", "not-answered"};

// Its size sets the number of counters in Counts, and its order is the order in which auditSummary
// lists the reasons. A further verdict needs an entry here, a key above and a reason below.
constexpr std::array<Verdict, 5> kVerdicts = {Verdict::genuine, Verdict::noSecond,
                                              Verdict::replyMissing, Verdict::replyCut,
                                              Verdict::notAnswered};

std::string_view verdictKey(Verdict verdict) {
    return kVerdictKeys[static_cast<std::size_t>(verdict)];
}

// Why a roll could not be checked, in the words of the table and the summary.
std::string_view uncheckableReason(Verdict verdict) {
    // The two verdicts without a reason fall through to an empty text.
    switch (verdict) {
        case Verdict::replyMissing:
            return "reply missing";
        case Verdict::replyCut:
            return "reply cut";
        case Verdict::notAnswered:
            return "not a command the module answers";
        case Verdict::genuine:
        case Verdict::noSecond:
            break;
    }
    return {};
}

std::string utcText(std::int64_t second) {
    const std::time_t clock = static_cast<std::time_t>(second);
    std::tm fields{};
    // A second whose year does not fit the calendar fields is shown as the bare number instead.
    // Second 0 gives "1970-01-01 00:00:00 UTC".
    if (gmtime_r(&clock, &fields) == nullptr) return std::to_string(second);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &fields);
    return text;
}

// Characters, not bytes, so that names in Japanese line up as well as a
// terminal lets them.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    // Counts the bytes that do not continue a UTF-8 sequence, those not of the form 10xxxxxx: the
    // two bytes C3 A9 count once.
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

std::string padded(std::string_view text, std::size_t width) {
    // The min keeps the unsigned subtraction from wrapping; a text wider than the column comes
    // back whole, without padding.
    return std::string(text) + std::string(width - std::min(width, characters(text)), ' ');
}

// Tallies the rolls once, on construction. Verdicts that never occur stay at zero, so they can be
// read without a check.
struct Counts {
    std::array<std::size_t, kVerdicts.size()> byVerdict{};
    std::size_t total = 0;

    explicit Counts(const LogAudit& audit) {
        for (const auto& roll : audit.rolls) ++byVerdict[static_cast<std::size_t>(roll.verdict)];
        total = audit.rolls.size();
    }
    std::size_t operator[](Verdict verdict) const {
        return byVerdict[static_cast<std::size_t>(verdict)];
    }
};

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string verdictText(const AuditedRoll& roll) {
    switch (roll.verdict) {
        case Verdict::genuine: {
            // A genuine roll must carry its second: it is dereferenced here without a test.
            std::string text =
                "genuine at " + utcText(*roll.second) + " (" + std::to_string(*roll.second) + ")";
            if (roll.matchCount > 1) {
                text += "; " + std::to_string(roll.matchCount) + " seconds of the window give it";
            }
            return text;
        }
        case Verdict::noSecond:
            return "no second in the window gives this reply (" + utcText(roll.first) + " to " +
                   utcText(roll.last) + ")";
        case Verdict::replyMissing:
        case Verdict::replyCut:
        case Verdict::notAnswered:
            break;
    }
    return "not checkable: " + std::string(uncheckableReason(roll.verdict));
}

// Only a roll that no second explains fails the audit. An empty log, or one where nothing could be
// checked, passes, which is why auditSummary words that case separately.
bool auditPassed(const LogAudit& audit) { return Counts(audit)[Verdict::noSecond] == 0; }

std::string auditSummary(const LogAudit& audit) {
    const Counts counts(audit);
    // Gathers what isCheckable rejects into one figure; the loop further down splits it by reason.
    // One genuine roll and two with a missing reply read "3 rolls: 1 genuine, 0 with no second in
    // the window, 2 not checkable (2 reply missing)."
    std::size_t unchecked = 0;
    for (const Verdict verdict : kVerdicts) {
        if (!isCheckable(verdict)) unchecked += counts[verdict];
    }
    std::ostringstream text;
    text << plural(counts.total, "roll", "rolls") << ": " << counts[Verdict::genuine]
         << " genuine, " << counts[Verdict::noSecond] << " with no second in the window, "
         << unchecked << " not checkable";
    if (unchecked > 0) {
        std::string why;
        for (const Verdict verdict : kVerdicts) {
            if (isCheckable(verdict) || counts[verdict] == 0) continue;
            why += (why.empty() ? "" : ", ") + std::to_string(counts[verdict]) + " " +
                   std::string(uncheckableReason(verdict));
        }
        text << " (" << why << ")";
    }
    text << ".\n";
    // With no failed roll, a count of zero genuine ones means nothing was checkable, so the text
    // must not claim that every roll is genuine.
    if (counts[Verdict::noSecond] == 0) {
        text << (counts[Verdict::genuine] == 0 ? "No roll of this log could be checked.\n"
                                               : "Every checkable roll is genuine.\n");
        return text.str();
    }
    text << "Not what ZVdice said in any second of its window: line";
    text << (counts[Verdict::noSecond] == 1 ? " " : "s ");
    bool first = true;
    // Lists the log lines of the failed rolls in the order the audit holds them.
    for (const auto& roll : audit.rolls) {
        if (roll.verdict != Verdict::noSecond) continue;
        text << (first ? "" : ", ") << roll.line;
        first = false;
    }
    text << ".\n";
    return text.str();
}

// All cells are built before anything is written, since a column's width depends on its longest
// cell.
std::string auditTable(const LogAudit& audit) {
    const std::array<std::string, 4> headings = {"line", "who", "command", "verdict"};
    std::vector<std::array<std::string, 4>> rows;
    for (const auto& roll : audit.rolls) {
        rows.push_back({std::to_string(roll.line), roll.nick, roll.command, verdictText(roll)});
    }
    // Three widths for four columns: the verdict comes last and is not padded, so rows carry no
    // trailing spaces.
    std::array<std::size_t, 3> widths{};
    for (std::size_t column = 0; column < widths.size(); ++column) {
        widths[column] = characters(headings[column]);
        for (const auto& row : rows)
            widths[column] = std::max(widths[column], characters(row[column]));
    }
    std::ostringstream text;
    const auto writeRow = [&](const std::array<std::string, 4>& row) {
        // Line numbers are aligned right. The subtraction cannot wrap, as widths[0] is the maximum
        // over the heading and these same rows: under "line", 7 is written after three spaces.
        text << std::string(widths[0] - characters(row[0]), ' ') << row[0] << "  "
             << padded(row[1], widths[1]) << "  " << padded(row[2], widths[2]) << "  " << row[3]
             << "\n";
    };
    writeRow(headings);
    for (const auto& row : rows) writeRow(row);
    text << "\n" << auditSummary(audit);
    return text.str();
}

// The ordered JSON type keeps fields in the order they are inserted here. The window length is
// only copied into the document; the verdicts are already settled in the audit.
std::string auditJson(const LogAudit& audit, std::string_view fileName,
                      std::int64_t windowSeconds) {
    nlohmann::ordered_json rolls = nlohmann::ordered_json::array();
    for (const auto& roll : audit.rolls) {
        nlohmann::ordered_json entry = {
            {"line", roll.line},
            {"nick", roll.nick},
            {"target", roll.target},
            {"command", roll.command},
            {"reply", roll.reply},
            {"verdict", verdictKey(roll.verdict)},
            {"verdictText", verdictText(roll)},
            {"loggedAt", roll.loggedAt},
            {"first", roll.first},
            {"last", roll.last},
            {"matches", roll.matchCount},
        };
        // The field is present for every roll, and null when no second was found.
        entry["second"] = roll.second ? nlohmann::ordered_json(*roll.second) : nullptr;
        rolls.push_back(std::move(entry));
    }
    const Counts counts(audit);
    nlohmann::ordered_json summary = {{"rolls", counts.total}};
    // One index serves both arrays, as both follow the enumerator values. Verdicts with a count of
    // zero are written too, so the summary has the same fields for every log.
    for (std::size_t verdict = 0; verdict < kVerdictKeys.size(); ++verdict) {
        summary[std::string(kVerdictKeys[verdict])] = counts.byVerdict[verdict];
    }
    summary["passed"] = auditPassed(audit);
    // The roll list and the summary are moved in, so neither may be used after this.
    const nlohmann::ordered_json document = {{"file", fileName},
                                             {"format", formatName(audit.format)},
                                             {"window", windowSeconds},
                                             {"rolls", std::move(rolls)},
                                             {"summary", std::move(summary)},
                                             {"summaryText", auditSummary(audit)}};
    // Invalid UTF-8 from a log is written as U+FFFD rather than refused.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string auditErrorJson(std::string_view message) {
    // Building the object through the library escapes quotes and control characters in the
    // message. The replace handler keeps invalid UTF-8 in it from throwing while an error is being
    // reported.
    return nlohmann::ordered_json{{"error", message}}.dump(
               2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
}

}  // namespace zvdice::verify
