#pragma once
// File writes of the job store and the work records: patient content, written
// owner-only through the one durable writer, never through a link anywhere
// below the storage folder.

#include <QByteArray>
#include <QImage>
#include <QString>

namespace qo::jobs {

// Throws durable::WriteError when a path component below root is a link or
// the write fails; the previous file is then left as it was.
void write_file_atomically(const QString& path, const QByteArray& data, const QString& root);
void write_png_atomically(const QString& path, const QImage& image, const QString& root);
// Creates a job or record folder (0700) and its missing parents below root.
void make_job_folder(const QString& path, const QString& root);

// A plain folder (not a symbolic link) at that path.
bool is_real_folder(const QString& path);

} // namespace qo::jobs
