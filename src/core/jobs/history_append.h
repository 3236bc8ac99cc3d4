#pragma once
// Appending one delivered result to the extraction history: the work record,
// then the input block and the result block, all under history_lock().

#include "core/jobs/history_log.h"
#include "utils/json.h"
#include "utils/settings_model.h"
#include "utils/storage_policy.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

namespace qo::jobs {

class TaskStore;

struct HistoryDelivery {
    settings::Settings settings; // the run's settings
    QList<QImage> images;     // the images sent
    QString text;             // the delivered result text
    Json sources;             // grounding sources: records of `title` and `url`
    QString system_prompt;    // as sent
    QString user_prompt;      // as sent
    HistoryMetadata metadata; // from history_entry_metadata()
    QString job_id;           // the running work job, if any
};

// Runs the append for one delivered result and returns the delivery errors it
// adds: "원본 보관 실패" (work record not saved; the entry is still written,
// without `record`) and "history 기록 실패" (the logs were not written). Does
// nothing when storage::keep_decision does not keep the result, and writes no
// second entry for a job already marked `history_written`. With `failure`,
// the first failed write is told there as what it means for the result.
QStringList append_history_entry(const HistoryDelivery& delivery, TaskStore* store = nullptr,
                                 storage::KeepDecision* failure = nullptr);

// Local time of delivery as headers show it.
QString history_timestamp();

} // namespace qo::jobs
