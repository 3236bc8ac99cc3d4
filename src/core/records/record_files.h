#pragma once
// The patient record on disk: the captured images, the approved text and the
// approved candidate's JSON form in the patient's folder of the storage
// folder. Only an approved SpecimenResult comes in, so its registration
// number (8 ASCII digits) is the only outside value a path is made of.
//
// The JSON file is the record's completion mark: it is written last, through
// "<name>.tmp" and a rename, so a record cut short by a crash or a full disk
// never has one, and the next save for the same review job writes it again.

#include "core/records/specimen_models.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

namespace qo::records {

inline constexpr const char* STORAGE_ROOT_UNUSABLE = "저장 폴더를 사용할 수 없습니다. 저장 설정에서 확인하세요.";

// The storage folder of the settings at its real path. Throws OsError
// (STORAGE_ROOT_UNUSABLE) when `specimen_dir` is empty, relative or no folder.
QString specimen_root(const settings::Settings& settings);

// The review job id with everything but ASCII letters, digits and "_" removed.
QString clean_review_job_id(const QString& reviewJobId);

// Writes one record and returns its folder (the patient folder for one
// image, the record's own folder for several). With a review job id and an
// existing JSON file the record is already saved and nothing is written.
// `verifyFiles` (patient link of custom Autos) checks an existing record and
// the freshly written files against the answer and images; a stored record
// that does not match is written again.
// Throws PermissionDeniedError while storage is not allowed, OsError /
// durable::WriteError for file-system failures, InvalidValueError when a
// written record does not read back as written.
QString save_specimen_capture(const SpecimenResult& candidate, const QList<QImage>& images, const settings::Settings& settings,
                              const QString& reviewJobId = {}, bool verifyFiles = false);

} // namespace qo::records
