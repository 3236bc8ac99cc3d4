#pragma once
// The prompt modes as the editor lists them: built-in names and descriptions,
// the order of the picker, and the pack a capture would use now.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace qo::ui::prompts {

// Display names and descriptions of the built-in modes.
const QList<std::pair<QString, QString>>& prompt_mode_names();
const QList<std::pair<QString, QString>>& mode_descriptions();
// Keys never listed as prompts.
const QStringList& hidden_help_mode_keys();
// The built-in name, else the key with underscores as spaces and words capitalised.
QString mode_display_name(const QString& key);
QString mode_description(const QString& key);

// "default" first, then the document picker's order, then the rest as given.
QStringList order_prompt_keys(const QStringList& keys, const std::optional<QString>& orderFile);
// (name, description) of every listed key, hidden keys left out.
QList<std::pair<QString, QString>> build_available_modes(const QStringList& keys,
                                                         const std::optional<QString>& orderFile);
// The pack a capture would use now; empty when the store cannot give it.
Json load_prompts(const QString& baseDir);
// The bare `key:` lines of prompts.yaml in file order.
QStringList read_prompt_keys_fallback(const QString& baseDir);
// What the assistant needs to edit a custom Auto.
Json custom_auto_edit_context(const QString& system, const QString& user);

} // namespace qo::ui::prompts
