#pragma once
// Readable YAML copies of the prompt pack beside the store, so a user can
// see what each save changed and go back: a saved version after every
// successful save (versions/), a recovery copy of the pack in use before a
// save or a restore (recovery/, named by digest), and the read-only pre-save
// backups older releases left in the folder itself. Also the readers of the
// version window: its rows and Korean labels, a description in words of
// what a restore would change, and one prompt line by line before and after.
//
// Nothing here touches the network; reading never changes or deletes a file.

#include "utils/json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

inline constexpr int KEEP = 30;
inline constexpr const char* BACKUP_REASON_MARKER = "# quillorbit-backup: ";

// The folder: prompt_backups of a store folder (or of the base directory).
QString backup_folder(const QString& storeOrBaseDir);

struct Change {
    QString name; // display name of the prompt
    QString text; // what changed, in Korean
    QString key;  // mode key
    bool operator==(const Change&) const = default;
};

struct Backup {
    std::optional<QString> path; // none for the pack in use
    std::optional<QDateTime> saved_at;
    QString reason;
    Json data;                           // null when unreadable
    std::optional<QList<Change>> changes; // none when unreadable
    QString kind = QStringLiteral("saved"); // "saved", "current", "legacy", "recovery"
};

// Writes one stamped file ("prompts_" + local time + ".yaml") and keeps the newest 30.
QString write_backup(const QString& folder, const QByteArray& text, const QString& reason);
// The display name of a pack key; `names` maps mode keys to the window's names.
QString display_name(const QString& key, const Json& data, const Json& names = Json::object());
// A saved version of the pack (own key order) in versions/.
QString record_version(const QString& folder, const Json& pack, const QString& reason);
// A recovery copy (sorted keys) in recovery/, named by the digest of its text.
QString preserve_current(const QString& folder, const Json& pack);
// A prompt file that does not read as a pack, kept byte for byte in recovery/
// under a name the version history does not list (so it is never offered as a
// version to restore, yet a person can open it).
inline constexpr const char* UNREADABLE_SUFFIX = ".prompts.yaml.txt";
QString preserve_unreadable(const QString& folder, const QByteArray& bytes);

QStringList backups(const QString& folder);
std::optional<QDateTime> saved_at(const QString& path);
QString read_reason(const QString& path);
Json load(const QString& path);

QList<Backup> version_history(const QString& folder, const Json& current, const Json& names = Json::object());
QString version_label(const Backup& row, const QDateTime& now = QDateTime::currentDateTime());

QList<Change> describe_changes(const Json& before, const Json& after, const Json& names = Json::object(),
                               bool restore = false);
QString summary(const std::optional<QList<Change>>& changes, int limit = 2);
QString when(const std::optional<QDateTime>& moment, const QDateTime& now = QDateTime::currentDateTime());

struct Section {
    QString title;
    QString text;
};
struct DiffLine {
    QString kind; // "title", "same", "del", "add"
    QString text;
    bool operator==(const DiffLine&) const = default;
};
// The prompt as the AI receives it, as (title, text) sections.
QList<Section> prompt_sections(const QString& key, const Json& pack);
QList<DiffLine> diff_sections(const QList<Section>& oldSections, const QList<Section>& newSections);
// One prompt in use against the same prompt after restoring `backup`.
QList<DiffLine> restore_view(const Json& current, const Json& backup, const QString& key);

} // namespace qo::prompts
