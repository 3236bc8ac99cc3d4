/*
 * Hands bytes, encoded images and folder requests to the durable writer, with `root` passed along
 * as the patient-content boundary. A PNG is encoded completely in memory first, so an empty or
 * unencodable image throws before anything is written at the target path.
 */
#include "core/jobs/job_files.h"

#include "base/durable_file.h"

#include <QBuffer>
#include <QFileInfo>

namespace qo::jobs {

void write_file_atomically(const QString& path, const QByteArray& data, const QString& root)
{
    durable::write_file(path, data, durable::patient(root));
}

void write_png_atomically(const QString& path, const QImage& image, const QString& root)
{
    if (image.isNull())
        throw durable::WriteError(QStringLiteral("파일을 저장하지 못했습니다 (%1): 이미지가 비어 있습니다.")
                                      .arg(QFileInfo(path).fileName()));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw durable::WriteError(QStringLiteral("파일을 저장하지 못했습니다 (%1): 이미지를 변환하지 못했습니다.")
                                      .arg(QFileInfo(path).fileName()));
    buffer.close();
    durable::write_file(path, png, durable::patient(root));
}

void make_job_folder(const QString& path, const QString& root)
{
    durable::make_folder(path, durable::patient(root));
}

bool is_real_folder(const QString& path)
{
    // isDir() follows links and answers true for a link to a folder, so isSymLink() is what
    // rejects that case.
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

} // namespace qo::jobs
