#pragma once
// Reviewing and removing what the program keeps on this computer: the four
// groups of stored data (records, patient files, settings, logs), each with
// the exact files it would remove, and their move to the desktop's Trash
// after a fresh check. Nothing is ever deleted permanently, no link is ever
// followed, and no broad folder (home, its standard folders, the data and
// settings roots, the base directory, the install prefix) is ever a root.
//
// Refusals are CleanupError whose what() is the Korean text shown to the user.

#include "base/errors.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace qo::cleanup {

QO_DECLARE_ERROR(CleanupError, Error);

// One inspected file or folder, read without following links.
struct Entry {
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
    quint32 mode = 0;
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds
    bool operator==(const Entry&) const = default;
};

// One group the user may move to the Trash.
struct Group {
    QString key;
    QString label;
    QStringList roots;     // absolute, sorted, none inside another
    QList<Entry> entries;  // per root, depth first, children by name
    QString error;         // not removable when set
    qint64 files() const;  // regular files among the entries
    qint64 size() const;   // their bytes
};

// Where the inventory looks; empty fields take the running program's places.
struct InventoryPlaces {
    QString base;        // the base directory
    QString home;        // the user's home folder
    QString userData;    // the user data directory (default <base>/UserData)
    QString installPrefix; // the installed program's prefix, protected when set
};

// The folders no root may equal or contain.
QStringList protected_folders(const InventoryPlaces& places);
// True when `path` equals a protected folder or contains one.
bool is_protected(const QString& path, const QStringList& protectedFolders);

// The entries of a path and everything below it (empty for a missing path).
// Throws CleanupError for a link at or above the path and for anything that
// is neither a regular file nor a folder.
QList<Entry> inspect_tree(const QString& path);

// The four groups history, patients, settings, logs for a settings mapping.
// Group problems become the group's error; only a protected absolute history
// file fails the whole call (CleanupError).
QList<Group> inventory(const settings::Settings& config, const InventoryPlaces& places = {});

// Moves one path to the Trash and returns where it went (empty when the
// system does not say). Throws OsError "휴지통 이동 실패 · 폴더 권한을 확인하세요.".
QString move_to_trash(const QString& path);

struct TrashRow {
    QString path;
    bool ok = false;
    QString destination;
    QString error;
};
using Mover = std::function<QString(const QString& path)>;

// Checks every group again (an error or any changed entry fails the call
// before anything moves), then moves root by root; a root that changed or
// could not move is a failed row and the next root is still tried.
QList<TrashRow> trash_reviewed(const QList<Group>& groups, const Mover& mover = {});

// The texts the review shows.
inline constexpr const char* MSG_CHANGED = "파일이 변경되었습니다. 목록을 새로 확인하세요: ";
inline constexpr const char* MSG_ROOT_FAILED = "휴지통으로 이동하지 못했습니다. 경로·권한을 확인하고 다시 검토하세요.";
inline constexpr const char* MSG_OVERLAP = "저장 경로가 다른 항목과 겹칩니다. 경로를 정리한 뒤 다시 검토하세요.";
inline constexpr const char* MSG_BROAD = "넓은 상위 폴더는 자동 삭제할 수 없습니다: ";
inline constexpr const char* MSG_RELATIVE = "저장 경로가 절대 경로가 아닙니다.";
inline constexpr const char* MSG_LINKED_STORAGE = "링크된 저장 폴더는 자동 삭제하지 않습니다.";
inline constexpr const char* MSG_LINK = "심볼릭 링크는 자동 삭제하지 않습니다: ";
inline constexpr const char* MSG_SPECIAL = "일반 파일·폴더만 삭제할 수 있습니다: ";
inline constexpr const char* MSG_TRASH_FAILED = "휴지통 이동 실패 · 폴더 권한을 확인하세요.";

} // namespace qo::cleanup
