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

} // namespace qo::assistant
