// The audit of a log as a table for people and as JSON for programs; the
// command line and the page show the same words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "verify/log_audit.h"

namespace zvdice::verify {

// "genuine at 2024-05-01 20:15:02 UTC (1714594502)", "not checkable: reply
// missing", ...
std::string verdictText(const AuditedRoll& roll);

// One row per roll (line, who, command, verdict) and the summary, in UTF-8.
std::string auditTable(const LogAudit& audit);

// The summary alone: how many rolls of each verdict, and what that means.
std::string auditSummary(const LogAudit& audit);

// Every roll with its reply, window and verdict, and the summary; `fileName`
// is the log's name as the user gave it.
std::string auditJson(const LogAudit& audit, std::string_view fileName, std::int64_t windowSeconds);

// {"error": "..."}: why a log could not be audited.
std::string auditErrorJson(std::string_view message);

// True when every checkable roll is genuine.
bool auditPassed(const LogAudit& audit);

}  // namespace zvdice::verify
