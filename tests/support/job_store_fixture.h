#pragma once
// A ward's job store on disk, as the tray reads it at start: `count` job
// folders under <storage>/_history/work_records, one minute apart, newest
// last. Every tenth job waits for the clinician (failed and needs input in
// turn), the rest are completed with a short result. A few bad folders come
// along as the store meets them in the field: a damaged task.json, a
// task.json that is a link, and a job folder that is a link; the store
// skips all three.

#include "core/jobs/task_record.h"
#include "utils/settings_model.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>

namespace qo::test {

struct JobStoreCounts {
    int jobs = 0;
    int waiting = 0; // failed or needs input
};

inline QString jobId(int n) { return QStringLiteral("%1").arg(n + 1, 32, 16, QLatin1Char('0')); }

// A new durable Auto job of the store, without images, as a capture starts it.
inline Json newJobTree(const QString& id, double created, const settings::Settings& config)
{
    Json tree = jobs::TaskRecord::create(id, created, config,
                                         Json{{"prompt_mode_key", "default"},
                                              {"prompt_mode_name", "Auto (자동 감지)"},
                                              {"capture_source", "auto"}},
                                         0, QStringLiteral("gemini-3.7-flash"))
                    .json();
    tree["durable"] = true;
    return tree;
}

inline bool writeJobStore(const QString& storageFolder, int count, JobStoreCounts* counts = nullptr)
{
    const QString root = QDir(storageFolder).filePath(QStringLiteral("_history/work_records"));
    if (!QDir().mkpath(root))
        return false;
    const settings::Settings config = settings::parse(Json{{"specimen_dir", toStd(storageFolder)}});
    // Failures are recent: the store's retention counts from the first failure.
    const double newest = static_cast<double>(QDateTime::currentSecsSinceEpoch()) - 60.0;
    const double first = newest - 60.0 * count;
    JobStoreCounts made;
    for (int i = 0; i < count; ++i) {
        const QString id = jobId(i);
        const double created = first + 60.0 * i;
        Json tree = newJobTree(id, created, config);
        if (i % 10 == 3) {
            const bool input = (i / 10) % 2 == 0;
            tree["status"] = input ? "needs_input" : "failed";
            tree["error_code"] = input ? Json() : Json("worker_error");
            tree["first_failed_at"] = newest;
            ++made.waiting;
        } else {
            tree["status"] = "completed";
            tree["text"] = toStd(QStringLiteral("결과 %1 · FEV1/FVC 정상 범위").arg(i));
        }
        const QString folder = QDir(root).filePath(id);
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(QStringLiteral("task.json")));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QByteArray::fromStdString(tree.dump()));
        ++made.jobs;
    }
    // Damaged, a linked task.json, a linked folder: none of them is a job.
    const QString damaged = QDir(root).filePath(jobId(count + 1));
    QDir().mkpath(damaged);
    QFile broken(QDir(damaged).filePath(QStringLiteral("task.json")));
    if (!broken.open(QIODevice::WriteOnly))
        return false;
    broken.write("{\"schema\": 1, \"id\": ");
    broken.close();
    const QString linkedFile = QDir(root).filePath(jobId(count + 2));
    QDir().mkpath(linkedFile);
    if (count > 0 && !QFile::link(QDir(root).filePath(jobId(0) + QStringLiteral("/task.json")),
                                  QDir(linkedFile).filePath(QStringLiteral("task.json"))))
        return false;
    if (count > 0 && !QFile::link(QDir(root).filePath(jobId(1)), QDir(root).filePath(jobId(count + 3))))
        return false;
    if (counts)
        *counts = made;
    return true;
}

} // namespace qo::test
