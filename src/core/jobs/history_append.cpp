/*
 * Turns one delivered result into a block in the input log and a block in the result log. Under
 * the history lock it saves the work record first, because the id it returns goes into both block
 * headers, then appends the two blocks, then marks the job in the task store. Exceptions from
 * these steps are caught here and come back as short error texts, so a failed history write does
 * not undo the delivery itself.
 */
#include "core/jobs/history_append.h"

#include "core/jobs/history_lock.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/task_store.h"
#include "core/jobs/work_records.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QDateTime>

namespace qo::jobs {

QString history_timestamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QStringList append_history_entry(const HistoryDelivery& delivery, TaskStore* storePtr, storage::KeepDecision* failure)
{
    QStringList errors;
    if (!storage::keep_decision(delivery.settings).kept())
        return errors;
    // Replaces the caller's decision just while it still says kept, so a failure already stored
    // there is not overwritten.
    const auto tell = [&](const std::exception& error) {
        if (failure && failure->kept())
            *failure = storage::keep_failure(error, delivery.settings.storage_folder());
    };
    TaskStore& store = storePtr ? *storePtr : TaskStore::instance();
    HistoryLocker locker(history_lock());
    // Works on a copy with the record id cleared: an id reaches the headers only if the save below
    // returned one in this call.
    HistoryMetadata metadata = delivery.metadata;
    metadata.record.clear();
    QString appending; // the log being written, while one is
    try {
        const QString inputPath = resolve_history_path(delivery.settings, INPUT_HISTORY_FILE_KEY);
        const QString historyPath = resolve_history_path(delivery.settings, HISTORY_FILE_KEY);
        // Taken once, so the work record and both blocks carry the same time.
        const QString timestamp = history_timestamp();

        const bool hasJob = is_job_id(delivery.job_id) && store.contains(delivery.job_id);
        try {
            metadata.record = save_work_record(delivery.images, delivery.text, timestamp, metadata,
                                               delivery.settings, hasJob ? delivery.job_id : QString());
        } catch (const std::exception& error) {
            QO_LOG_WARNING(QStringLiteral("Work record not saved: %1").arg(QString::fromUtf8(typeid(error).name())));
            errors << QStringLiteral("원본 보관 실패");
        }

        // Read while the history lock is held, and the flag is set further down under the same
        // lock, so two deliveries of one job cannot both find it unset.
        if (hasJob) {
            const auto job = store.record(delivery.job_id);
            if (job && job->history_written())
                return errors;
        }

        const QString root = usable_storage_folder(delivery.settings).value_or(QString());
        // Names the log being written for the handler below. It is cleared after the second
        // append, so a failing store update is not told as a log failure.
        appending = inputPath;
        append_history_block(inputPath,
                             input_history_block(timestamp, metadata, metadata.images, delivery.system_prompt,
                                                 delivery.user_prompt),
                             root);
        appending = historyPath;
        append_history_block(historyPath, history_block(timestamp, metadata, delivery.text, delivery.sources), root);
        appending.clear();

        // The job is marked after both appends have returned; if either throws, it stays unmarked.
        // An empty record id is passed as null, not as an empty string.
        if (hasJob) {
            TaskChange change;
            change.history_written = true;
            change.record = metadata.record.isEmpty() ? OrNull<QString>(nullptr) : OrNull<QString>(metadata.record);
            store.update(delivery.job_id, change);
        }
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("History append failed: %1").arg(QString::fromUtf8(typeid(error).name())));
        errors << QStringLiteral("history 기록 실패");
        // A log that cannot be written is named, and the work record written before it is not denied.
        if (!appending.isEmpty() && failure && failure->kept())
            *failure = storage::keep_log_failure(error, appending, !metadata.record.isEmpty());
        else
            tell(error);
    }
    return errors;
}

} // namespace qo::jobs
