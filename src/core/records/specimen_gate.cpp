/*
 * Both checks work on an already validated candidate and leave their argument unchanged. The
 * reclassification edits the candidate's JSON and validates it again, while the gate compares each
 * coverage of a PCR candidate with the panel contracts and gathers the shortfalls into one JSON
 * report. They apply different measures: the former asks for strict coverage of the whole table,
 * the latter for its boundaries plus sound image numbers. A null Json is the gate's passing
 * answer.
 */
#include "core/records/specimen_gate.h"

#include "core/records/panel_contracts.h"

#include <QSet>

namespace qo::records {

namespace {

// Counts code points rather than UTF-16 units, so the cut cannot split a surrogate pair.
QString leftCodePoints(const QString& text, qsizetype limit)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= limit)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), limit);
}

// The image-number evidence of one coverage is sound.
bool imageEvidenceValid(const PanelCoverage& coverage, int imageCount)
{
    const QList<qint64>& indices = coverage.result_image_indices;
    // Without image numbers or without rows there is no evidence to check, which counts as a
    // failure.
    if (indices.isEmpty() || coverage.analyte_results.isEmpty())
        return false;
    QSet<qint64> seen;
    for (const qint64 index : indices) {
        // Image numbers start at 1 and may be listed once each: [1, 2] passes, [1, 1] and [0, 1]
        // fail.
        if (index < 1 || seen.contains(index))
            return false;
        // The upper bound applies only when the image count is known. With imageCount 2 the list
        // [1, 3] fails; with 0 it gets past this test.
        if (imageCount > 0 && index > imageCount)
            return false;
        seen.insert(index);
    }
    for (const PanelAnalyteResult& row : coverage.analyte_results) {
        // Each row must cite an image the coverage itself lists: with indices [1, 2], a row citing
        // image 3 fails even if three images were supplied.
        if (!seen.contains(row.source_image_index))
            return false;
        if (imageCount > 0 && row.source_image_index > imageCount)
            return false;
    }
    return true;
}

} // namespace

SpecimenResult normalize_separate_virus_pcr_candidate(const SpecimenResult& candidate)
{
    const QList<PanelCoverage>& coverages = candidate.panel_coverages();
    if (coverages.size() != 1)
        return candidate;
    const PanelCoverage& coverage = coverages.constFirst();
    if (coverage.panel_type != PanelType::respiratory_virus_qualitative
        && coverage.panel_type != PanelType::respiratory_virus_pcr)
        return candidate;
    // The contract name is fixed here instead of taken from panel_type, so a coverage labelled
    // respiratory_virus_qualitative is judged by its rows, sections and metadata, not by its
    // label.
    const CoverageResult strict = evaluate_panel_coverage(QStringLiteral("respiratory_virus_pcr"), coverage.analyteNames(),
                                                          coverage.observed_sections, coverage.metadataNames());
    if (!strict.complete)
        return candidate;
    // The copy is edited as JSON and goes through validate again, so the result obeys the same
    // field and MRSA rules as a fresh candidate.
    Json upgraded = candidate.toJson();
    upgraded["test"] = "respiratory_virus_pcr";
    upgraded["save_target"] = "respiratory_virus_pcr";
    upgraded["kind"] = "nasal_swab";
    // Index 0 exists because exactly one coverage was required above.
    upgraded["panel_coverages"][0]["panel_type"] = "respiratory_virus_pcr";
    return SpecimenResult::validate(upgraded);
}

Json panel_coverage_failure(const SpecimenResult& candidate, int imageCount)
{
    // Either field is enough: a candidate whose test is something else but whose save_target is a
    // PCR panel is still gated.
    const bool pcr = candidate.test() == TestType::respiratory_pcr_panel
                     || candidate.test() == TestType::respiratory_virus_pcr
                     || candidate.save_target() == SaveTarget::respiratory_pcr_panel
                     || candidate.save_target() == SaveTarget::respiratory_virus_pcr;
    if (!pcr)
        return Json();
    if (candidate.panel_coverages().isEmpty()) {
        // This answer has its empty lists at the top level and no failures array, unlike
        // panel_incomplete.
        return Json{{"reason", "panel_coverage_missing"},
                    {"detail", "PCR 결과표 처음·마지막 행 확인 근거가 없어 저장하지 않았습니다."},
                    {"missing_metadata", Json::array()},
                    {"missing_sections", Json::array()},
                    {"missing_rows", Json::array()},
                    {"unexpected_rows", Json::array()}};
    }

    Json failures = Json::array();
    QStringList details;
    int number = 0;
    for (const PanelCoverage& coverage : candidate.panel_coverages()) {
        // Counted before the check, so passing coverages take a number too: if only the second of
        // three fails, its coverage_index is 2.
        ++number;
        const QString panelKey = enumName(coverage.panel_type);
        const CoverageResult check =
            evaluate_panel_boundaries(panelKey, coverage.analyteNames(), coverage.metadataNames());
        const bool imagesOk = imageEvidenceValid(coverage, imageCount);
        if (check.complete && imagesOk)
            continue;
        QStringList parts;
        if (!imagesOk)
            parts << QStringLiteral("결과표 이미지 번호 누락/범위 오류");
        const QString sep = QStringLiteral(", ");
        if (!check.missing_metadata.isEmpty())
            parts << QStringLiteral("metadata 누락: ") + check.missing_metadata.join(sep);
        if (!check.missing_sections.isEmpty())
            parts << QStringLiteral("section 누락: ") + check.missing_sections.join(sep);
        if (!check.missing_rows.isEmpty())
            parts << QStringLiteral("행 누락: ") + check.missing_rows.join(sep);
        if (!check.unexpected_rows.isEmpty())
            parts << QStringLiteral("알 수 없는 행: ") + check.unexpected_rows.join(sep);
        if (!check.duplicate_rows.isEmpty())
            parts << QStringLiteral("중복 행: ") + check.duplicate_rows.join(sep);
        if (!check.order_valid)
            parts << QStringLiteral("행 순서 불연속");
        // The general text covers a check that is incomplete although none of the tests above
        // added a part.
        const QString detail = parts.isEmpty() ? QStringLiteral("PCR 패널 완결성 검증 실패") : parts.join(QStringLiteral("; "));
        details << detail;
        failures.push_back(Json{{"coverage_index", number},
                                {"panel_type", toStd(panelKey)},
                                {"detail", toStd(detail)},
                                {"missing_metadata", json::stringArray(check.missing_metadata)},
                                {"missing_sections", json::stringArray(check.missing_sections)},
                                {"missing_rows", json::stringArray(check.missing_rows)},
                                {"unexpected_rows", json::stringArray(check.unexpected_rows)},
                                {"duplicate_rows", json::stringArray(check.duplicate_rows)}});
    }
    if (failures.empty())
        return Json();
    // Only the joined summary is cut to the limit; the entries in failures keep their full detail.
    return Json{{"reason", "panel_incomplete"},
                {"detail", toStd(leftCodePoints(details.join(QStringLiteral(" | ")), PANEL_GATE_DETAIL_LIMIT))},
                {"failures", failures}};
}

} // namespace qo::records
