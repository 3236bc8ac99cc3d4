#pragma once
// What the prompt assistant hands back: a candidate prompt, a usage answer,
// or an output draft for the clinician to confirm.

#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace qo::assistant {

// A candidate prompt. mode_id "default" is the Auto.
struct PromptRevision {
    QString mode_id;
    QString system;
    QString user;
    QStringList change_summary;
    QStringList warnings;
    QStringList assumptions;
    std::optional<Json> module_state; // a modular Auto revision's state
};

// A usage answer; nothing changes.
struct PromptGuidance {
    QString message;
};

struct ExpectedOutputDraft {
    QString text;
    QStringList questions;
    QStringList warnings;
};

using RevisionReply = std::variant<PromptRevision, PromptGuidance>;

inline constexpr int PASS_THRESHOLD = 90;

// The grader's verdict on one sample output.
struct PromptEvaluation {
    QString actual_output;   // trimmed
    QString expected_output; // trimmed, "" when none
    bool passed = false;     // exactly score >= PASS_THRESHOLD
    int score = 0;           // a percentage 0..100, never a count of checks
    QString summary;
    QStringList matched;
    QStringList mismatches;
    QString improvement_request;
    std::optional<bool> full_request_passed; // isolated module test only
};

// Every field as JSON, in the record's order (null for an absent value).
inline Json to_json(const PromptEvaluation& e)
{
    return Json{{"actual_output", e.actual_output.toStdString()},
                {"expected_output", e.expected_output.toStdString()},
                {"passed", e.passed},
                {"score", e.score},
                {"summary", e.summary.toStdString()},
                {"matched", json::stringArray(e.matched)},
                {"mismatches", json::stringArray(e.mismatches)},
                {"improvement_request", e.improvement_request.toStdString()},
                {"full_request_passed", e.full_request_passed ? Json(*e.full_request_passed) : Json()}};
}

inline Json to_json(const PromptRevision& r)
{
    return Json{{"mode_id", r.mode_id.toStdString()},
                {"system", r.system.toStdString()},
                {"user", r.user.toStdString()},
                {"change_summary", json::stringArray(r.change_summary)},
                {"warnings", json::stringArray(r.warnings)},
                {"assumptions", json::stringArray(r.assumptions)},
                {"module_state", r.module_state ? *r.module_state : Json()}};
}

} // namespace qo::assistant
