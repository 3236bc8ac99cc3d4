/*
 * Deletes a job by clearing the traces it left in turn: its blocks in two history logs, the
 * dashboard's review copy, the files of its work-record folder and its images in memory. The
 * public delete and the retention sweep share one routine that runs under the store's lock and
 * refuses jobs still under way. A step that fails does not stop the later ones; the record is then
 * marked as a failed cleanup and kept. If none fails, the record is reduced to a tombstone, or the
 * job leaves the store when it lived only in memory and was not expired.
 */
#include "core/jobs/task_store.h"

#include "core/jobs/history_log.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/job_files.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/work_records.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qo::jobs {

namespace {

// Removes the dashboard's copy of a job under review, when it is a plain file
// inside the archive's dashboard jobs folder; false when that failed.
bool removeReviewCopy(const QString& reviewJob, const settings::Settings& config)
{
    try {
        const auto archive = history_archive_dir(config);
        const QFileInfo info(reviewJob);
        if (archive && info.exists() && !info.isSymLink() && info.isFile()) {
            const QString jobsRoot = QFileInfo(QDir(*archive).filePath(QStringLiteral("quillorbit_dashboard/jobs")))
                                         .canonicalFilePath();
            const QString real = info.canonicalFilePath();
            // The added slash matters: without it a file in a sibling folder such as jobs_old
            // would pass as lying inside jobs. A copy outside the folder is left alone and counts
            // as success.
            if (!jobsRoot.isEmpty() && real.startsWith(jobsRoot + QLatin1Char('/')) && !QFile::remove(real))
                return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Removes every file of the job's own work-record folder but task.json; false
// when the folder is not that job's, holds a link or a folder, or a file stays.
bool emptyJobFolder(const QString& jobFolder, const QString& id, const settings::Settings& config)
{
    try {
        const auto archive = history_archive_dir(config);
        const QFileInfo info(jobFolder);
        if (!archive || info.isSymLink()
            || info.canonicalFilePath() != QDir(*archive).filePath(QStringLiteral("work_records/") + id))
            return false;
        const QDir folder(jobFolder);
        const QFileInfoList children =
            folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& child : children) {
            // task.json stays because persist() replaces it afterwards, with the tombstone or with
            // the failed-cleanup record.
            if (child.fileName() == QLatin1String("task.json"))
                continue;
            if (child.isSymLink() || child.isDir() || !QFile::remove(child.absoluteFilePath()))
                return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

// The three maps share one key, so a job has to leave them together. References to its Job or
// TaskRecord are dead afterwards, and the caller must raise m_revision.
void TaskStore::forget(const Key& key)
{
    m_jobs.remove(key);
    m_details.remove(key);
    m_rows.remove(key);
}

void TaskStore::removeHistoryBlocks(const TaskRecord& record)
{
    const settings::Settings config = record.config();
    for (const settings::Key key : {HISTORY_FILE_KEY, INPUT_HISTORY_FILE_KEY}) {
        const auto path = history_log_path(config, key);
        if (!path)
            continue;
        remove_history_record(*path, record.id(), usable_storage_folder(config).value_or(QString()));
    }
}

Json TaskStore::delete_job(const QString& id, bool expired)
{
    // Comes before the lock because it may block until a folder read ends, and other users of the
    // store would stall behind it.
    awaitUnseen(id);
    HistoryLocker locker(lock());
    return deleteLocked(id, expired);
}

Json TaskStore::deleteLocked(const QString& id, bool expired)
{
    Json reply = Json::object();
    Key key;
    if (!find(id, &key)) {
        reply["ok"] = false;
        reply["error"] = "작업을 찾을 수 없습니다.";
        return reply;
    }
    Job& j = m_jobs[key];
    if (is_active_status(statusText(j))) {
        reply["ok"] = false;
        reply["error"] = "처리 중인 작업은 삭제할 수 없습니다.";
        return reply;
    }
    const QString jobFolder = folderOf(key, j);
    TaskRecord* held = nullptr;
    try {
        held = &full(key, j);
    } catch (const JobError& e) {
        // full() throws for a missing record and for a damaged one alike. With a damaged task.json
        // still in place, the job is kept and the error reported.
        if (!QFileInfo::exists(QDir(jobFolder).filePath(QStringLiteral("task.json")))) {
            // Its folder went from outside: nothing left to delete.
            forget(key);
            ++m_revision;
            reply["ok"] = true;
            return reply;
        }
        reply["ok"] = false;
        reply["error"] = e.what();
        return reply;
    }
    TaskRecord& record = *held;
    // Taken as values now, so the later steps do not depend on what reduce_to_tombstone() leaves
    // in the record.
    const bool durable = record.durable();
    const settings::Settings config = record.config();
    bool failed = false;

    if (durable) {
        try {
            removeHistoryBlocks(record);
        } catch (const std::exception&) {
            failed = true;
        }
    }

    if (!record.review_job().isEmpty() && record.status() != QLatin1String("completed")
        && !removeReviewCopy(record.review_job(), config))
        failed = true;
    if (!jobFolder.isEmpty() && !emptyJobFolder(jobFolder, id, config))
        failed = true;

    m_details[key].images.clear();

    // Changes the record and the reply only; persist() must follow to refresh the summary and the
    // file.
    auto markCleanupFailed = [&](const char* message) {
        record.mark_cleanup_failed(expired);
        reply["ok"] = false;
        reply["error"] = message;
    };

    if (failed) {
        markCleanupFailed("원본 삭제 실패. 폴더 접근 권한을 확인하세요.");
        persist(key, j);
        return reply;
    }

    if (durable || expired) {
        record.reduce_to_tombstone(expired);
        persist(key, j);
        // persist() does not throw when the write fails but leaves a code in the job's detail, so
        // the outcome has to be read from there.
        if (durable && storageErrorOf(key) == QLatin1String("storage_write_failed")) {
            markCleanupFailed("작업 메타데이터 삭제 실패. 폴더 접근 권한을 확인하세요.");
            persist(key, j);
            return reply;
        }
    } else {
        forget(key);
    }
    ++m_revision;
    reply["ok"] = true;
    return reply;
}

} // namespace qo::jobs
