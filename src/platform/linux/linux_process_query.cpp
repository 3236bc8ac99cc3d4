/*
 * Answers questions about processes from /proc: which executable a pid runs, which processes the
 * current user has, and, by signal, asks one to end. The exe link is read in one place for a given
 * pid, for this process and for the listing, so the paths compare alike. Nothing is cached, and a
 * process may end between two reads, so an entry whose status or exe link cannot be read is
 * skipped and the listing goes on.
 */
#include "platform/process_query.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <climits>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace qo::platform {

namespace {

std::optional<QString> readExeLink(const QByteArray& link)
{
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.constData(), buffer, PATH_MAX);
    // readlink() adds no terminating zero, so the length alone bounds the bytes used below.
    if (length <= 0)
        return std::nullopt;
    QString path = QFile::decodeName(QByteArray(buffer, int(length)));
    // A replaced or removed executable still answers, marked as deleted: it
    // is not the file now at that path, so it never matches one.
    return path;
}

} // namespace

std::optional<QString> process_executable_path(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return std::nullopt;
    return readExeLink("/proc/" + QByteArray::number(pid) + "/exe");
}

QString current_executable_path()
{
    if (const auto path = readExeLink("/proc/self/exe"))
        return *path;
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

QList<UserProcess> list_user_processes()
{
    QList<UserProcess> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    const uid_t self = ::getuid();
    while (dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        // The digits must reach the end of the name: "self" gives 0 and "12ab" stops at 'a', so
        // both are skipped.
        if (pid <= 0 || !end || *end)
            continue;
        // The real user from the status file: the folder's owner follows the
        // effective user and turns root for processes that are not dumpable.
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        bool mine = false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
                // The line holds several ids, the real one first: "Uid:\t1000\t0..." leaves "1000"
                // as the first field.
                mine = !ids.isEmpty() && ids.first().toULong() == self;
                break;
            }
        }
        if (!mine)
            continue;
        const auto exe = readExeLink("/proc/" + QByteArray::number(qint64(pid)) + "/exe");
        if (!exe)
            continue;
        UserProcess p;
        p.pid = pid;
        p.executable = *exe;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly)) {
            QByteArray raw = cmdline.readAll();
            // Each argument ends with a zero byte. Unless the last one is dropped, "a\0b\0" would
            // split into "a", "b" and an empty third argument.
            if (raw.endsWith('\0'))
                raw.chop(1);
            for (const QByteArray& arg : raw.split('\0'))
                p.arguments.append(QString::fromLocal8Bit(arg));
        }
        out.append(p);
    }
    ::closedir(proc);
    return out;
}

bool request_process_exit(qint64 pid)
{
    // kill() takes zero and negative numbers as process groups, and the cast below could turn a
    // larger value into some other pid.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // True means that the signal was sent, not that the process has ended.
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

} // namespace qo::platform
