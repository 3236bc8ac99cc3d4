#include "platform/process_query.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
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

bool request_process_exit(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

} // namespace qo::platform
