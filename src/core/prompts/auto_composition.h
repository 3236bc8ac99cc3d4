#pragma once
// The older CASE-text Auto ("legacy Auto"): one User text divided into CASE
// sections ("### CASE 6B: ..."), shared blocks owned by some CASEs
//   <!-- auto:1,2,3,5 -->
//   ...
//   <!-- /auto -->
// the checked CASEs (`auto_components`) and a saved composition check
// (`auto_review`) that may only shorten text about unchecked CASEs.
// Captures no longer run such an Auto; this serves the Auto windows, saved
// versions, the migration to modules and the assistant. The block filter,
// the multi-image prefix, auto_keys and the purpose-mismatch answer stay on
// every capture's road.
//
// Refusals are InvalidValueError with the Korean message to show unchanged.

#include "utils/json.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

// Display names of the official CASEs, whatever a heading says.
const QMap<QString, QString>& case_names();
// Words that mark a shared sentence as being about a CASE (case-sensitive).
const QMap<QString, QStringList>& case_traces();
// The built-in multi-image rules, three of the four bullets in owned blocks.
const QString& multi_image_rules();
// The answer by which an extraction prompt says the input does not fit the chosen purpose.
const QString& purpose_unsupported_message();
// Answer → the notice put on the clipboard instead of a result.
const QMap<QString, QString>& routing_notice_clipboard();

struct CaseComponent {
    QString key;  // "1", "6B"
    QString name; // display name
    QString text; // the section, from its heading to the next heading or the end
};

// CASE sections in text order. A repeated key is refused.
QList<CaseComponent> components(const QString& user);
// The text before the first CASE heading (the common rules); all of it when there is none.
QString preamble(const QString& user);
QString case_name(const QString& key, const QString& heading);
// The section with the number of its first "CASE n" marker replaced by `key`.
QString renumber(const QString& body, const QString& key);

// Owned blocks kept (markers dropped) when keys are absent or share a key
// with the block's owners, removed otherwise. Other text is unchanged.
QString only_for(const QString& text, const std::optional<QStringList>& keys);
// The text put before the prompt of a request with several images; the
// built-in rules when `rules` is absent (an empty text stays empty).
QString multi_image_prefix(int count, const std::optional<QString>& rules = std::nullopt);

// The checked CASE keys of a legacy Auto entry, in text order.
QStringList selected_components(const Json& entry);
// The CASE keys named by the section ids of an editing scope (a list of ids,
// or a mapping with `sections`; "user:" prefixes dropped, CASE headings
// searched) when all exist in the entry; otherwise the checked CASEs.
QStringList auto_selection_for_scope(const Json& entry, const Json& scope);
// The notice of a partial editing view (entry `auto_scope` with `keys` and `full_user`); empty without one.
QString auto_scope_notice(const Json& entry);
// The preamble followed by the chosen CASE sections.
QString scoped_user(const QString& user, const QStringList& keys);
QStringList new_case_keys(const QString& oldUser, const QString& newUser);
// Puts an edited partial view back into the full text: edited sections
// replaced, added sections renumbered after the largest key and appended,
// everything else byte for byte.
QString splice_scoped(const QString& fullUser, const QString& viewUser, const QStringList& keys);

// The runtime texts for the given keys (default: the checked CASEs):
// {system, user, multi_image_rules, [specimen_routing,] verification_rules}.
Json assemble(const Json& entry, const std::optional<QString>& routing = std::nullopt,
              const std::optional<QStringList>& keys = std::nullopt);

struct ReviewApplication {
    Json texts;
    Json applied; // changes applied, in order
    Json missing; // changes that did not apply (or were rejected, with `problem`)
};
// Applies each change whose non-empty `before` occurs exactly once in its field.
ReviewApplication apply_review(const Json& texts, const Json& changes);
// Mentions of CASEs ("CASE 6B", "CASE 1~3") that reach a removed key.
QStringList removed_references(const QString& text, const QStringList& removed, const QStringList& allKeys);

struct ScreenResult {
    Json accepted; // normalised changes, in order
    Json rejected; // normalised changes, each with `problem`
};
// Screens composition edits for the checked `keys`; parts are the User text's components.
ScreenResult screen_changes(const Json& texts, const Json& changes, const QStringList& keys,
                            const QList<CaseComponent>& parts);

// {status: "full"|"ok"|"needed", reviewed, applied, missing, left}
Json review_state(const Json& entry, const std::optional<QString>& routing = std::nullopt);
// The runtime prompt of a legacy Auto (a modular entry gives runtime_prompt).
Json compile_auto(const Json& entry, const std::optional<QString>& routing = std::nullopt);

struct PreviewTexts {
    Json texts;
    Json applied;
};
PreviewTexts preview_texts(const Json& entry, const std::optional<QString>& routing, const QStringList& keys);

// The `_auto_keys` of a runtime prompt as a new list; nothing for a prompt
// other than a compiled Auto.
std::optional<QStringList> auto_keys(const Json& prompt);

} // namespace qo::prompts
