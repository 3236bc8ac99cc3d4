#include "core/jobs/job_files.h"

#include "base/errors.h"

#include <QFileInfo>
#include <QSaveFile>

namespace qo::jobs {

namespace {

void refuseLink(const QString& path)
{
    if (QFileInfo(path).isSymLink())
        throw OsError(QStringLiteral("Unexpected link: %1").arg(QFileInfo(path).fileName()));
}

} // namespace

void write_file_atomically(const QString& path, const QByteArray& data)
{
    refuseLink(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw OsError(QStringLiteral("write failed: %1").arg(file.errorString()));
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        throw OsError(QStringLiteral("write failed: %1").arg(file.errorString()));
    }
    if (!file.commit())
        throw OsError(QStringLiteral("write failed: %1").arg(file.errorString()));
}

void write_png_atomically(const QString& path, const QImage& image)
{
    refuseLink(path);
    if (image.isNull())
        throw OsError(QStringLiteral("image is empty"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw OsError(QStringLiteral("write failed: %1").arg(file.errorString()));
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        throw OsError(QStringLiteral("image write failed"));
    }
    if (!file.commit())
        throw OsError(QStringLiteral("write failed: %1").arg(file.errorString()));
}

bool is_real_folder(const QString& path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

} // namespace qo::jobs
