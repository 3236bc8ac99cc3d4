#include "core/updates/update_installer.h"

#include "base/build_config.h"
#include "base/durable_file.h"
#include "base/identity.h"
#include "utils/json.h"
#include "utils/paths.h"
#include "utils/state_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::updates {

namespace {

const QString kExecutable = QStringLiteral("bin/") + QLatin1String(identity::EXECUTABLE_NAME);
// The libraries the executable loads, and their folder in the tree (lib/quillorbit).
const QStringList kLibraries{QLatin1String(identity::DESKTOP_LIBRARY_NAME), QLatin1String(identity::WORKER_LIBRARY_NAME)};
const QString kLibraryDir = QStringLiteral(QUILLORBIT_PRIVATE_LIBRARY_DIR);
// The desktop integration's files are named by the application id.
const QString kAppId = QLatin1String(identity::APP_ID);
// What earlier releases installed elsewhere or by other names: an install
// over such a tree leaves them there, and they are ours to swap away.
const QString kEarlierName = QLatin1String(identity::EXECUTABLE_NAME);

UpdateInstallError unpackFailed() { return UpdateInstallError(QStringLiteral("업데이트 압축을 해제하지 못했습니다.")); }
UpdateInstallError swapFailed() { return UpdateInstallError(QStringLiteral("앱 교체에 실패했습니다.")); }

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool isRealDir(const QString& path)
{
    struct stat st{};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const QString& path)
{
    struct stat st{};
    return ::lstat(native(path).constData(), &st) == 0;
}

bool renamePath(const QString& from, const QString& to) { return ::rename(native(from).constData(), native(to).constData()) == 0; }

// Swaps two folders in one step: a crash leaves each tree whole at one of
// the two names, never a moment without a program at either. False where
// the file system or the system refuses it: the callers then fall back to
// two renames that put things back on failure.
bool exchangePaths(const QString& a, const QString& b)
{
    return ::renameat2(AT_FDCWD, native(a).constData(), AT_FDCWD, native(b).constData(), RENAME_EXCHANGE) == 0;
}

// Removes a folder tree without following links out of it.
void removeTree(const QString& path)
{
    if (!exists(path))
        return;
    if (!isRealDir(path)) {
        ::unlink(native(path).constData());
        return;
    }
    QDir(path).removeRecursively();
}

// Every entry below root (folders, files, links; links not followed), as
// relative paths, each folder before what it holds.
QStringList treeEntries(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

bool copyBytes(const QString& from, const QString& to, mode_t mode)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    char buffer[65536];
    for (qint64 n; (n = in.read(buffer, sizeof buffer)) != 0;)
        if (n < 0 || out.write(buffer, n) != n)
            return false;
    return out.flush() && ::fchmod(out.handle(), mode & 07777) == 0;
}

// Puts the entry `source` (a file or a link) at `target` in one rename, so
// that the path never stands empty: the same file by a hard link where the
// file system allows it, else a copy.
bool placeEntry(const QString& source, const QString& target, const struct stat& st)
{
    const QString temp = target + QStringLiteral(".qo-new-%1").arg(::getpid());
    ::unlink(native(temp).constData());
    bool made = false;
    if (S_ISLNK(st.st_mode)) {
        QByteArray link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(native(source).constData(), link.data(), size_t(link.size()));
        made = n > 0 && n < link.size() && ::symlink(link.left(n).constData(), native(temp).constData()) == 0;
    } else {
        made = ::link(native(source).constData(), native(temp).constData()) == 0 || copyBytes(source, temp, st.st_mode);
    }
    if (made && isRealDir(target))
        removeTree(target);
    if (made && ::rename(native(temp).constData(), native(target).constData()) == 0)
        return true;
    ::unlink(native(temp).constData());
    return false;
}

// Makes `target` hold exactly what `source` holds, one entry at a time:
// every file is replaced in one rename, the program last, and what the
// source lacks is removed afterwards. At every moment the program stands at
// its path; `source` stays as it is, so the same call finishes the work
// after an interruption.
bool syncTree(const QString& source, const QString& target)
{
    const QStringList wanted = treeEntries(source);
    QStringList files;
    for (const QString& relative : wanted) {
        struct stat st {};
        if (::lstat(native(source + u'/' + relative).constData(), &st) != 0)
            return false;
        const QString path = target + u'/' + relative;
        if (!S_ISDIR(st.st_mode)) {
            files << relative;
            continue;
        }
        if (isRealDir(path))
            continue;
        if (exists(path))
            ::unlink(native(path).constData());
        if (::mkdir(native(path).constData(), st.st_mode & 07777) != 0)
            return false;
    }
    if (files.removeAll(kExecutable) > 0)
        files << kExecutable;
    for (const QString& relative : files) {
        struct stat st {};
        if (::lstat(native(source + u'/' + relative).constData(), &st) != 0 ||
            !placeEntry(source + u'/' + relative, target + u'/' + relative, st))
            return false;
    }
    const QSet<QString> keep(wanted.cbegin(), wanted.cend());
    const QStringList present = treeEntries(target);
    for (auto it = present.crbegin(); it != present.crend(); ++it) {
        if (keep.contains(*it))
            continue;
        const QByteArray path = native(target + u'/' + *it);
        if ((isRealDir(target + u'/' + *it) ? ::rmdir(path.constData()) : ::unlink(path.constData())) != 0)
            return false;
    }
    return true;
}

// True when every entry of `source` already stands in `target`: the same
// file (a hard link, or a copy with the same bytes), the same link, a folder.
bool placedWhole(const QString& source, const QString& target)
{
    for (const QString& relative : treeEntries(source)) {
        struct stat from {};
        struct stat to {};
        const QString a = source + u'/' + relative;
        const QString b = target + u'/' + relative;
        if (::lstat(native(a).constData(), &from) != 0 || ::lstat(native(b).constData(), &to) != 0 ||
            (from.st_mode & S_IFMT) != (to.st_mode & S_IFMT))
            return false;
        if (S_ISLNK(from.st_mode)) {
            if (QFile::symLinkTarget(a) != QFile::symLinkTarget(b))
                return false;
        } else if (S_ISREG(from.st_mode) && (from.st_dev != to.st_dev || from.st_ino != to.st_ino)) {
            QFile x(a);
            QFile y(b);
            if (from.st_size != to.st_size || !x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly))
                return false;
            while (!x.atEnd())
                if (x.read(65536) != y.read(65536))
                    return false;
        }
    }
    return true;
}

// Beside the install folder while it is changed in place: the backup to put
// back when the change was stopped halfway, and for an install the new tree
// (a change stopped after its last file was placed is finished instead).
QString swapJournalPath(const QString& install_dir) { return install_dir + QStringLiteral(".swap.json"); }

bool writeSwapJournal(const QString& install_dir, const QString& backup, const QString& incoming = {})
{
    Json journal{{"backup", toStd(backup)}, {"pid", qint64(::getpid())}};
    if (!incoming.isEmpty())
        journal["incoming"] = toStd(incoming);
    try {
        durable::write_file(swapJournalPath(install_dir), json::dumpsBytes(journal));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Where the file system cannot exchange two folders, moving the install
// folder away and the new one in would leave no program at the installed
// path between the two renames. So the old tree is first mirrored into the
// backup (hard links, nothing copied where they work) and then the install
// folder takes the new tree file by file; a journal beside it lets the
// next start put the old tree back when this is stopped halfway.
bool replaceInPlace(const QString& incoming, const QString& target, const QString& oldPlace)
{
    const QString partial = oldPlace + QStringLiteral(".partial");
    removeTree(partial);
    struct stat st {};
    if (::stat(native(target).constData(), &st) != 0 || ::mkdir(native(partial).constData(), st.st_mode & 07777) != 0 ||
        !syncTree(target, partial) || !renamePath(partial, oldPlace)) {
        removeTree(partial);
        return false;
    }
    if (!writeSwapJournal(target, oldPlace, incoming)) {
        removeTree(oldPlace);
        return false;
    }
    if (syncTree(incoming, target)) {
        ::unlink(native(swapJournalPath(target)).constData());
        removeTree(incoming); // its files are the install folder's now
        return true;
    }
    if (syncTree(oldPlace, target)) {
        ::unlink(native(swapJournalPath(target)).constData());
        removeTree(oldPlace);
    }
    return false;
}

// Puts `incoming` at `target`; returns where the tree that was there now
// lies (`oldPlace`, or `incoming` when it could neither be moved on nor
// swapped back), nothing when the swap did not happen.
std::optional<QString> swapTrees(const QString& incoming, const QString& target, const QString& oldPlace)
{
    if (exchangePaths(incoming, target)) {
        if (renamePath(incoming, oldPlace))
            return oldPlace;
        // The roll-back looks for the old tree at the backup's name.
        if (exchangePaths(incoming, target))
            return std::nullopt;
        return incoming;
    }
    if (!replaceInPlace(incoming, target, oldPlace))
        return std::nullopt;
    return oldPlace;
}

// A process that ended but was not reaped yet (a zombie) counts as ended.
bool processAlive(qint64 pid)
{
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) != "Z";
}

// Only these names may sit in an install folder we swap as a whole.
bool onlyOurs(const QString& dir, const QStringList& allowed)
{
    const QStringList entries = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        if (!allowed.contains(entry))
            return false;
    return true;
}

// Every file below `dir` (it may be missing) is one of `names`.
bool onlyFilesNamed(const QString& dir, const QStringList& names)
{
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (!names.contains(QFileInfo(it.next()).fileName()))
            return false;
    return true;
}

// The library folder's path below the tree holds nothing else at each step,
// and the folder itself only the libraries.
bool libraryFolderOurs(const QString& install_dir)
{
    QString dir = install_dir;
    const QStringList parts = kLibraryDir.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < parts.size(); ++i) {
        dir += u'/' + parts.at(i - 1);
        if (!onlyOurs(dir, {parts.at(i)}))
            return false;
    }
    return onlyOurs(install_dir + u'/' + kLibraryDir, kLibraries);
}

// A relative entry name that stays inside the folder, cleaned; empty when it does not.
QString insideName(const QString& raw)
{
    if (raw.isEmpty() || raw.startsWith(u'/') || raw.contains(u'\\') || raw.contains(QChar(0)))
        return {};
    for (const QString& part : raw.split(u'/', Qt::SkipEmptyParts))
        if (part == u"..")
            return {};
    const QString clean = QDir::cleanPath(raw);
    if (clean.isEmpty() || clean == u"." || clean.startsWith(u"../") || clean == u"..")
        return {};
    return clean;
}

// Creates every folder of `relative` below root, refusing any component that
// exists as something other than a real folder (a link placed by an
// earlier entry, for one).
bool makeFolders(const QString& root, const QString& relative)
{
    QString path = root;
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + part;
        if (::mkdir(native(path).constData(), 0755) != 0) {
            if (errno != EEXIST || !isRealDir(path))
                return false;
        }
    }
    return true;
}

struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};

} // namespace

QStringList build_installer_arguments(const QString& install_dir)
{
    const QFileInfo dir(install_dir);
    const QString resolved = dir.canonicalFilePath().isEmpty() ? dir.absoluteFilePath() : dir.canonicalFilePath();
    return {QStringLiteral("/SP-"),          QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
            QStringLiteral("/NORESTART"),    QStringLiteral("/CURRENTUSER"), QStringLiteral("/QUILLORBITUPDATE=1"),
            QStringLiteral("/DIR=") + QDir::toNativeSeparators(resolved)};
}

void launch_update_installer(const QString& installer, const QString& install_dir)
{
    const QFileInfo file(QFileInfo(installer).absoluteFilePath());
    if (!file.isFile() || file.suffix().compare(QStringLiteral("exe"), Qt::CaseInsensitive) != 0)
        throw UpdateInstallError(QStringLiteral("검증된 업데이트 설치본을 찾을 수 없습니다."));
    QProcess process;
    process.setProgram(file.filePath());
    process.setArguments(build_installer_arguments(install_dir));
    process.setWorkingDirectory(file.path());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        throw UpdateInstallError(QStringLiteral("업데이트 설치 프로그램을 시작하지 못했습니다."));
}

std::optional<QString> installed_tree_root(const QString& executable)
{
    const QFileInfo exe(QFileInfo(executable).canonicalFilePath());
    if (!exe.isFile())
        return std::nullopt;
    const QDir bin = exe.dir();
    if (bin.dirName() != u"bin")
        return std::nullopt;
    const QString prefix = QDir::cleanPath(bin.absoluteFilePath(QStringLiteral("..")));
    if (!isRealDir(prefix + QStringLiteral("/share/quillorbit")))
        return std::nullopt;
    return prefix;
}

void check_install_folder(const QString& install_dir)
{
    const QString share = install_dir + QStringLiteral("/share");
    const bool ours =
        isRealDir(install_dir) &&
        onlyOurs(install_dir, {QStringLiteral("bin"), kLibraryDir.section(u'/', 0, 0), QStringLiteral("share")}) &&
        onlyOurs(install_dir + QStringLiteral("/bin"), QStringList{QLatin1String(identity::EXECUTABLE_NAME)} + kLibraries) &&
        libraryFolderOurs(install_dir) &&
        onlyOurs(share, {QStringLiteral("quillorbit"), QStringLiteral("applications"), QStringLiteral("metainfo"),
                         QStringLiteral("icons"), QStringLiteral("man")}) &&
        onlyOurs(share + QStringLiteral("/applications"),
                 {kAppId + QStringLiteral(".desktop"), kEarlierName + QStringLiteral(".desktop")}) &&
        onlyOurs(share + QStringLiteral("/metainfo"), {kAppId + QStringLiteral(".metainfo.xml")}) &&
        // Icons and the manual page: only our own, whatever theme or section folders hold them.
        onlyFilesNamed(share + QStringLiteral("/icons"), {kAppId + QStringLiteral(".png"), kAppId + QStringLiteral(".svg"),
                                                          kEarlierName + QStringLiteral(".png")}) &&
        onlyFilesNamed(share + QStringLiteral("/man"), {QLatin1String(identity::EXECUTABLE_NAME) + QStringLiteral(".1")});
    if (!ours)
        throw UpdateInstallError(
            QStringLiteral("설치 폴더에 다른 프로그램의 파일이 함께 있어 자동 업데이트를 적용할 수 없습니다: %1").arg(install_dir));
}

void extract_zip_safely(const QString& zip_path, const QString& target)
{
    if (!isRealDir(target) || !QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        throw unpackFailed();
    ArchiveReader reader;
    archive_read_support_format_zip(reader.handle);
    if (archive_read_open_filename(reader.handle, native(zip_path).constData(), 65536) != ARCHIVE_OK)
        throw unpackFailed();
    // The kernel follows a link inside another link's target, where the
    // text of the target alone looks harmless: a target may pass through no
    // link extracted before it, and no link may land where an earlier
    // target passes.
    QSet<QString> links;
    QSet<QString> passedByTargets;
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(reader.handle, &entry);
        if (next == ARCHIVE_EOF)
            break;
        if (next != ARCHIVE_OK)
            throw unpackFailed();
        const char* rawName = archive_entry_pathname(entry);
        const QString name = insideName(rawName ? QString::fromUtf8(rawName) : QString());
        if (name.isEmpty() || archive_entry_hardlink(entry))
            throw unpackFailed();
        const QString parent = name.contains(u'/') ? name.section(u'/', 0, -2) : QString();
        const QString path = target + u'/' + name;
        if (!makeFolders(target, parent))
            throw unpackFailed();

        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            if (!makeFolders(target, name))
                throw unpackFailed();
            break;
        case AE_IFLNK: {
            const char* rawLink = archive_entry_symlink(entry);
            const QString link = rawLink ? QString::fromUtf8(rawLink) : QString();
            // The link must resolve inside the folder from where it sits.
            const QString resolved = QDir::cleanPath(parent.isEmpty() ? link : parent + u'/' + link);
            if (link.isEmpty() || link.startsWith(u'/') || resolved == u".." || resolved.startsWith(u"../"))
                throw unpackFailed();
            if (passedByTargets.contains(name))
                throw unpackFailed();
            // Only a link followed by more of the path matters: one named last
            // resolves as its own (checked) target does.
            const QStringList parts =
                (parent.isEmpty() ? link : parent + u'/' + link).split(u'/', Qt::SkipEmptyParts);
            QStringList walked;
            for (qsizetype i = 0; i < parts.size(); ++i) {
                if (parts[i] == u".")
                    continue;
                if (parts[i] == u"..") {
                    if (walked.isEmpty())
                        throw unpackFailed();
                    walked.removeLast();
                    continue;
                }
                walked << parts[i];
                if (i + 1 == parts.size())
                    break;
                const QString here = walked.join(u'/');
                if (links.contains(here))
                    throw unpackFailed();
                passedByTargets.insert(here);
            }
            if (::symlink(rawLink, native(path).constData()) != 0)
                throw unpackFailed();
            links.insert(name);
            break;
        }
        case AE_IFREG: {
            const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
            const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0)
                throw unpackFailed();
            bool ok = true;
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.handle, &block, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK || ::lseek(fd, offset, SEEK_SET) < 0) {
                    ok = false;
                    break;
                }
                const char* data = static_cast<const char*>(block);
                while (size > 0) {
                    const ssize_t n = ::write(fd, data, size);
                    if (n <= 0) {
                        ok = false;
                        break;
                    }
                    data += n;
                    size -= size_t(n);
                }
                if (!ok)
                    break;
            }
            ok = ::fchmod(fd, mode) == 0 && ok;
            ok = ::close(fd) == 0 && ok;
            if (!ok)
                throw unpackFailed();
            break;
        }
        default:
            throw unpackFailed(); // devices, FIFOs, sockets
        }
    }
}

InstalledUpdate install_linux_update(const QString& zip_path, const UpdateRelease& release, const QString& install_dir)
{
    if (!QFileInfo(zip_path).isFile())
        throw UpdateInstallError(QStringLiteral("다운로드한 업데이트 파일을 찾을 수 없습니다."));
    // Checked again right before use: the file may have changed since the download.
    const auto digest = file_digest(zip_path);
    if (!digest || digest->first != release.asset.sha256 || digest->second != release.asset.size) {
        ::unlink(native(zip_path).constData());
        throw UpdateIntegrityError(QStringLiteral("설치본 무결성 검증에 실패했습니다."));
    }
    check_install_folder(install_dir);

    const QString staging = install_dir + QStringLiteral(".staging");
    removeTree(staging);
    if (::mkdir(native(staging).constData(), 0755) != 0)
        throw unpackFailed();
    InstalledUpdate installed{install_dir, install_dir + QStringLiteral(".old-%1").arg(QCoreApplication::applicationPid())};
    try {
        extract_zip_safely(zip_path, staging);
        // The unpacked tree must be a whole release, and the one announced.
        const QString exe = staging + u'/' + kExecutable;
        QFile version(staging + QStringLiteral("/share/quillorbit/VERSION"));
        const QFileInfo exeInfo(exe);
        // The executable starts nothing without its libraries.
        bool librariesThere = true;
        for (const QString& library : kLibraries) {
            const QFileInfo info(staging + u'/' + kLibraryDir + u'/' + library);
            librariesThere = librariesThere && info.isFile() && !info.isSymLink();
        }
        if (!exeInfo.isFile() || exeInfo.isSymLink() || !exeInfo.isExecutable() || !librariesThere ||
            !version.open(QIODevice::ReadOnly) || QString::fromLatin1(version.read(64)).trimmed() != release.version)
            throw UpdateInstallError(QStringLiteral("다운로드한 업데이트의 구성이 올바르지 않습니다."));
        check_install_folder(staging);

        removeTree(installed.backup_dir);
        const std::optional<QString> oldTree = swapTrees(staging, install_dir, installed.backup_dir);
        if (!oldTree)
            throw swapFailed();
        installed.backup_dir = *oldTree;
    } catch (...) {
        removeTree(staging);
        throw;
    }
    ::unlink(native(zip_path).constData());
    return installed;
}

bool roll_back_update(const QString& install_dir, const QString& backup_dir)
{
    if (!isRealDir(backup_dir))
        return false;
    if (!exists(install_dir))
        return renamePath(backup_dir, install_dir);
    if (exchangePaths(backup_dir, install_dir)) {
        removeTree(backup_dir); // now the failed tree
        return true;
    }
    // In place, as the install did: a program stays at the path throughout,
    // and the journal lets the next start finish a stopped roll-back.
    if (!writeSwapJournal(install_dir, backup_dir) || !syncTree(backup_dir, install_dir))
        return false;
    ::unlink(native(swapJournalPath(install_dir)).constData());
    removeTree(backup_dir);
    return true;
}

bool finish_interrupted_swap(const QString& install_dir)
{
    // A mirror of the old tree that was stopped before it was whole.
    const QFileInfo install(install_dir);
    static const QRegularExpression partialName(QStringLiteral("^\\.old-(\\d+)\\.partial$"));
    for (const QString& name : install.dir().entryList({install.fileName() + QStringLiteral(".old-*.partial")},
                                                       QDir::AllEntries | QDir::Hidden | QDir::System)) {
        const QRegularExpressionMatch match = partialName.match(name.mid(install.fileName().size()));
        if (match.hasMatch() && (match.captured(1).toLongLong() == ::getpid() || !processAlive(match.captured(1).toLongLong())))
            removeTree(install.dir().filePath(name));
    }

    const std::optional<Json> journal = json::readObjectFile(swapJournalPath(install_dir));
    if (!journal)
        return false;
    const qint64 pid = json::intValue(*journal, "pid");
    if (pid != ::getpid() && processAlive(pid))
        return false; // still at work
    // Only a backup this program made beside the install folder.
    const QString backup = json::stringValue(*journal, "backup");
    static const QRegularExpression backupName(QStringLiteral("^\\.old-\\d+$"));
    if (!backup.startsWith(install_dir) || !backupName.match(backup.mid(install_dir.size())).hasMatch() ||
        !isRealDir(backup) || !isRealDir(install_dir))
        return false;
    // An install stopped after its last file was placed is finished: the
    // new release stands whole and is what starts now. Anything else goes
    // back to the backup.
    const QString staging = install_dir + QStringLiteral(".staging");
    const bool placed = json::stringValue(*journal, "incoming") == staging && isRealDir(staging) &&
                        placedWhole(staging, install_dir);
    if (!syncTree(placed ? staging : backup, install_dir))
        return false;
    if (::unlink(native(swapJournalPath(install_dir)).constData()) != 0 && errno != ENOENT)
        return false;
    removeTree(backup);
    removeTree(staging);
    return true;
}

std::optional<QString> repair_interrupted_update(const QString& running_root)
{
    // An older release moved the install folder to <install>.old-<pid> and was
    // stopped before the new tree took its place: the copy running from the
    // backup puts it back, so the next start finds the program where it was.
    static const QRegularExpression backupName(QStringLiteral("^(.+)\\.old-\\d+$"));
    const QString root = QDir::cleanPath(running_root);
    const QRegularExpressionMatch match = backupName.match(root);
    if (!match.hasMatch())
        return std::nullopt;
    const QString install_dir = match.captured(1);
    if (exists(install_dir) || !isRealDir(root))
        return std::nullopt;
    if (!renamePath(root, install_dir))
        return std::nullopt;
    return install_dir;
}

bool start_detached_quietly(const QString& program, const QStringList& arguments, qint64* pid)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached(pid);
}

QString relaunch_state_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("updates/relaunch.json"));
}

void write_relaunch_state(const QString& version, const InstalledUpdate& installed)
{
    const QString path = relaunch_state_path();
    QDir().mkpath(QFileInfo(path).path());
    const Json state = {{"version", toStd(version)},
                        {"install_dir", toStd(installed.install_dir)},
                        {"backup_dir", toStd(installed.backup_dir)},
                        {"created_at", QDateTime::currentSecsSinceEpoch()}};
    json::DumpOptions options;
    options.indent = 2;
    options.ensureAscii = false;
    durable::write_file(path, json::dumpsBytes(state, options));
}

bool confirm_update_started(const QString& running_version, const QString& executable)
{
    const QString path = relaunch_state_path();
    const std::optional<Json> state = json::readObjectFile(path);
    if (!state)
        return false;
    const auto text = [&](const char* key) {
        const Json& v = json::member(*state, key);
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
    };
    const std::optional<QString> root = installed_tree_root(executable);
    if (text("version") != running_version || !root ||
        QFileInfo(*root).canonicalFilePath() != QFileInfo(text("install_dir")).canonicalFilePath())
        return false;
    const QString backup = text("backup_dir");
    // Only the backup this update made: <install>.old-<pid>.
    if (backup.startsWith(text("install_dir") + QStringLiteral(".old-")))
        removeTree(backup);
    QFile::remove(path);
    return true;
}

RelaunchReport relaunch_after_update(qint64 old_pid, const QString& install_dir, const QString& backup_dir,
                                     int waitMs, int confirmMs)
{
    const QString state = relaunch_state_path();
    {
        // Only the folders of the update that wrote relaunch.json are touched.
        const std::optional<Json> pending = json::readObjectFile(state);
        const auto named = [&](const char* key, const QString& folder) {
            const Json& v = pending ? json::member(*pending, key) : Json();
            return v.is_string() && QDir::cleanPath(QString::fromStdString(v.get<std::string>())) == QDir::cleanPath(folder);
        };
        if (!pending || !named("install_dir", install_dir) || !named("backup_dir", backup_dir))
            return {1, QStringLiteral("No update is waiting to start from %1 (%2 does not name it); nothing was "
                                      "started or restored")
                           .arg(install_dir, state)};
    }
    QElapsedTimer clock;
    clock.start();
    while (processAlive(old_pid) && clock.elapsed() < waitMs)
        QThread::msleep(100);
    const auto restoreOld = [&](const QString& why) -> RelaunchReport {
        QString what;
        if (!isRealDir(backup_dir)) {
            what = QStringLiteral("nothing was restored: the previous version's folder %1 does not exist").arg(backup_dir);
        } else if (!roll_back_update(install_dir, backup_dir)) {
            what = QStringLiteral("the previous version could not be put back from %1").arg(backup_dir);
        } else if (processAlive(old_pid)) {
            what = QStringLiteral("the previous version was restored in %1").arg(install_dir);
        } else if (start_detached_quietly(install_dir + u'/' + kExecutable, {})) {
            what = QStringLiteral("the previous version was restored in %1 and started again").arg(install_dir);
        } else {
            what = QStringLiteral("the previous version was restored in %1 but could not be started").arg(install_dir);
        }
        QFile::remove(state);
        return {1, why + QStringLiteral("; ") + what};
    };
    if (processAlive(old_pid))
        return restoreOld(QStringLiteral("The running version (PID %1) did not end within %2 s").arg(old_pid).arg(waitMs / 1000));

    qint64 pid = 0;
    const QString program = install_dir + u'/' + kExecutable;
    if (!start_detached_quietly(program, {}, &pid))
        return restoreOld(QStringLiteral("The updated version could not be started (%1)").arg(program));
    const RelaunchReport started{0, QStringLiteral("Relaunched after the update")};
    clock.restart();
    while (clock.elapsed() < confirmMs) {
        if (!QFileInfo::exists(state))
            return started;
        if (!processAlive(pid))
            break;
        QThread::msleep(200);
    }
    if (!QFileInfo::exists(state))
        return started;
    const bool ended = !processAlive(pid);
    // It ended or never confirmed: stop it before its tree goes away.
    if (!ended) {
        ::kill(pid_t(pid), SIGTERM);
        QElapsedTimer stopping;
        stopping.start();
        while (processAlive(pid) && stopping.elapsed() < 5000)
            QThread::msleep(100);
        if (processAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
    return restoreOld(ended ? QStringLiteral("The updated version ended before confirming its start")
                            : QStringLiteral("The updated version did not confirm its start within %1 s").arg(confirmMs / 1000));
}

} // namespace qo::updates
