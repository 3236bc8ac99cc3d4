#pragma once
// The patient-record candidate and the other records a model fills in through
// function calls during the two-pass save. Every record is read from call
// arguments (or a stored JSON form) by its `validate`, which either yields the
// normalised record or throws RecordValidationError listing every rule broken.
//
// SpecimenResult has no other way in: its fields are read-only and it cannot be
// built field by field, so a SpecimenResult that exists has passed validation.
// That is what lets the record writer take a SpecimenResult and trust its
// registration number as a folder name.

#include "core/records/record_enums.h"
#include "core/records/record_validation.h"
#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace qo::records {

// Shared texts of the capture pipeline and the save road.
inline constexpr const char* FALLBACK_FORMATTED_TEXT = "(검체 결과 - 텍스트 추출 실패)";
inline constexpr const char* MISSING_REGISTRATION_TEXT = "(등록번호 미인식 검체)";
inline constexpr const char* INCOMPLETE_CAPTURE_MARKER = "[[INCOMPLETE_CAPTURE]]";
inline constexpr const char* INCOMPLETE_CAPTURE_TEXT = "⚠️ 캡처 불완전 - 재캡처 필요 (결과 미저장)";

// A registration number reduced to its ASCII digits and zero-filled to 8, or
// nothing when 5 to 8 digits do not remain.
std::optional<QString> normalize_regnum(const QString& value);

struct Organism {
    QString name;
    std::optional<QString> quantity;
    std::optional<Burden> burden;
    Json toJson() const;
};

struct PanelAnalyteResult {
    QString section;
    QString analyte;
    AnalyteStatus status = AnalyteStatus::indeterminate;
    QString result_text;
    std::optional<QString> quantity;
    qint64 source_image_index = 1;
    Json toJson() const;
};

struct PanelCoverage {
    PanelType panel_type = PanelType::respiratory_bacterial_resistance;
    QList<PanelMetadata> metadata_visible;
    QStringList observed_sections;
    QList<PanelAnalyteResult> analyte_results;
    QList<qint64> result_image_indices;
    Json toJson() const;
    // The analyte names and metadata names as the panel checks take them.
    QStringList analyteNames() const;
    QStringList metadataNames() const;
};

class SpecimenResult {
public:
    // Reads and normalises a candidate. Throws RecordValidationError.
    static SpecimenResult validate(const Json& args);

    const QString& regnum() const { return m_regnum; }
    SpecimenKind kind() const { return m_kind; }
    TestType test() const { return m_test; }
    SaveTarget save_target() const { return m_saveTarget; }
    bool culture_positive() const { return m_culturePositive; }
    const std::optional<QString>& date() const { return m_date; }
    const std::optional<DateSource>& date_source() const { return m_dateSource; }
    const QString& formatted_text() const { return m_formattedText; }
    const QList<Organism>& organisms() const { return m_organisms; }
    const QStringList& resistance_genes() const { return m_resistanceGenes; }
    const QStringList& culture_phenotypes() const { return m_culturePhenotypes; }
    const QList<PanelCoverage>& panel_coverages() const { return m_panelCoverages; }
    const QStringList& excluded_no_accession() const { return m_excludedNoAccession; }

    // All fields in their order; enumerations as their names, absent values as null.
    Json toJson() const;

private:
    SpecimenResult() = default;

    QString m_regnum;
    SpecimenKind m_kind = SpecimenKind::other;
    TestType m_test = TestType::other;
    SaveTarget m_saveTarget = SaveTarget::other_specimen;
    bool m_culturePositive = false;
    std::optional<QString> m_date;
    std::optional<DateSource> m_dateSource;
    QString m_formattedText;
    QList<Organism> m_organisms;
    QStringList m_resistanceGenes;
    QStringList m_culturePhenotypes;
    QList<PanelCoverage> m_panelCoverages;
    QStringList m_excludedNoAccession;
};

struct IncompleteCapture {
    TestType test = TestType::other;
    CapturePanelType panel_type = CapturePanelType::unknown;
    std::optional<QString> regnum;
    QStringList missing_sections;
    std::optional<QString> last_visible_row;
    static IncompleteCapture validate(const Json& args);
    Json toJson() const;
};

struct MissingRegistration {
    SpecimenKind kind = SpecimenKind::other;
    TestType test = TestType::other;
    SaveTarget save_target = SaveTarget::other_specimen;
    bool culture_positive = false;
    bool organism_present = false;
    RegistrationProblem reason = RegistrationProblem::not_found;
    std::optional<QString> formatted_text;
    static MissingRegistration validate(const Json& args);
    Json toJson() const;
};

struct VerificationIssue {
    QString field;
    IssueType issue_type = IssueType::other;
    std::optional<QString> candidate_value;
    std::optional<QString> visible_evidence;
    QString detail;
    Json toJson() const;
};

struct ApproveSpecimenCandidate {
    QString verified_regnum; // zero-filled to 8 digits
    QStringList visible_anchors;
    static ApproveSpecimenCandidate validate(const Json& args);
    Json toJson() const;
};

struct ReviewSpecimenCandidate {
    ReviewReasonCode reason_code = ReviewReasonCode::insufficient_evidence;
    QString detail;
    QList<VerificationIssue> issues;
    QStringList visible_anchors;
    static ReviewSpecimenCandidate validate(const Json& args);
    Json toJson() const;
};

// Reads a rejection however its shape drifted; never fails. The flag is true
// when the verdict had to be rebuilt rather than validated as it stood.
std::pair<ReviewSpecimenCandidate, bool> review_verdict_from_args(const Json& args);

// The JSON text of a record file: two-space indentation, non-ASCII kept.
QByteArray dumps_record(const Json& record);

} // namespace qo::records
