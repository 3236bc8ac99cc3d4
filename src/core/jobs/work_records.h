#pragma once
// Work records: the delivered result of one entry of the extraction history,
// kept in <storage folder>/_history/work_records/<id>/ beside the job's
// source images: capture_pN.png, result.txt and record.json. The history
// header's `record` field names the folder.

#include "core/jobs/history_log.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>
#include <optional>

namespace qo::jobs {

// <real storage folder>/_history/work_records. Throws JobError
// ("작업 기록 저장 폴더를 사용할 수 없습니다.") without a usable storage folder.
QString records_root(const settings::Settings& settings);
// The storage folder a job or record folder (or its staging folder) lies in:
// the root below which no path component may be a link.
QString storage_root_of(const QString& recordFolder);

// Writes a work record and returns its id (a new random one unless recordId
// is given, which must be 32 lowercase hex digits). In a job's own folder
// only result.txt and record.json are (re)written; otherwise a new folder is
// filled under .pending-<id> and renamed into place. Throws
// PermissionDeniedError when work records are not allowed, InvalidValueError
// ("Invalid record id"), or OsError.
QString save_work_record(const QList<QImage>& images, const QString& text, const QString& timestamp,
                         const HistoryMetadata& metadata, const settings::Settings& settings, const QString& recordId = {});

// The folder of a known work record: a 32-hex id whose folder is a real
// folder directly in the records root and holds record.json; else nothing.
std::optional<QString> resolve_record(const settings::Settings& settings, const QString& recordId);

// A new job or record id: 32 lowercase hex digits.
QString new_job_id();

} // namespace qo::jobs
