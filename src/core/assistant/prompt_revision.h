#pragma once
// Revision requests and replies: the request that asks the assistant model
// to change a prompt, and the readers that turn its reply into a checked
// candidate (or a usage answer). The model returns only the sections it
// changed; assemble_sections rebuilds the whole prompt from the current one.
// Every refusal is a PromptAssistantError with the Korean text to show.

#include "core/assistant/prompt_records.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::assistant {

inline constexpr qsizetype MAX_REQUEST_CHARS = 8000;
inline constexpr qsizetype MAX_EXPECTED_OUTPUT_CHARS = 24000;
inline constexpr qsizetype MAX_GUIDANCE_CHARS = 12000;
inline constexpr qsizetype MAX_PROMPT_CHARS = 120000;

struct RevisionInput {
    QString mode_id;
    QString current_system;
    QString current_user;
    QString user_request;
    QStringList prior_summaries;
    QString expected_output;
    QString reference_output;    // the unconfirmed earlier output the user comments on
    QString evaluation_feedback;
    QString source_text;
    std::optional<Json> analysis_context;
    std::optional<QStringList> editable_sections;
};

// The Auto is being edited: mode "default" and a context with an `auto` entry.
bool edits_auto(const RevisionInput& input);
// The section ids the model may return (scoped form).
QStringList permitted_section_ids(const QString& system, const QString& user,
                                  const std::optional<QStringList>& editableSections);

// {system: instruction, user: tagged blocks, text_only: true}.
Json build_revision_request(const RevisionInput& input, bool hasTestImages);

struct RevisionNotices {
    QStringList change_summary;
    QStringList warnings;
    QStringList assumptions;
};

// Up to 12 trimmed, non-blank texts; a single text counts as a list of one.
QStringList string_list(const Json& value, const QString& field);
RevisionNotices revision_notices(const Json& payload);
QString checked_mode_id(const Json& payload, const QString& expected);

RevisionReply parse_prompt_assistant_response(const QString& text, const QString& expectedModeId,
                                              const std::optional<PromptRevision>& base = std::nullopt,
                                              bool autoEdit = false);
PromptRevision parse_prompt_revision(const QString& text, const QString& expectedModeId);
PromptRevision parse_prompt_revision(const Json& payload, const QString& expectedModeId);

PromptRevision assemble_sections(const PromptRevision& base, const Json& sections, bool autoEdit = false,
                                 const RevisionNotices& notices = {});

} // namespace qo::assistant
