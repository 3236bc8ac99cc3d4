/*
 * Serves parsed files from memory as long as their metadata stamp is unchanged. A lookup stamps
 * the file, searches the list under the mutex, and on a miss reads and parses with the mutex
 * released before storing the result.
 */
#include "core/prompts/file_cache.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace qo::prompts {

FileStamp file_stamp(const QString& absolutePath, const QString& missingMessage)
{
    const QFileInfo info(absolutePath);
    // isFile() is also false for a directory, so that is reported as missing too.
    if (!info.isFile())
        throw OsError(missingMessage.arg(absolutePath), ENOENT);
    FileStamp stamp;
    stamp.path = absolutePath;
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(std::filesystem::path(absolutePath.toStdString()), ec);
    stamp.mtimeNs = ec ? info.lastModified().toMSecsSinceEpoch() * 1'000'000
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    stamp.ctimeNs = info.metadataChangeTime().toMSecsSinceEpoch() * 1'000'000;
    stamp.size = info.size();
    struct stat st {};
    // If stat fails the inode stays 0 and the other fields still tell versions apart.
    if (::stat(QFile::encodeName(absolutePath).constData(), &st) == 0)
        stamp.inode = static_cast<quint64>(st.st_ino);
    return stamp;
}

Json ParsedFileCache::get(const QString& path, const QString& missingMessage,
                          const std::function<Json(const QByteArray&)>& parse)
{
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    // Stamped before reading: if the file changes in between, the newer content sits under the
    // older stamp, so the next call misses and parses again.
    const FileStamp stamp = file_stamp(absolutePath, missingMessage);
    {
        // The lock ends with this block, so two threads that miss together may both parse the
        // file; the later one replaces the entry.
        QMutexLocker lock(&m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->first == stamp) {
                // Splicing relinks the node without copying the Json and makes it the most recent.
                m_entries.splice(m_entries.begin(), m_entries, it);
                return m_entries.front().second;
            }
        }
    }
    QByteArray bytes;
    try {
        bytes = yaml::read_file(absolutePath);
    } catch (const durable::ReadError&) {
        throw OsError(missingMessage.arg(absolutePath), EACCES);
    }
    Json value;
    try {
        value = parse(bytes);
    } catch (const yaml::YamlError& error) {
        // Which file and line, and what to do, instead of the parser's words.
        throw yaml::YamlError(error, yaml::unreadable_file_message(
                                         QFileInfo(absolutePath).fileName(), error,
                                         QStringLiteral("메모장 등으로 %1한 뒤 다시 시도하세요. 파일: %2")
                                             .arg(yaml::edit_remedy(error.problem(), error.line()),
                                                  QDir::toNativeSeparators(absolutePath))));
    }
    QMutexLocker lock(&m_mutex);
    // Drops the path's older versions, so a path holds one slot.
    m_entries.remove_if([&](const auto& e) { return e.first.path == stamp.path; });
    m_entries.emplace_front(stamp, value);
    while (m_entries.size() > m_capacity)
        m_entries.pop_back();
    return value;
}

void ParsedFileCache::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
}

} // namespace qo::prompts
