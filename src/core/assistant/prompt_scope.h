#pragma once
// The gates that keep an AI revision inside what the clinician allowed. A
// prompt is cut into named sections ("system", "user" or "user:preamble" and
// one "user:<CASE heading line>" per CASE). A document purpose is checked
// strictly and out-of-scope edits are reverted; the Auto is normalised
// instead: untouchable parts put back, dropped CASEs restored, new CASEs
// numbered after every existing item. Pure functions: no AI, no files.

#include "core/assistant/prompt_records.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::assistant {

using PromptSections = QList<QPair<QString, QString>>;

// True for a line that opens a section ("### CASE " and at least one more character).
bool is_section_heading(const QString& line);

// The sections in order; the user sections joined give `user` back exactly.
// Throws PromptAssistantError when two headings give the same id.
PromptSections prompt_sections(const QString& system, const QString& user);
QStringList section_ids(const PromptSections& sections);
// The User text of the user sections, in order.
QString join_user(const PromptSections& sections);

// The candidate's system and user trimmed and given the original's leading
// and trailing white space.
PromptRevision align_prompt_edges(const PromptRevision& original, const PromptRevision& candidate);

// Korean findings, empty when the candidate stays in scope.
QStringList scope_violations(const PromptRevision& original, const PromptRevision& candidate,
                             const QStringList& allowed);
// The candidate with every section outside `allowed` reverted; the original
// itself when the structure differs.
PromptRevision restore_outside_scope(const PromptRevision& original, const PromptRevision& candidate,
                                     const QStringList& allowed);

struct NormalizedAuto {
    PromptRevision revision;
    QStringList notes;
};
// `editableKeys` none: every CASE may change. `allKeys`: every CASE key of
// the whole Auto, hidden items included (numbering base of new CASEs).
NormalizedAuto normalize_auto_candidate(const PromptRevision& original, const PromptRevision& candidate,
                                        const std::optional<QStringList>& editableKeys = std::nullopt,
                                        bool protectCommon = false, const QStringList& allKeys = {});

} // namespace qo::assistant
