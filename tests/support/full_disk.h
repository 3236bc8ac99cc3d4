#pragma once
// A real full disk: a 64 KiB tmpfs mounted on a temporary folder, filled to
// the brim on request. Mounting needs root; elsewhere ok() is false and
// reason() says why, for the test's QSKIP.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qo::test {

class FullDisk {
public:
    FullDisk()
    {
        if (::geteuid() != 0) {
            m_reason = QStringLiteral("mounting a small tmpfs needs root; full-disk case not run");
            return;
        }
        if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            m_reason = QStringLiteral("tmpfs mount refused (errno %1); full-disk case not run").arg(errno);
            return;
        }
        m_mounted = true;
    }
    ~FullDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool ok() const { return m_mounted; }
    QString reason() const { return m_reason; }
    QString path() const { return m_dir.path(); }
    QString path(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }

    // Writes a filler file until the file system answers ENOSPC.
    bool fill()
    {
        const int fd = ::open(QFile::encodeName(path(QStringLiteral(".filler"))).constData(),
                              O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        char block[1024] = {};
        bool full = false;
        while (true) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n < 0) {
                full = errno == ENOSPC;
                break;
            }
            if (n < static_cast<ssize_t>(sizeof block)) {
                // A short write: the last bytes went in; the next write fails.
                continue;
            }
        }
        ::close(fd);
        return full;
    }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_reason;
};

// Makes a file immutable (chattr +i) so that not even root can delete it;
// false where the file system or the tool does not allow it.
inline bool setImmutable(const QString& path, bool on)
{
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
    return chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit && chattr.exitCode() == 0;
}

// A disk that fills up: writes past `bytes` fail with EFBIG in this process
// (SIGXFSZ ignored while it lasts).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
};

} // namespace qo::test
