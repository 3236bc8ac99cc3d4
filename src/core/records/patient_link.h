#pragma once
// The patient link of custom Autos: a storage-only contract that saves a
// delivered free-form answer under the patient's registration number without
// judging the answer. A registration read asks the model for the single
// registration number in the images; the candidate is that number plus the
// delivered text unchanged; the verification only confirms the patient link;
// the written files are compared with the answer and the captured images.

#include "core/records/record_enums.h"
#include "core/records/specimen_models.h"
#include "utils/json.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::records {

struct PatientRegistration {
    QString regnum; // as the model wrote it; candidate_from_registration checks its form
    static PatientRegistration validate(const Json& args);
};

struct MissingPatient {
    MissingPatientReason reason = MissingPatientReason::not_found;
    static MissingPatient validate(const Json& args);
};

struct PatientApproval {
    QString verified_regnum; // as the model wrote it
    QStringList visible_anchors;
    static PatientApproval validate(const Json& args);
};

struct PatientReview {
    PatientReviewReason reason_code = PatientReviewReason::other;
    QString detail;
    static PatientReview validate(const Json& args);
};

Json patient_registration_schema();
Json missing_patient_schema();
Json patient_approval_schema();
Json patient_review_schema();

// The tool fragment ({"tools", "toolConfig"}, mode "ANY"): the verification set
// for stage "save", the registration-read set for any other stage.
Json storage_tools(const QString& stage);

// The System text of the registration read (no candidate) or of the
// verification (with the candidate's JSON form).
QString storage_prompt(const std::optional<Json>& candidate = std::nullopt);

// The User text of both requests.
inline constexpr const char* STORAGE_USER_TEXT = "Confirm patient registration from the attached original images.";

// Outcome of a registration read that is not a failure: either a candidate or
// a reason not to save (reason code and its Korean text).
struct RegistrationOutcome {
    std::optional<SpecimenResult> candidate;
    QString reasonCode;
    QString message;
};

// Turns a registration read's worker result into a candidate built from the
// delivered text, or a no-save reason. Throws qo::assistant::PromptAssistantError
// for a failed request, RecordValidationError for arguments that do not fit,
// and InvalidValueError (Korean message) for anything else it cannot accept.
RegistrationOutcome candidate_from_registration(const Json& result, const QString& deliveredText);

// Checks a written record against the delivered answer and the captured
// images; throws InvalidValueError with the Korean message of the first
// difference.
void verify_capture_files(const QString& root, const QStringList& filenames, const QString& textFilename,
                          const QString& answer, const QList<QImage>& images);

} // namespace qo::records
