#pragma once
// A parsed-file cache keyed by the file's metadata, so a file is parsed once
// per version and every caller gets its own copy of the result.

#include "utils/json.h"

#include <QMutex>
#include <QString>

#include <functional>
#include <list>

namespace qo::prompts {

struct FileStamp {
    QString path; // absolute
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    qint64 size = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file; OsError when it is missing.
FileStamp file_stamp(const QString& absolutePath, const QString& missingMessage);

class ParsedFileCache {
public:
    explicit ParsedFileCache(size_t capacity) : m_capacity(capacity) {}

    // The cached value for the file's current version, else parse(bytes) —
    // which may throw; failures are not cached.
    Json get(const QString& path, const QString& missingMessage, const std::function<Json(const QByteArray&)>& parse);
    void clear();

private:
    size_t m_capacity;
    QMutex m_mutex;
    std::list<std::pair<FileStamp, Json>> m_entries; // most recent first
};

} // namespace qo::prompts
