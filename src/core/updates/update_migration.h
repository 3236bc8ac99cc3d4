#pragma once
// Keeps the user's own settings and prompts across an update: before the new
// release is installed the live files are saved beside the release defaults
// they were based on; at the first start of the new release the three are
// merged, so every value the user changed survives and every value left
// alone takes the new release's value.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::updates {

// config.yaml and prompts.yaml, in this order.
const QStringList& migrated_files();

// The storage keys of config.yaml that follow the user's old file whenever
// it names a storage folder (specimen_dir).
const std::vector<settings::Key>& storage_keys();

// The updates/pending folder of the user data directory.
QString pending_migration_dir();

// Saves the live files of base_dir (default: the base directory) with the
// release defaults in defaults_dir (default: <base>/_defaults) into a fresh
// pending folder with its plan.json; returns the pending folder. Throws
// OsError when the folder or a copy cannot be made.
QString prepare_yaml_migration(const QString& target_version, const std::optional<QString>& base_dir = std::nullopt,
                               const std::optional<QString>& defaults_dir = std::nullopt);

// Merges a plan made for current_version into the live files and archives
// the pending folder; returns the names of the files rewritten. The new
// release's values are the live files themselves (an installer replaced
// them), or, with new_defaults_dir, the release defaults there (an update
// that leaves the user's folder alone). Throws on a failure that should be
// retried at the next start (the pending folder then stays).
QStringList apply_pending_yaml_migration(const QString& current_version,
                                         const std::optional<QString>& base_dir = std::nullopt,
                                         const std::optional<QString>& new_defaults_dir = std::nullopt);

// The three-way merge of one value (see the .cpp for the rules).
Json three_way_merge(const Json& old_default, const Json& old_user, const Json& new_default);

// Equality as the settings mean it: mappings whatever their key order,
// numbers by value.
bool same_value(const Json& a, const Json& b);

} // namespace qo::updates
