#include "core/jobs/job_files.h"

#include "base/durable_file.h"

#include <QFileInfo>

namespace qo::jobs {

void write_file_atomically(const QString& path, const QByteArray& data, const QString& root)
{
    durable::write_file(path, data, durable::patient(root));
}

void write_png_atomically(const QString& path, const QImage& image, const QString& root)
{
    durable::write_png(path, image, durable::patient(root));
}

void make_job_folder(const QString& path, const QString& root)
{
    durable::make_folder(path, durable::patient(root));
}

bool is_real_folder(const QString& path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

} // namespace qo::jobs
