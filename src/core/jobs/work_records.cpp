/*
 * Saves the delivered result of a run as a folder named by its id, and finds such a folder again.
 * A save works under the history lock and takes one of two paths: a folder that already holds
 * task.json gets its text and description rewritten in place, while another record is filled in a
 * staging folder and appears under its final name through one rename. The look-up starts from the
 * same records root, takes no lock, and answers with nothing where the save would throw.
 */
#include "core/jobs/work_records.h"

#include "core/jobs/history_lock.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/job_files.h"
#include "core/jobs/storage_folder.h"
#include "base/errors.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace qo::jobs {

namespace {

Json recordJson(const QString& timestamp, const HistoryMetadata& metadata, int imageCount, const QString& id)
{
    // The names come from the count alone, so imageCount must match the capture files numbered
    // from 1 in the folder.
    Json names = Json::array();
    for (int i = 1; i <= imageCount; ++i)
        names.push_back(toStd(QStringLiteral("capture_p%1.png").arg(i)));
    Json record = Json::object();
    record["timestamp"] = toStd(timestamp);
    record["model"] = toStd(metadata.model);
    record["response_seconds"] = metadata.response_seconds ? Json(*metadata.response_seconds) : Json();
    record["source"] = toStd(metadata.source);
    record["mode"] = toStd(metadata.mode);
    record["label"] = toStd(metadata.label);
    record["images"] = names;
    record["id"] = toStd(id);
    return record;
}

// Counts upwards from capture_p1.png and stops at the first gap: with p1, p2 and p4 present the
// result is 2.
int existingCaptureCount(const QString& folder)
{
    int count = 0;
    while (QFileInfo(QDir(folder).filePath(QStringLiteral("capture_p%1.png").arg(count + 1))).isFile())
        ++count;
    return count;
}

} // namespace

QString new_job_id()
{
    return QUuid::createUuid().toString(QUuid::Id128).toLower();
}

QString storage_root_of(const QString& recordFolder)
{
    // Works on the path text alone, so the folder need not exist yet:
    // /data/_history/work_records/<id> gives /data.
    return QDir::cleanPath(recordFolder + QStringLiteral("/../../.."));
}

QString records_root(const settings::Settings& settings)
{
    const auto archive = history_archive_dir(settings);
    if (!archive)
        throw JobError(QStringLiteral("작업 기록 저장 폴더를 사용할 수 없습니다."));
    return QDir(*archive).filePath(QStringLiteral("work_records"));
}

QString save_work_record(const QList<QImage>& images, const QString& text, const QString& timestamp,
                         const HistoryMetadata& metadata, const settings::Settings& settings, const QString& recordId)
{
    HistoryLocker locker(history_lock());
    storage::require_work_records(settings);
    QString id = recordId;
    // The id becomes a folder name below, so one given by the caller must pass is_job_id before a
    // path is built from it.
    if (id.isEmpty())
        id = new_job_id();
    else if (!is_job_id(id))
        throw InvalidValueError("Invalid record id");

    const QString root = records_root(settings);
    const QString folder = QDir(root).filePath(id);
    const QFileInfo folderInfo(folder);
    // Tested before the task.json check, which would follow a link into another folder.
    if (folderInfo.isSymLink())
        throw OsError(QStringLiteral("Unexpected record link"));

    // Images passed in are not written on this path; they only set the count, and without them the
    // files on disk are counted.
    if (QFileInfo(QDir(folder).filePath(QStringLiteral("task.json"))).isFile() && folderInfo.isDir()) {
        // The job's own folder already holds its source images.
        const int count = images.isEmpty() ? existingCaptureCount(folder) : images.size();
        const QString base = storage_root_of(folder);
        // record.json goes last because resolve_record requires it: a first save that stops after
        // the text does not resolve yet.
        write_file_atomically(QDir(folder).filePath(QStringLiteral("result.txt")), text.toUtf8(), base);
        write_file_atomically(QDir(folder).filePath(QStringLiteral("record.json")),
                              json::dumpsBytes(recordJson(timestamp, metadata, count, id), json::DumpOptions{false}),
                              base);
        return id;
    }

    const QString base = storage_root_of(folder);
    make_job_folder(root, base);
    const QString staging = QDir(root).filePath(QStringLiteral(".pending-") + id);
    // exists() follows links and is false for a dangling one, hence the second test. Both checks
    // stay outside the try block, so its clean-up cannot remove a staging folder this call did not
    // create.
    if (QFileInfo::exists(staging) || QFileInfo(staging).isSymLink())
        throw OsError(QStringLiteral("record staging folder exists"));
    if (!QDir().mkdir(staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw OsError(QStringLiteral("record staging folder unavailable"));
    try {
        for (int i = 0; i < images.size(); ++i)
            write_png_atomically(QDir(staging).filePath(QStringLiteral("capture_p%1.png").arg(i + 1)), images.at(i),
                                 base);
        write_file_atomically(QDir(staging).filePath(QStringLiteral("result.txt")), text.toUtf8(), base);
        json::DumpOptions indented{false};
        indented.indent = 2;
        write_file_atomically(QDir(staging).filePath(QStringLiteral("record.json")),
                              json::dumpsBytes(recordJson(timestamp, metadata, images.size(), id), indented), base);
        // Staging lies in the same root as the target, so the rename makes the filled folder
        // visible in one step.
        if (!QDir().rename(staging, folder))
            throw OsError(QStringLiteral("record folder rename failed"));
    } catch (...) {
        QDir(staging).removeRecursively();
        throw;
    }
    return id;
}

std::optional<QString> resolve_record(const settings::Settings& settings, const QString& recordId)
{
    if (!is_job_id(recordId))
        return std::nullopt;
    try {
        const QString root = records_root(settings);
        const QString folder = QDir(root).filePath(recordId);
        const QFileInfo info(folder);
        if (info.isSymLink() || !info.isDir())
            return std::nullopt;
        // Both paths are resolved before comparing, so links above the root do not matter, but the
        // folder's real parent must be the root itself.
        const QString realRoot = QFileInfo(root).canonicalFilePath();
        const QString realFolder = info.canonicalFilePath();
        if (realRoot.isEmpty() || QFileInfo(realFolder).path() != realRoot)
            return std::nullopt;
        const QFileInfo record(QDir(realFolder).filePath(QStringLiteral("record.json")));
        if (!record.isFile() || record.isSymLink())
            return std::nullopt;
        return realFolder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qo::jobs
