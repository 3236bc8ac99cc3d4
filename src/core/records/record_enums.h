/*
 * Ties each enum to a run-time list of its value names, so that one declaration serves conversion
 * in both directions. QO_RECORD_ENUM emits the enum class and an EnumInfo specialization whose
 * list comes from the stringified macro arguments; enumName indexes that list and enumFromName
 * searches it. An enumerator's integer value is also its list position, so the enumerators must
 * keep their implicit values: an explicit "= 5" would break both lookups.
 */
#pragma once
// The closed choices of the record models. Each enumerator is spelled exactly
// as its string value, which is what the model sends and what record files keep.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

namespace qo::records {

// Declared but not defined, so using the conversions with an enum that did not come from
// QO_RECORD_ENUM fails at compile time.
template <typename E>
struct EnumInfo;

namespace detail {
// Splits the stringified enumerator list of QO_RECORD_ENUM into its names.
QStringList splitEnumNames(const char* stringified);
} // namespace detail

// Declares `enum class Name { a, b, ... }` together with its value names.
#define QO_RECORD_ENUM(Name, ...)                                                   \
    enum class Name { __VA_ARGS__ };                                                \
    template <>                                                                     \
    struct EnumInfo<Name> {                                                         \
        static constexpr const char* typeName = #Name;                              \
        static const QStringList& names()                                           \
        {                                                                           \
            static const QStringList list = detail::splitEnumNames(#__VA_ARGS__);   \
            return list;                                                            \
        }                                                                           \
    }

QO_RECORD_ENUM(SpecimenKind, sputum, bal, washing, pleural_fluid, eta, nasal_swab, blood, urine, other);
// Stringification turns the line breaks between arguments into single spaces, so wrapping a long
// list does not alter its names.
QO_RECORD_ENUM(TestType, respiratory_pcr_panel, respiratory_virus_pcr, bal_cell_differential,
               pleural_fluid_analysis, culture, gram_stain, afb, document_certificate_inpatient,
               document_admission_history, document_referral, document_referral_upper,
               document_referral_lower, document_discharge, document_opinion,
               document_certificate_outpatient, document_noncovered_medication_opinion,
               document_antibiotic, document_custom, other);
// Runs parallel to TestType but with its own spellings: position 17 is custom_document here and
// document_custom there, so a name of one need not parse as the other.
QO_RECORD_ENUM(SaveTarget, respiratory_pcr_panel, respiratory_virus_pcr, bal_washing, pleural_fluid_analysis,
               culture, gram_stain, afb, inpatient_certificate, admission_history, referral_letter,
               referral_upper, referral_lower, discharge_summary, medical_opinion, outpatient_certificate,
               noncovered_medication_opinion, antibiotic_review, custom_document, other_specimen);
QO_RECORD_ENUM(DateSource, accession_date, test_date, report_date);
QO_RECORD_ENUM(Burden, low, intermediate, high, very_high);
QO_RECORD_ENUM(AnalyteStatus, detected, not_detected, indeterminate);
// Has no unknown, unlike CapturePanelType, so the text "unknown" yields no PanelType.
QO_RECORD_ENUM(PanelType, respiratory_bacterial_resistance, respiratory_virus_qualitative, respiratory_virus_pcr);
// The panel kind of an incomplete-capture report, which may also be unknown.
QO_RECORD_ENUM(CapturePanelType, respiratory_bacterial_resistance, respiratory_virus_qualitative,
               respiratory_virus_pcr, unknown);
QO_RECORD_ENUM(PanelMetadata, accession_date, test_date, report_date, collection_date, specimen);
QO_RECORD_ENUM(RegistrationProblem, not_found, unreadable, multiple_found);
QO_RECORD_ENUM(IssueType, registration_mismatch, unsupported_claim, omitted_result, value_mismatch,
               negation_mismatch, date_mismatch, incomplete_capture, other);
// Contains every IssueType name, but at other positions: registration_mismatch is 5 here and 0
// there. Convert between the two by name, not by casting the number.
QO_RECORD_ENUM(ReviewReasonCode, patient_info_only, no_result_table, insufficient_evidence, unreadable,
               registration_missing, registration_mismatch, unsupported_claim, omitted_result, value_mismatch,
               negation_mismatch, date_mismatch, incomplete_capture, candidate_invalid, other);
// Patient link of custom Autos.
QO_RECORD_ENUM(MissingPatientReason, not_found, multiple_found);
QO_RECORD_ENUM(PatientReviewReason, registration_missing, registration_mismatch, unreadable, other);

template <typename E>
QString enumName(E value)
{
    // QList::at needs a valid index, so the value must be a declared enumerator. Burden::high is 2
    // and gives "high".
    return EnumInfo<E>::names().at(static_cast<int>(value));
}

// The match is exact and case-sensitive: "high" gives Burden::high, while "High" and an empty name
// give nothing.
template <typename E>
std::optional<E> enumFromName(QStringView name)
{
    const QStringList& names = EnumInfo<E>::names();
    for (int i = 0; i < names.size(); ++i)
        if (names.at(i) == name)
            return static_cast<E>(i);
    // An unknown name is not mapped to `other`, even where the enum has it; the caller decides, as
    // FieldReader does by adding an issue.
    return std::nullopt;
}

} // namespace qo::records
