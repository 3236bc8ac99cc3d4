/*
 * Builds the list of stored data in four groups and moves reviewed groups to the Trash. The
 * inventory collects root paths from the settings and the base directory, reduces each group to
 * roots that do not contain one another, and records the device, inode, mode, size and time of
 * what lies below them. Moving takes those recorded groups back, inspects the same roots again and
 * goes on only if the result is identical. That comparison works because the tree walk has a fixed
 * order, and slicing a group's entries by root works because roots and entries are kept in the
 * same order.
 */
#include "core/cleanup/data_cleanup.h"

#include "platform/platform.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace qo::cleanup {

namespace {

QString msg(const char* text) { return QString::fromUtf8(text); }

// Makes the path absolute and removes "..", doubled and trailing slashes. The containment tests
// compare plain strings and need this form; links are not resolved here.
QString clean(const QString& path) { return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir(path).absolutePath()); }

// `outer` equals `inner` or is one of its parent folders.
bool contains(const QString& outer, const QString& inner)
{
    if (outer == inner)
        return true;
    // The general case below would look for a leading "//" here and find nothing inside the
    // file-system root.
    if (outer == QLatin1String("/"))
        return inner.startsWith(QLatin1Char('/'));
    // The added slash keeps /data/a from counting as a parent of /data/ab.
    return inner.startsWith(outer + QLatin1Char('/'));
}

bool overlaps(const QString& a, const QString& b) { return contains(a, b) || contains(b, a); }

// The archive folder exactly as the capture archive's writer computes it.
QString evalArchiveDir(const settings::Settings& config, const QString& base, const QString& home)
{
    // The first source that gives a path wins: the configured folder, with a relative one taken
    // from the base directory, then the platform's local data folder, then a sibling of the base
    // directory. In the last case a base of /opt/q gives /opt/Quillorbit-EvalArchive.
    const QString configured = config.eval_archive_dir().value_or(QString());
    if (!configured.isEmpty()) {
        const QString expanded = paths::expand_user_path(configured, home);
        return QDir::isAbsolutePath(expanded) ? QDir::cleanPath(expanded) : QDir::cleanPath(QDir(base).filePath(expanded));
    }
    const QString local = platform::current().localAppDataDir();
    if (!local.isEmpty())
        return QDir::cleanPath(QDir(local).filePath(QStringLiteral("Quillorbit-EvalArchive")));
    return QDir::cleanPath(QDir(base).absoluteFilePath(QStringLiteral("../Quillorbit-EvalArchive")));
}

Entry entryOf(const QString& path, const struct stat& st)
{
    Entry e;
    e.path = path;
    e.device = static_cast<quint64>(st.st_dev);
    e.inode = static_cast<quint64>(st.st_ino);
    e.mode = static_cast<quint32>(st.st_mode);
    e.size = static_cast<qint64>(st.st_size);
    // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2000000005 and a change
    // within the same second still shows.
    e.modified = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return e;
}

[[noreturn]] void throwOs(const QString& path, int error)
{
    throw OsError(QString::fromUtf8("파일을 확인하지 못했습니다: ") + path, error);
}

// Depth first, children by name (byte order of their file-system names).
void walk(const QByteArray& local, const QString& path, const struct stat& st, QList<Entry>& out)
{
    // A folder's own entry comes before its children, so a root's tree forms one unbroken run in
    // the list, which entriesByRoot relies on.
    out.append(entryOf(path, st));
    if (!S_ISDIR(st.st_mode))
        return;
    DIR* dir = opendir(local.constData());
    if (!dir)
        throwOs(path, errno);
    std::vector<QByteArray> names;
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before the loop.
    errno = 0;
    while (dirent* d = readdir(dir)) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
            continue;
        names.emplace_back(d->d_name);
    }
    // Saved at once, because closedir may set errno itself.
    const int readError = errno;
    closedir(dir);
    if (readError)
        throwOs(path, readError);
    // readdir promises no order. Without the sort, two walks of an unchanged folder could differ
    // and the check before a move would report a change.
    std::sort(names.begin(), names.end());
    for (const QByteArray& name : names) {
        const QByteArray childLocal = local + '/' + name;
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat cst {};
        if (lstat(childLocal.constData(), &cst) != 0) {
            if (errno == ENOENT)
                continue; // gone while listing: the re-check before a move notices the difference
            throwOs(child, errno);
        }
        // One link or special file anywhere below ends the whole walk. The inventory then marks
        // the group as not removable instead of listing it without that item.
        if (S_ISLNK(cst.st_mode))
            throw CleanupError(msg(MSG_LINK) + child);
        if (!S_ISREG(cst.st_mode) && !S_ISDIR(cst.st_mode))
            throw CleanupError(msg(MSG_SPECIAL) + child);
        walk(childLocal, child, cst, out);
    }
}

// Reduces the roots to the outermost ones: /a/b, /a and /a/ become just /a. Duplicates have to go
// first, since the test for nesting skips equal paths and would keep both, and their files would
// be listed and counted twice.
void normalizeRoots(Group& group)
{
    QStringList roots;
    for (const QString& root : std::as_const(group.roots))
        roots.append(clean(root));
    roots.removeDuplicates();
    std::sort(roots.begin(), roots.end());
    QStringList kept;
    for (const QString& root : roots) {
        const bool inside = std::any_of(roots.begin(), roots.end(),
                                        [&](const QString& other) { return other != root && contains(other, root); });
        if (!inside)
            kept.append(root);
    }
    group.roots = kept;
}

// The recorded entries of each root: the inventory keeps them root by root,
// each root's tree in one run, so one pass slices them.
QList<QList<Entry>> entriesByRoot(const Group& group)
{
    // No root lies inside another, so each entry belongs to one root. A root that was missing gets
    // an empty list, because the next entry lies outside it: roots /a, /b, /c with entries /a,
    // /a/x, /c give lists of 2, 0 and 1.
    QList<QList<Entry>> out;
    qsizetype at = 0;
    for (const QString& root : group.roots) {
        QList<Entry> mine;
        while (at < group.entries.size() && contains(root, group.entries[at].path))
            mine.append(group.entries[at++]);
        out.append(mine);
    }
    return out;
}

} // namespace

qint64 Group::files() const
{
    return std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return S_ISREG(e.mode); });
}

qint64 Group::size() const
{
    // Folder entries carry a size too, but it is not file content and is left out.
    qint64 total = 0;
    for (const Entry& e : entries)
        if (S_ISREG(e.mode))
            total += e.size;
    return total;
}

QStringList protected_folders(const InventoryPlaces& in)
{
    const QString home = clean(in.home.isEmpty() ? QDir::homePath() : in.home);
    QStringList out{home};
    for (const char* name : {"Desktop", "Documents", "Downloads", ".local/share", ".config"})
        out.append(QDir::cleanPath(home + QLatin1Char('/') + QLatin1String(name)));
    // The same roots where the session names them elsewhere.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const QString value = qEnvironmentVariable(var);
        // An unset variable reads as an empty string, which is not absolute, so it adds nothing.
        if (QDir::isAbsolutePath(value))
            out.append(QDir::cleanPath(value));
    }
    out.append(clean(in.base.isEmpty() ? paths::get_base_dir() : in.base));
    if (!in.installPrefix.isEmpty())
        out.append(clean(in.installPrefix));
    out.removeDuplicates();
    return out;
}

bool is_protected(const QString& path, const QStringList& protectedFolders)
{
    // The test looks upwards only. With /home/u/Documents protected, that folder and /home/u are
    // refused, while /home/u/Documents/records is allowed.
    const QString p = clean(path);
    return std::any_of(protectedFolders.begin(), protectedFolders.end(),
                       [&](const QString& folder) { return contains(p, folder); });
}

QList<Entry> inspect_tree(const QString& path)
{
    const QString absolute = clean(path);
    // No link at the path or in any folder above it.
    QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString& part : parts) {
        // Each step is checked in turn: for /a/b/c that is /a, /a/b and /a/b/c. A plain lstat of
        // the full path would silently pass through a link in one of the upper folders.
        prefix += QLatin1Char('/') + part;
        struct stat st {};
        if (lstat(QFile::encodeName(prefix).constData(), &st) != 0) {
            if (errno == ENOENT)
                return {};
            throwOs(prefix, errno);
        }
        if (S_ISLNK(st.st_mode))
            throw CleanupError(msg(MSG_LINK) + prefix);
    }
    const QByteArray local = QFile::encodeName(absolute);
    struct stat st {};
    if (lstat(local.constData(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        throwOs(absolute, errno);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw CleanupError(msg(MSG_SPECIAL) + absolute);
    QList<Entry> out;
    walk(local, absolute, st, out);
    return out;
}

// Works in three steps: collect the roots of each group, read the tree below each root, then
// compare the groups with one another. Most problems are stored in the group's error, so the other
// groups can still be reviewed.
QList<Group> inventory(const settings::Settings& config, const InventoryPlaces& placesIn)
{
    InventoryPlaces places = placesIn;
    if (places.base.isEmpty())
        places.base = paths::get_base_dir();
    if (places.home.isEmpty())
        places.home = QDir::homePath();
    places.base = clean(places.base);
    places.home = clean(places.home);
    const QString userData = clean(places.userData.isEmpty() ? places.base + QStringLiteral("/UserData") : places.userData);
    // Computed after the base and home are filled in, so the guarded list and the roots below come
    // from the same places.
    const QStringList guarded = protected_folders(places);
    const QDir base(places.base);

    Group history{QStringLiteral("history"), QStringLiteral("추출·입력 기록 및 평가 원본"), {}, {}, {}};
    Group patients{QStringLiteral("patients"), QStringLiteral("환자별 저장 자료·저장 폴더의 기타 자료"), {}, {}, {}};
    Group settingsGroup{QStringLiteral("settings"), QStringLiteral("이 PC의 모든 계정 설정·개인 프롬프트"), {}, {}, {}};
    Group logs{QStringLiteral("logs"), QStringLiteral("로그·임시 파일"), {}, {}, {}};

    // The storage folder: its _history is a record root, every other item a patient root.
    const QString storage = config.specimen_dir().trimmed();
    if (!storage.isEmpty()) {
        QString problem;
        try {
            if (!QDir::isAbsolutePath(storage)) {
                problem = msg(MSG_RELATIVE);
            } else if (is_protected(storage, guarded)) {
                problem = msg(MSG_BROAD) + QDir::cleanPath(storage);
            } else {
                const QString folder = QDir::cleanPath(storage);
                struct stat st {};
                const bool exists = lstat(QFile::encodeName(folder).constData(), &st) == 0;
                if (!exists && errno != ENOENT)
                    throwOs(folder, errno);
                if (exists && S_ISLNK(st.st_mode)) {
                    problem = msg(MSG_LINKED_STORAGE);
                } else {
                    // Added even if the storage folder does not exist; a missing root simply
                    // yields no entries.
                    history.roots.append(folder + QStringLiteral("/_history"));
                    if (exists && S_ISDIR(st.st_mode)) {
                        DIR* dir = opendir(QFile::encodeName(folder).constData());
                        if (!dir)
                            throwOs(folder, errno);
                        std::vector<QByteArray> names;
                        while (dirent* d = readdir(dir)) {
                            const QByteArray name(d->d_name);
                            // The record folder already is a history root. Listing it here as well
                            // would make the two groups overlap, and both would be refused.
                            if (name != "." && name != ".." && name != "_history")
                                names.push_back(name);
                        }
                        closedir(dir);
                        std::sort(names.begin(), names.end());
                        for (const QByteArray& name : names)
                            patients.roots.append(folder + QLatin1Char('/') + QFile::decodeName(name));
                    }
                }
            }
        } catch (const std::exception& e) {
            problem = QString::fromUtf8(e.what());
        }
        if (!problem.isEmpty()) {
            // The storage folder feeds both groups, so both are blocked. History may still gain
            // roots further down, but its error stays set and trash_reviewed refuses a group that
            // has one.
            history.error = problem;
            patients.error = problem;
            history.roots.clear();
            patients.roots.clear();
        }
    }

    // The history files: an absolute configured path is a root of its own.
    const std::pair<QString, QString> historyFiles[] = {
        {config.history_file(), QStringLiteral("history.log")},
        {config.input_history_file(), QStringLiteral("input_history.log")},
    };
    for (const auto& [configured, defaultName] : historyFiles) {
        if (QDir::isAbsolutePath(configured)) {
            if (is_protected(configured, guarded))
                throw CleanupError(msg(MSG_BROAD) + QDir::cleanPath(configured));
            history.roots.append(configured);
        }
        // The default file in the base directory is listed even when an absolute path is
        // configured, so both places are covered.
        history.roots.append(base.filePath(defaultName));
    }
    // The last delivered result, when it is kept outside the base directory.
    const QString lastResult = config.last_clipboard_file();
    // A protected path is left out here without an error, unlike the history files above.
    if (QDir::isAbsolutePath(lastResult) && !is_protected(lastResult, guarded))
        history.roots.append(lastResult);
    const QString archive = evalArchiveDir(config, places.base, places.home);
    if (is_protected(archive, guarded))
        history.error = msg(MSG_BROAD) + archive;
    else
        history.roots.append(archive);

    for (const char* name : {".env", "config.yaml", "prompts.yaml", "prompt_backups", "document_order.json",
                             "noncovered_medications.json", "speech_settings.json"})
        settingsGroup.roots.append(base.filePath(QLatin1String(name)));
    if (is_protected(userData, guarded))
        settingsGroup.error = msg(MSG_BROAD) + userData;
    else
        settingsGroup.roots.append(userData);
    for (const char* name : {"logs", "runs", "last_clipboard.txt", "streamdeck_commands"})
        logs.roots.append(base.filePath(QLatin1String(name)));

    // The list holds copies, so roots and errors must be complete in the four variables before
    // this line.
    QList<Group> groups{history, patients, settingsGroup, logs};
    for (Group& group : groups) {
        // Has to come before the trees are read: the entries must follow the final, sorted order
        // of the roots.
        normalizeRoots(group);
        try {
            for (const QString& root : std::as_const(group.roots))
                group.entries.append(inspect_tree(root));
        } catch (const std::exception& e) {
            group.error = QString::fromUtf8(e.what());
            // Drops what earlier roots delivered, so a failed group does not show a partial list.
            // Its roots stay and still take part in the overlap check.
            group.entries.clear();
        }
    }
    for (int i = 0; i < groups.size(); ++i)
        for (int j = i + 1; j < groups.size(); ++j) {
            // If, say, the archive folder lies inside the user data folder, moving one group would
            // take files of the other along. Neither side can be preferred, so both are blocked,
            // and this text replaces an earlier error. Missing paths count too, as only the
            // strings are compared.
            bool clash = false;
            for (const QString& a : std::as_const(groups[i].roots))
                for (const QString& b : std::as_const(groups[j].roots))
                    clash = clash || overlaps(a, b);
            if (clash) {
                groups[i].error = msg(MSG_OVERLAP);
                groups[j].error = msg(MSG_OVERLAP);
            }
        }
    return groups;
}

QString move_to_trash(const QString& path)
{
    QString destination;
    if (!QFile::moveToTrash(path, &destination))
        throw OsError(msg(MSG_TRASH_FAILED));
    return destination;
}

QList<TrashRow> trash_reviewed(const QList<Group>& groups, const Mover& moverIn)
{
    const Mover mover = moverIn ? moverIn : Mover(&move_to_trash);
    // This pass covers each group before the second loop moves anything, so a change in the last
    // group still leaves the first one untouched.
    for (const Group& group : groups) {
        if (!group.error.isEmpty())
            throw CleanupError(group.error);
        QList<Entry> now;
        try {
            for (const QString& root : group.roots)
                now.append(inspect_tree(root));
        } catch (const std::exception&) {
            // A failure to read is reported as a change: the tree could be read at review time and
            // cannot be now.
            throw CleanupError(msg(MSG_CHANGED) + group.label);
        }
        if (now != group.entries)
            throw CleanupError(msg(MSG_CHANGED) + group.label);
    }
    QList<TrashRow> rows;
    for (const Group& group : groups) {
        const QList<QList<Entry>> byRoot = entriesByRoot(group);
        for (qsizetype i = 0; i < group.roots.size(); ++i) {
            const QString& root = group.roots[i];
            const QList<Entry>& recorded = byRoot[i];
            // The root did not exist at review and, by the check above, did not exist a moment ago
            // either, so it gets no row.
            if (recorded.isEmpty())
                continue;
            TrashRow row;
            row.path = root;
            try {
                // Moving earlier roots takes time, so each root is compared once more right before
                // its own move. The exception goes no further than the handler below and becomes a
                // failed row.
                if (inspect_tree(root) != recorded)
                    throw CleanupError(msg(MSG_ROOT_FAILED));
                // A mover reports failure by throwing. An empty destination still counts as moved.
                row.destination = mover(root);
                row.ok = true;
            } catch (const std::exception&) {
                row.ok = false;
                row.error = msg(MSG_ROOT_FAILED);
            }
            rows.append(row);
        }
    }
    return rows;
}

} // namespace qo::cleanup
