/*
 * Names temporary photo copies after the process that writes them and deletes those whose writer
 * has gone. photo_copy_template puts the process id between the prefix and an underscore, and
 * writer_of reads it back, so the two must agree on that layout. remove_leftover_photo_copies uses
 * the id to spare copies of this and other running processes.
 */
#include "core/assistant/photo_copies.h"

#include "platform/resident_child.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace qo::assistant {

namespace {

// The writer's process id of a copy's name, or 0 when it names none.
long long writer_of(const QString& name)
{
    for (const char* prefix : {PASTE_PREFIX, PREVIOUS_WORK_PREFIX}) {
        const QString start = QString::fromLatin1(prefix);
        if (!name.startsWith(start) || !name.endsWith(QLatin1String(".png")))
            continue;
        const qsizetype end = name.indexOf(u'_', start.size());
        // Covers both a missing underscore (-1) and one right after the prefix, where no digits
        // are left. A prefix followed by "4321_Ab12Cd.png" yields 4321.
        if (end <= start.size())
            return 0;
        bool ok = false;
        const long long pid = QStringView(name).mid(start.size(), end - start.size()).toLongLong(&ok);
        return ok && pid > 0 ? pid : 0;
    }
    return 0;
}

} // namespace

QString photo_copy_template(const char* prefix)
{
    return QDir(QDir::tempPath())
        .filePath(QString::fromLatin1(prefix) + QString::number(QCoreApplication::applicationPid())
                  + QStringLiteral("_XXXXXX.png"));
}

int remove_leftover_photo_copies(const QString& folder)
{
    const QDir dir(folder.isEmpty() ? QDir::tempPath() : folder);
    int removed = 0;
    const QStringList names = dir.entryList(
        {QString::fromLatin1(PASTE_PREFIX) + u'*', QString::fromLatin1(PREVIOUS_WORK_PREFIX) + u'*'},
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        const long long pid = writer_of(name);
        // A process id the system has since given to another program also reads as alive; that
        // copy stays until a later run finds the id free.
        if (pid <= 0 || pid == QCoreApplication::applicationPid() || platform::process_alive(pid))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat st {};
        // Our own regular files only, never through a link.
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // A file that cannot be deleted is skipped and not counted.
        if (::unlink(path.constData()) == 0)
            ++removed;
    }
    if (removed > 0)
        QO_LOG_INFO(QStringLiteral("Removed %1 photo copies a previous run left in the temporary folder").arg(removed));
    return removed;
}

} // namespace qo::assistant
