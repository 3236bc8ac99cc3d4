#pragma once
// Loads an earlier capture (its original photos and the answer that was
// delivered) as test material for the prompt assistant. Read-only: it never
// retries the job or calls an AI. Every call re-checks that the storage
// folder is still usable and that the same account is signed in, since the
// picker may stay open while the user changes either.

#include "base/durable_file.h"
#include "core/jobs/history_log.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace qo::assistant {

inline constexpr int MAX_PREVIOUS_IMAGES = 8;

struct PreviousWork {
    QString record; // the 32-hex work-record id
    QString timestamp;
    QString mode_key;
    QString mode_name;
    QString model; // the job's model id, possibly empty
    QString answer;
    QList<QByteArray> images; // the original PNG files as read, in page order
};

// Refusals carry the Korean text to show: PermissionDeniedError for the
// storage folder and the account, InvalidValueError for a missing or
// inconsistent record or a damaged photo.
class PreviousWorkReader {
public:
    // baseDir: where a log from before the storage folder lives (the base
    // directory when empty).
    explicit PreviousWorkReader(settings::Settings config, QString baseDir = {});

    void authorize() const;
    // Newest first; each work record once (its newest entry). Entries
    // without a record id are all kept.
    std::vector<jobs::HistoryEntry> entries() const;
    // Empty when the entry's record folder exists, else why it cannot be loaded.
    QString availability(const jobs::HistoryEntry& entry) const;
    PreviousWork load(const jobs::HistoryEntry& entry) const;

private:
    std::optional<durable::OpenFolder> openRecord(const jobs::HistoryEntry& entry) const;

    settings::Settings m_config;
    QString m_baseDir;
    Json m_identity;
};

} // namespace qo::assistant
