#pragma once
// Document purposes the user adds for the document flow: a name, a
// description of what to write, and System/User texts that the prompt
// assistant writes from the description (or that are taken from an existing
// purpose).
//
// Entry (key document_custom_ + 16 of 0-9a-f when created; readers accept
// any suffix of a-z, 0-9 and _):
//   system, user: non-blank texts
//   purpose:      {version: 1, name (not blank, at most 60 characters, no
//                  character below code 32), description (1 to 8,000
//                  characters), kind ("document"; packs from elsewhere may
//                  hold "extraction")}
//
// Nothing here stores anything. Refusals are InvalidValueError whose what()
// is the Korean message to show unchanged; the pack passed in is never changed.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace qo::prompts {

inline constexpr qsizetype MAX_PURPOSE_NAME = 60;
inline constexpr qsizetype MAX_PURPOSE_DESCRIPTION = 8000;

// System text of a new purpose that is not based on an existing one.
QString default_purpose_system();

// The trimmed name of a valid document purpose, else nothing (a retired
// Auto copy is never a purpose).
std::optional<QString> purpose_name(const QString& key, const Json& entry);

struct PurposeOption {
    QString name;
    QString key;
    bool operator==(const PurposeOption&) const = default;
};
// The pack's document purposes in pack order. Without a pack, the effective
// pack of runtime_snapshot(baseDir) is listed.
QList<PurposeOption> purpose_options(const std::optional<Json>& pack = std::nullopt,
                                     const std::optional<QString>& baseDir = std::nullopt);

struct PurposeDraft {
    QString key;
    Json entry; // not yet stored; the assistant writes the final texts
};
// A new key and an unsaved entry for a purpose. `reservedNames` are the
// display names of the built-in modes; `baseKey` names an entry whose texts
// the new purpose starts from.
PurposeDraft draft_purpose(const Json& pack, const QString& name, const QString& description,
                           const std::optional<QString>& baseKey = std::nullopt,
                           const QStringList& reservedNames = {});

// A copy of the pack holding the purpose under `key`, with the final texts.
Json register_purpose(const Json& pack, const QString& key, const Json& entry, const QString& system,
                      const QString& user);

} // namespace qo::prompts
