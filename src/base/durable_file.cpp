/*
 * Saves files so that a reader finds either the old content or the whole new one, and reads files
 * within a size limit without waiting on pipes. A Writer fills an unnamed or randomly named
 * temporary, syncs it, looks for links again and only then gives it the target's name; write_file
 * is that sequence for one block of data. Appending works in place instead, on a descriptor from
 * open_for_append. Failures leave as WriteError when saving and ReadError when reading, with the
 * errno kept for the caller.
 */
#include "base/durable_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::durable {

namespace {

QString shownName(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

[[noreturn]] void fail(const QString& path, int err)
{
    throw WriteError(QStringLiteral("파일을 저장하지 못했습니다 (%1): %2").arg(shownName(path), cause_text(err)), err);
}

[[noreturn]] void failLink(const QString& path)
{
    throw WriteError(QStringLiteral("파일을 저장하지 못했습니다 (%1): 링크를 거쳐서는 저장하지 않습니다.")
                         .arg(shownName(path)),
                     ELOOP);
}

// Qt's mkpath reports only a bool and may leave errno at 0; the fallback keeps such a failure from
// carrying the code for success. Take the value before any close or unlink, since those may change
// errno.
int lastErrno(int fallback = EIO)
{
    return errno != 0 ? errno : fallback;
}

// Makes the path absolute and resolves . and .. by text alone, without asking the disk. Links stay
// in the path, so a walk over its components can still find them.
QString clean(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The components of path below root, shallowest first; with no usable root,
// the path alone.
QStringList componentsBelow(const QString& path, const QString& root)
{
    const QString target = clean(path);
    QStringList out;
    if (!root.isEmpty()) {
        const QString base = clean(root);
        const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
        // With root /data and path /data/a/b the result is /data/a, /data/a/b; the root is not
        // listed, so it may itself be a link. The slash in the prefix keeps /database from
        // counting as below /data.
        if (target.startsWith(prefix)) {
            QString current = base;
            for (const QString& part : target.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
                if (!current.endsWith(QLatin1Char('/')))
                    current += QLatin1Char('/');
                current += part;
                out << current;
            }
            return out;
        }
    }
    out << target;
    return out;
}

// A group or other bit, as in 0755 & 077 = 055, makes our own folder 0700. The result of chmod is
// not looked at: the caller goes on with whatever mode the folder has.
void tightenFolder(const QString& path, const struct stat& st)
{
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(QFile::encodeName(path).constData(), 0700);
}

} // namespace

// Worded for saving: ENOENT here means that the folder to save in is missing, and ELOOP reads like
// the refusal in failLink. A code without a case takes the text of errno_text behind a prefix, as
// EIO does.
QString cause_text(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("디스크 공간이 부족합니다.");
    case EFBIG:
        return QStringLiteral("파일 크기 제한을 넘었습니다.");
    case EACCES:
    case EPERM:
        return QStringLiteral("쓰기 권한이 없습니다.");
    case EROFS:
        return QStringLiteral("읽기 전용 위치입니다.");
    case ELOOP:
        return QStringLiteral("링크를 거쳐서는 저장하지 않습니다.");
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("폴더가 없습니다.");
    default:
        return QStringLiteral("쓰기 오류: ") + errno_text(err);
    }
}

QString errno_text(int err)
{
    switch (err) {
    case ENOENT:
        return QStringLiteral("파일이나 폴더가 없습니다.");
    case ENOTDIR:
        return QStringLiteral("경로 중간에 폴더가 아닌 항목이 있습니다.");
    case EISDIR:
        return QStringLiteral("파일이 아니라 폴더입니다.");
    case EACCES:
    case EPERM:
        return QStringLiteral("권한이 없습니다.");
    case EROFS:
        return QStringLiteral("읽기 전용 위치입니다.");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("디스크 공간이 부족합니다.");
    case EEXIST:
        return QStringLiteral("같은 이름이 이미 있습니다.");
    case ENOTEMPTY:
        return QStringLiteral("폴더가 비어 있지 않습니다.");
    case ELOOP:
        return QStringLiteral("링크가 너무 많이 이어집니다.");
    case ENAMETOOLONG:
        return QStringLiteral("경로가 너무 깁니다.");
    case EBUSY:
        return QStringLiteral("다른 프로그램이 사용 중입니다.");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("열린 파일이 너무 많습니다.");
    case EIO:
        return QStringLiteral("디스크 입출력 오류가 발생했습니다.");
    case EFBIG:
        return QStringLiteral("파일 크기 제한을 넘었습니다.");
    case EXDEV:
        return QStringLiteral("다른 디스크로는 옮길 수 없습니다.");
    case EAGAIN:
        return QStringLiteral("잠시 사용할 수 없습니다. 다시 시도하세요.");
    case ETIMEDOUT:
        return QStringLiteral("시간 안에 응답이 없습니다.");
    case ECONNREFUSED:
        return QStringLiteral("연결이 거부되었습니다.");
    default:
        return QStringLiteral("시스템 오류 (errno %1)").arg(err);
    }
}

void refuse_links(const QString& path, const QString& root)
{
    for (const QString& component : componentsBelow(path, root)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(component).constData(), &st) != 0)
            return; // nothing further down exists yet
        if (S_ISLNK(st.st_mode))
            failLink(component);
    }
}

void make_folder(const QString& path, const Place& place)
{
    if (place.root.isEmpty() || !clean(path).startsWith(clean(place.root))) {
        refuse_links(path);
        if (!QDir().mkpath(path))
            fail(path, lastErrno());
        return;
    }
    // The root is made without a link check, since the caller vouches for it. It must exist before
    // the walk, because each mkdir below makes just one level.
    if (!QDir().mkpath(place.root))
        fail(place.root, lastErrno());
    for (const QString& component : componentsBelow(path, place.root)) {
        const QByteArray native = QFile::encodeName(component);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0) {
            if (errno != ENOENT)
                fail(component, lastErrno());
            // Another process may make the same folder between the lstat and this mkdir, so EEXIST
            // is no failure. The second lstat then shows what is really there, and that goes
            // through the same link and type checks as an older entry.
            if (::mkdir(native.constData(), place.ownerOnly ? 0700 : 0777) != 0 && errno != EEXIST)
                fail(component, lastErrno());
            if (::lstat(native.constData(), &st) != 0)
                fail(component, lastErrno());
        }
        if (S_ISLNK(st.st_mode))
            failLink(component);
        if (!S_ISDIR(st.st_mode))
            fail(component, ENOTDIR);
        if (place.ownerOnly)
            tightenFolder(component, st);
    }
}

void make_own_folder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // stat follows a link, unlike the lstat in make_folder, so a linked folder counts as existing.
    // A link to nothing fails here, gets EEXIST from mkdir and ends in the error of the second
    // stat.
    if (::stat(native.constData(), &st) != 0) {
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            fail(parent, lastErrno());
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            fail(path, lastErrno());
        if (::stat(native.constData(), &st) != 0)
            fail(path, lastErrno());
    }
    if (!S_ISDIR(st.st_mode))
        fail(path, ENOTDIR);
    tightenFolder(path, st);
}

void make_own_file(const QString& path)
{
    const int fd = open_for_append(path, Place{{}, true});
    ::close(fd);
}

namespace {

// Writes of the streamed form are gathered up to this size before they go
// to the file (a rewrite copies a log line by line).
constexpr qsizetype kWriteBuffer = 64 * 1024;

// A name beside `target` that no file has: target + "." + six letters or digits.
QByteArray freeSiblingName(const QByteArray& target)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The name is random and not checked here: the caller's O_EXCL open or linkat fails with
    // EEXIST if it is taken, and the caller asks for another. sizeof counts the closing NUL, so 63
    // - 1 = 62 characters are left to pick from.
    QByteArray name = target + ".XXXXXX";
    for (qsizetype i = name.size() - 6; i < name.size(); ++i)
        name[i] = letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))];
    return name;
}

// Returns false with errno set, so that the Writer can clean up before it throws. A write of 10
// bytes that takes 4 goes on with the other 6, and a signal (EINTR) just repeats the call. A write
// of zero bytes becomes EIO, or the loop could spin forever.
bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

// The new content goes to a file without a name in the target's folder
// (O_TMPFILE: a writer that dies leaves nothing behind), else to a named
// temporary sibling; commit() makes it durable with one checked fdatasync
// and then gives it the target's name in one step.
struct Writer::Impl {
    QString path;
    Place place;
    QByteArray target;
    QByteArray tempName; // the named sibling, when there is one
    QByteArray buffer;
    int fd = -1;
    bool targetExists = false;
    // Set when the content is given up or commit() starts to name it; from then on write() and
    // commit() raise EBADF and the destructor leaves everything alone.
    bool done = false;

    // Closing the descriptor is enough to free an unnamed file; a named one needs the unlink as
    // well. Both fields are reset, so a second call does nothing.
    void discard()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!tempName.isEmpty())
            ::unlink(tempName.constData());
        tempName.clear();
    }
};

Writer::Writer(const QString& path, const Place& place) : d(std::make_unique<Impl>())
{
    d->path = path;
    d->place = place;
    refuse_links(path, place.root);
    d->target = QFile::encodeName(path);
    struct stat existing {};
    d->targetExists = ::stat(d->target.constData(), &existing) == 0;
    if (d->targetExists && S_ISDIR(existing.st_mode))
        fail(path, EISDIR);
    // Naming an unnamed file needs /proc (linkat of /proc/self/fd/N).
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    if (procFds) {
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        d->fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        // These three codes can mean that the kernel or file system has no O_TMPFILE, and the loop
        // below then makes a named file. Any other code, such as EACCES, is reported at once.
        if (d->fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail(path, lastErrno());
    }
    // Skipped when the unnamed file opened. O_EXCL keeps an existing file from being opened; only
    // a taken name is tried again, up to 100 times.
    for (int attempt = 0; d->fd < 0 && attempt < 100; ++attempt) {
        d->tempName = freeSiblingName(d->target);
        d->fd = ::open(d->tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (d->fd < 0) {
            const int err = lastErrno();
            d->tempName.clear();
            if (err != EEXIST)
                fail(path, err);
        }
    }
    if (d->fd < 0)
        fail(path, EEXIST);
    // The new file keeps the old one's permissions; patient content is owner-only.
    const mode_t mode = place.ownerOnly ? mode_t(0600) : d->targetExists ? (existing.st_mode & 07777) : mode_t(0);
    // fchmod ignores the umask, so the mode comes out exact. Mode 0 stands for a new ordinary
    // file, which keeps what open gave it: 0644 with a umask of 022. The discard is needed because
    // a destructor does not run when its constructor throws.
    if (mode != 0 && ::fchmod(d->fd, mode) != 0) {
        const int err = lastErrno();
        d->discard();
        fail(path, err);
    }
}

Writer::~Writer()
{
    if (!d->done)
        d->discard();
}

void Writer::write(const QByteArray& data)
{
    if (d->done)
        fail(d->path, EBADF);
    d->buffer += data;
    // With 60 KiB held, another 5 KiB passes the limit and all 65 KiB go out together. A disk
    // error may therefore show up in a later write() or only in commit().
    if (d->buffer.size() < kWriteBuffer)
        return;
    errno = 0;
    if (!writeAll(d->fd, d->buffer.constData(), d->buffer.size())) {
        const int err = lastErrno();
        cancel();
        fail(d->path, err);
    }
    d->buffer.clear();
}

void Writer::commit(struct stat* written)
{
    if (d->done)
        fail(d->path, EBADF);
    errno = 0;
    if (!writeAll(d->fd, d->buffer.constData(), d->buffer.size())) {
        const int err = lastErrno();
        cancel();
        fail(d->path, err);
    }
    d->buffer.clear();
    // The data must be on disk before the new name makes it the file. A new
    // file's data and size are all it needs (fdatasync).
    if (::fdatasync(d->fd) != 0 && errno != EINVAL && errno != EROFS) {
        const int err = lastErrno();
        cancel();
        fail(d->path, err);
    }
    // Taken from the descriptor, so it describes this file even if another process replaces the
    // target right after. A failed fstat gives an all-zero status and does not stop the commit.
    if (written && ::fstat(d->fd, written) != 0)
        *written = {};
    // A link put in place while we wrote is still refused.
    try {
        refuse_links(d->path, d->place.root);
    } catch (...) {
        cancel();
        throw;
    }
    // From here the destructor no longer cleans up, so each failure below must call discard()
    // itself.
    d->done = true;
    if (d->tempName.isEmpty()) {
        // The unnamed file is reachable through its descriptor's entry in /proc; AT_SYMLINK_FOLLOW
        // makes linkat name the file behind that entry.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(d->fd);
        // A new file takes its name directly; an old one is replaced through a sibling.
        const bool named =
            !d->targetExists &&
            ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, d->target.constData(), AT_SYMLINK_FOLLOW) == 0;
        // linkat never replaces a file, so an existing target, or one that appeared since the
        // constructor looked, needs a sibling name first and then the rename below.
        for (int attempt = 0; !named && attempt < 100; ++attempt) {
            const QByteArray name = freeSiblingName(d->target);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                d->tempName = name;
                break;
            }
            if (errno != EEXIST)
                break;
        }
        if (!named && d->tempName.isEmpty()) {
            const int err = lastErrno();
            d->discard();
            fail(d->path, err);
        }
    }
    // rename swaps the name in one step. If it fails, the target keeps its old content and the
    // sibling is removed.
    if (!d->tempName.isEmpty() && ::rename(d->tempName.constData(), d->target.constData()) != 0) {
        const int err = lastErrno();
        d->discard();
        fail(d->path, err);
    }
    d->tempName.clear();
    ::close(d->fd);
    d->fd = -1;
}

void Writer::cancel()
{
    if (!d->done) {
        d->done = true;
        d->discard();
    }
}

void write_file(const QString& path, const QByteArray& data, const Place& place)
{
    Writer writer(path, place);
    writer.write(data);
    writer.commit();
}

int open_for_append(const QString& path, const Place& place)
{
    refuse_links(path, place.root);
    // O_APPEND puts each write at the current end, even when another process appends too. The mode
    // counts only for a file created here; an existing one is tightened further down.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          place.ownerOnly ? 0600 : 0666);
    if (fd < 0)
        fail(path, lastErrno());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, EINVAL);
    }
    if (place.ownerOnly && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    // Back to blocking writes: the open only had to not hang on a FIFO.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void append_all(int fd, const QByteArray& data, const QString& path)
{
    // An error after a partial write leaves the bytes already appended in the file, so a caller
    // must not take WriteError to mean that nothing was added.
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(path, lastErrno());
        }
        if (n == 0)
            fail(path, EIO);
        done += n;
    }
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

ReadError readFailure(const QString& name, int err)
{
    return ReadError(QStringLiteral("파일을 읽지 못했습니다 (%1): %2").arg(name, errno_text(err)), err);
}

// Reads an opened regular file whose status the caller checked.
QByteArray readOpened(int fd, const struct stat& st, const QString& name, qint64 maxBytes)
{
    // A file of exactly maxBytes passes. This is only a first check: the file may grow while it is
    // read, so the loop counts again, and 90 bytes held plus a chunk of 20 break a limit of 100.
    if (st.st_size > maxBytes)
        throw ReadError(QStringLiteral("파일이 너무 커서 읽지 않았습니다 (%1).").arg(name), EFBIG);
    QByteArray out;
    out.reserve(static_cast<qsizetype>(st.st_size));
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw readFailure(name, lastErrno());
        }
        if (n == 0)
            break;
        if (out.size() + n > maxBytes)
            throw ReadError(QStringLiteral("파일이 너무 커서 읽지 않았습니다 (%1).").arg(name), EFBIG);
        out.append(chunk, n);
    }
    return out;
}

} // namespace

QByteArray read_regular_file(const QString& path, qint64 maxBytes)
{
    const QString name = shownName(path);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
    // check then refuses. A link is followed here, unlike in read_direct_child.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw readFailure(name, lastErrno());
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ReadError(QStringLiteral("일반 파일이 아니어서 읽지 않았습니다 (%1).").arg(name), EINVAL);
    return readOpened(fd, st, name, maxBytes);
}

namespace {

// A slash or .. would let a name lead out of its folder, and a NUL would cut it short in the
// system call, so that a different name is opened.
bool isBareName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

OpenFolder::~OpenFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

OpenFolder open_folder_below(const QString& root, const QStringList& below)
{
    // The root may be a link; the names below it may not. An empty list returns the root itself.
    OpenFolder folder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0)
        throw readFailure(shownName(root), lastErrno());
    for (const QString& name : below) {
        if (!isBareName(name))
            throw ReadError(QStringLiteral("폴더 안의 폴더 이름이 아닙니다 (%1).").arg(name), EINVAL);
        OpenFolder child(::openat(folder.fd(), QFile::encodeName(name).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd() < 0)
            throw readFailure(name, lastErrno());
        // The assignment swaps descriptors, so child now holds the parent folder and closes it at
        // the end of this round.
        folder = std::move(child);
    }
    return folder;
}

QByteArray read_direct_child(const OpenFolder& folder, const QString& name, qint64 maxBytes)
{
    if (!isBareName(name))
        throw ReadError(QStringLiteral("폴더 안의 파일 이름이 아닙니다 (%1).").arg(name), EINVAL);
    const int fd = ::openat(folder.fd(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw readFailure(name, lastErrno());
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ReadError(QStringLiteral("일반 파일이 아니어서 읽지 않았습니다 (%1).").arg(name), EINVAL);
    // A second name may lie anywhere on the same disk: the content is not the folder's own.
    if (st.st_nlink != 1)
        throw ReadError(QStringLiteral("다른 곳과 연결된 파일이어서 읽지 않았습니다 (%1).").arg(name), EMLINK);
    return readOpened(fd, st, name, maxBytes);
}

} // namespace qo::durable
