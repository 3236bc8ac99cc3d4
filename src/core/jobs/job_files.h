#pragma once
// File writes of the job store and the work records. Every file is written to
// a temporary sibling and moved over the target, and no write ever goes
// through a symbolic link: a link where a job file should be is an error.

#include <QByteArray>
#include <QImage>
#include <QString>

namespace qo::jobs {

// Throws OsError when the path is a symbolic link or the write fails.
void write_file_atomically(const QString& path, const QByteArray& data);
void write_png_atomically(const QString& path, const QImage& image);

// A plain folder (not a symbolic link) at that path.
bool is_real_folder(const QString& path);

} // namespace qo::jobs
