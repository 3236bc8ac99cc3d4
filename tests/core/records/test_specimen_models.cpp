/*
 * Checks how raw model arguments turn into specimen records, approvals, reports and review
 * verdicts, comparing either the normalised result or the exact refusal text. Small builders start
 * from a valid object and change a piece of it, so a refusal can be traced to that piece. The
 * strict types throw RecordValidationError with a list of issues, which issuesOf() flattens into
 * strings. The review verdict goes the other way: it is rebuilt from whatever can be read, with a
 * flag that says so. The tests share no state and do not depend on their order.
 */
#include "core/records/specimen_models.h"
#include "json_testing.h"

#include <QRegularExpression>
#include <type_traits>
#include <QtTest>

using qo::Json;
using namespace qo::records;

// Only validation makes a candidate, so a writer that takes one can trust it.
static_assert(!std::is_default_constructible_v<SpecimenResult>);

namespace {

// These three fields are enough to validate; the rest have defaults. Tests add or spoil one field
// at a time from here.
Json base()
{
    return Json{{"regnum", "01234567"}, {"kind", "sputum"}, {"test", "culture"}};
}

// Takes the object by value, so the caller's copy stays as it was and calls can be nested. An
// existing key is overwritten, a new one is added.
Json with(Json j, const char* key, const Json& value)
{
    j[key] = value;
    return j;
}

// The index is a Json and not an int so that the refusal rows can pass text, a fraction or a float
// in its place.
Json row(const char* section, const char* analyte, const char* status, const char* result, const Json& index)
{
    return Json{{"section", section}, {"analyte", analyte}, {"status", status}, {"result_text", result},
                {"source_image_index", index}};
}

// Also switches the test to the PCR panel. Json::array is spelled out because braces around a
// single object may be read as a copy of it, not as a list of one.
Json withRow(const Json& analyteRow)
{
    Json coverage{{"panel_type", "respiratory_bacterial_resistance"},
                  {"analyte_results", Json::array({analyteRow})}};
    return with(with(base(), "test", "respiratory_pcr_panel"), "panel_coverages", Json::array({coverage}));
}

// "location: message" of every issue, or empty when the arguments validate.
QStringList issuesOf(const Json& args)
{
    try {
        SpecimenResult::validate(args);
    } catch (const RecordValidationError& e) {
        QStringList out;
        // An issue without a location concerns the object as a whole, such as a date without its
        // source, and appears as the bare message.
        for (const ValidationIssue& i : e.issues())
            out.append(i.location.isEmpty() ? i.message : i.location + QStringLiteral(": ") + i.message);
        return out;
    }
    // Reached only when validation succeeded. An exception of another type is not caught here and
    // fails the test, so it cannot pass for "no issues".
    return {};
}

// get() throws on an element that is not a string, so a wrong type in the list ends the test and
// is not skipped.
QStringList strings(const Json& array)
{
    QStringList out;
    for (const Json& v : array)
        out.append(QString::fromStdString(v.get<std::string>()));
    return out;
}

} // namespace

class TestSpecimenModels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rule behind the rows: keep the ASCII digits, join them, require 5 to 8, then fill with
    // zeros to eight. "12-345" becomes 12345 and then 00012345, while "12-34" has four digits and
    // is refused. Slashes, dots and drive letters drop out on the way, which matters because the
    // number becomes part of a path.
    void regnumIsNormalised_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("seven digits zero-filled") << "1234567" << "01234567";
        QTest::newRow("leading zeros kept") << "00012345" << "00012345";
        QTest::newRow("hyphenated five digits") << "12-345" << "00012345";
        QTest::newRow("four digits") << "12-34" << "";
        QTest::newRow("nine digits") << "123456789" << "";
        QTest::newRow("no digits") << "unknown" << "";
        QTest::newRow("parent folder trick") << "../../01234567/.." << "01234567";
        QTest::newRow("backslash and drive") << "C:\\1234\\567" << "01234567";
        QTest::newRow("embedded line break") << "12345\n678" << "12345678";
        QTest::newRow("fullwidth digits are not ASCII digits") << QString::fromUtf8("１２３４５６７") << "";
        // Four ASCII digits and one Arabic-Indic one. Counting the latter would give five digits
        // and let the number through, so a general Unicode digit test must not be used here.
        QTest::newRow("arabic-indic digits mixed in") << QString::fromUtf8("12٣45") << "";
    }
    void regnumIsNormalised()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        const Json args = with(base(), "regnum", given.toStdString());
        // An empty expectation means refusal, with exactly one issue.
        if (expected.isEmpty()) {
            const QStringList issues = issuesOf(args);
            QCOMPARE(issues.size(), 1);
            QVERIFY2(issues.first().startsWith(QStringLiteral("regnum: regnum must be 5-8 digits, got ")), qPrintable(issues.first()));
        } else {
            const SpecimenResult r = SpecimenResult::validate(args);
            QCOMPARE(r.regnum(), expected);
            // \z accepts only the very end of the text, where $ would also let a final line break
            // pass.
            QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9]{8}\\z")).match(r.regnum()).hasMatch());
        }
    }

    void regnumMessageQuotesTheValue()
    {
        QCOMPARE(issuesOf(with(base(), "regnum", "12-34")),
                 QStringList{QStringLiteral("regnum: regnum must be 5-8 digits, got '12-34'")});
        // The quoting changes to double quotes when the value itself holds an apostrophe, so the
        // end of the value stays clear.
        QCOMPARE(issuesOf(with(base(), "regnum", "it's")),
                 QStringList{QStringLiteral("regnum: regnum must be 5-8 digits, got \"it's\"")});
        // A huge hostile value is cut in the message, not repeated whole.
        const std::string huge(2'000'000, 'x');
        // Two million characters must give a message of under 200. The closing quote comes before
        // the dots, which shows that the dots belong to the cut and not to the value.
        const QStringList issues = issuesOf(with(base(), "regnum", huge));
        QCOMPARE(issues.size(), 1);
        QVERIFY(issues.first().size() < 200);
        QVERIFY(issues.first().endsWith(QStringLiteral("'...")));
    }

    // Three checks in turn: the value must be text, then have the form YYYY-MM-DD, then name a
    // real day. "2025-2-3" fails on form although the day exists, and "2025-02-30" has the form
    // but no such day. Blanks around the date are trimmed first.
    void datesAreCheckedAndTrimmed_data()
    {
        QTest::addColumn<Json>("date");
        QTest::addColumn<QString>("stored");  // when accepted
        QTest::addColumn<QString>("problem"); // when refused
        QTest::newRow("plain") << Json("2025-02-03") << "2025-02-03" << "";
        QTest::newRow("surrounding blanks") << Json("  2025-02-03\t") << "2025-02-03" << "";
        QTest::newRow("leap day") << Json("2024-02-29") << "2024-02-29" << "";
        QTest::newRow("no such day") << Json("2025-02-30") << "" << "date: date must be a valid calendar date";
        QTest::newRow("not a leap year") << Json("2023-02-29") << "" << "date: date must be a valid calendar date";
        QTest::newRow("year zero") << Json("0000-01-01") << "" << "date: date must be a valid calendar date";
        QTest::newRow("slashes") << Json("2025/02/03") << "" << "date: date must use YYYY-MM-DD format";
        QTest::newRow("short parts") << Json("2025-2-3") << "" << "date: date must use YYYY-MM-DD format";
        QTest::newRow("empty") << Json("") << "" << "date: date must use YYYY-MM-DD format";
        QTest::newRow("time attached") << Json("2025-02-03T10:00") << "" << "date: date must use YYYY-MM-DD format";
        // The digits would make a date, but a number is not converted to text.
        QTest::newRow("number") << Json(20250203) << "" << "date: Input should be a valid string";
    }
    void datesAreCheckedAndTrimmed()
    {
        QFETCH(Json, date);
        QFETCH(QString, stored);
        QFETCH(QString, problem);
        // A source is always given, so the rule that date and source come together adds no issue
        // of its own. The refusal rows expect exactly one problem.
        const Json args = with(with(base(), "date", date), "date_source", "accession_date");
        if (problem.isEmpty()) {
            const SpecimenResult r = SpecimenResult::validate(args);
            QCOMPARE(r.date().value_or(QString()), stored);
        } else {
            QCOMPARE(issuesOf(args), QStringList{problem});
        }
    }

    void dateAndSourceComeTogether()
    {
        // The rule spans two fields, so its message carries no location. It holds in both
        // directions: neither a source without a date nor a date without a source is accepted.
        QCOMPARE(issuesOf(with(base(), "date_source", "test_date")),
                 QStringList{QStringLiteral("date_source must be null when date is null")});
        QCOMPARE(issuesOf(with(base(), "date", "2025-02-03")),
                 QStringList{QStringLiteral("date_source is required when date is present")});
        // Two explicit nulls count the same as leaving both fields out.
        QVERIFY(issuesOf(with(with(base(), "date", nullptr), "date_source", nullptr)).isEmpty());
    }

    void defaultsFillWhatTheModelLeftOut()
    {
        const SpecimenResult r = SpecimenResult::validate(base());
        const Json j = r.toJson();
        QStringList keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys.append(QString::fromStdString(it.key()));
        // The stored form lists all 13 fields in this fixed order, including those the model left
        // out. As a list is compared, a changed order fails as well as a missing key.
        QCOMPARE(keys, (QStringList{"regnum", "kind", "test", "save_target", "culture_positive", "date", "date_source",
                                    "formatted_text", "organisms", "resistance_genes", "culture_phenotypes",
                                    "panel_coverages", "excluded_no_accession"}));
        // The target falls back to "other_specimen" even though the test is a culture; it is not
        // derived from the test.
        QCOMPARE(j["save_target"], Json("other_specimen"));
        QCOMPARE(j["culture_positive"], Json(false));
        QVERIFY(j["date"].is_null() && j["date_source"].is_null());
        QCOMPARE(QString::fromStdString(j["formatted_text"].get<std::string>()), QString::fromUtf8(FALLBACK_FORMATTED_TEXT));
        QCOMPARE(j["organisms"], Json::array());
    }

    // Values of the wrong type are refused, not converted. Each expected text gives the path to
    // the spot, with list positions counted from 0, so "resistance_genes.1" is the second gene.
    void hostileModelOutputIsRefused_data()
    {
        QTest::addColumn<Json>("args");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("regnum as a number") << with(base(), "regnum", 1234567)
                                            << QStringList{"regnum: Input should be a valid string"};
        QTest::newRow("regnum missing") << Json{{"kind", "sputum"}, {"test", "culture"}}
                                        << QStringList{"regnum: Field required"};
        QTest::newRow("unknown kind") << with(base(), "kind", "blood_culture")
                                      << QStringList{"kind: Input should be 'sputum', 'bal', 'washing', 'pleural_fluid', "
                                                     "'eta', 'nasal_swab', 'blood', 'urine' or 'other'"};
        // Null is not the same as absent: without the key the default applies, with null the value
        // is refused.
        QTest::newRow("save_target null") << with(base(), "save_target", nullptr)
                                          << QStringList{"save_target: Input should be 'respiratory_pcr_panel', "
                                                         "'respiratory_virus_pcr', 'bal_washing', 'pleural_fluid_analysis', "
                                                         "'culture', 'gram_stain', 'afb', 'inpatient_certificate', "
                                                         "'admission_history', 'referral_letter', 'referral_upper', "
                                                         "'referral_lower', 'discharge_summary', 'medical_opinion', "
                                                         "'outpatient_certificate', 'noncovered_medication_opinion', "
                                                         "'antibiotic_review', 'custom_document' or 'other_specimen'"};
        QTest::newRow("boolean as text") << with(base(), "culture_positive", "true")
                                         << QStringList{"culture_positive: Input should be a valid boolean"};
        QTest::newRow("list as text") << with(base(), "organisms", "MRSA")
                                      << QStringList{"organisms: Input should be a valid list"};
        QTest::newRow("record as text") << with(base(), "organisms", Json::array({"MRSA"}))
                                        << QStringList{"organisms.0: Input should be a valid dictionary or instance of Organism"};
        QTest::newRow("formatted_text as object") << with(base(), "formatted_text", Json{{"a", 1}})
                                                  << QStringList{"formatted_text: Input should be a valid string"};
        QTest::newRow("gene list with a number") << with(base(), "resistance_genes", Json::array({"KPC", 7}))
                                                 << QStringList{"resistance_genes.1: Input should be a valid string"};
        QTest::newRow("arguments not an object") << Json::array({base()})
                                                 << QStringList{"Input should be a valid dictionary"};
        // Validation does not stop at the first problem. Both issues are reported, in the order of
        // the fields, and the valid test adds none.
        QTest::newRow("every problem at once") << Json{{"regnum", "1"}, {"kind", 3}, {"test", "culture"}}
                                               << QStringList{"regnum: regnum must be 5-8 digits, got '1'",
                                                              "kind: Input should be 'sputum', 'bal', 'washing', "
                                                              "'pleural_fluid', 'eta', 'nasal_swab', 'blood', 'urine' or "
                                                              "'other'"};
        QTest::newRow("index given as text") << withRow(row("VIRUSES", "RSV", "not_detected", "Negative", "1"))
                                             << QStringList{"panel_coverages.0.analyte_results.0.source_image_index: "
                                                            "Input should be a valid integer"};
        QTest::newRow("fractional index") << withRow(row("VIRUSES", "RSV", "not_detected", "Negative", 1.5))
                                          << QStringList{"panel_coverages.0.analyte_results.0.source_image_index: "
                                                         "Input should be a valid integer"};
        // Image numbers start at 1, unlike the list positions in the path of the message.
        QTest::newRow("index zero") << withRow(row("VIRUSES", "RSV", "not_detected", "Negative", 0))
                                    << QStringList{"panel_coverages.0.analyte_results.0.source_image_index: "
                                                   "source_image_index must be 1 or greater"};
        // A blank and a tab are trimmed away before the check, so this counts as no section at
        // all.
        QTest::newRow("blank section") << withRow(row(" \t", "RSV", "not_detected", "Negative", 1))
                                       << QStringList{"panel_coverages.0.analyte_results.0.section: "
                                                      "PCR row evidence fields must not be blank"};
        QTest::newRow("unknown status") << withRow(row("VIRUSES", "RSV", "positive", "Positive", 1))
                                        << QStringList{"panel_coverages.0.analyte_results.0.status: Input should be "
                                                       "'detected', 'not_detected' or 'indeterminate'"};
    }
    void hostileModelOutputIsRefused()
    {
        QFETCH(Json, args);
        QFETCH(QStringList, expected);
        // The whole list is compared, so one bad value must not bring follow-up issues with it.
        QCOMPARE(issuesOf(args), expected);
    }

    void wholeNumbersMayArriveAsFloats()
    {
        // The relay hands back call arguments whose integers became 1.0.
        const SpecimenResult r = SpecimenResult::validate(withRow(row("VIRUSES", " RSV ", "not_detected", "Negative", 2.0)));
        const PanelAnalyteResult& a = r.panel_coverages().at(0).analyte_results.at(0);
        QCOMPARE(a.source_image_index, 2);
        QCOMPARE(a.analyte, QStringLiteral("RSV"));
        QCOMPARE(r.toJson()["panel_coverages"][0]["analyte_results"][0]["source_image_index"], Json(2));
    }

    void hugeAndOddTextsStayData()
    {
        // Texts are carried as they are; only the registration number becomes a path part.
        std::string text(3'000'000, 'a');
        // Path pieces, a line break and a control character in a text of three million letters.
        // All of it must come back unchanged, with no cut and no cleaning.
        text += "\n../../etc/passwd\\C:\\x\x01";
        Json args = with(base(), "formatted_text", text);
        // The same kind of path pieces in the number are dropped, since only its digits are kept.
        args["regnum"] = "/../01234567";
        const SpecimenResult r = SpecimenResult::validate(args);
        QCOMPARE(r.regnum(), QStringLiteral("01234567"));
        QCOMPARE(r.formatted_text().toStdString(), text);
    }

    // In a culture, MRSA is a phenotype and not a gene, so it moves to the other list unless the
    // text denies it. mecA is dropped there without becoming MRSA, while KPC stays a gene. A PCR
    // panel keeps its genes and loses phenotypes; a gram stain loses both here.
    void mrsaSeparation_data()
    {
        QTest::addColumn<QString>("test");
        QTest::addColumn<QStringList>("genes");
        QTest::addColumn<QStringList>("phenotypes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expectedGenes");
        QTest::addColumn<QStringList>("expectedPhenotypes");
        QTest::newRow("culture: MRSA gene becomes phenotype")
            << "culture" << QStringList{"MRSA"} << QStringList{} << "S. aureus 3+" << QStringList{} << QStringList{"MRSA"};
        QTest::newRow("culture: denied in text")
            << "culture" << QStringList{"MRSA"} << QStringList{} << "No MRSA isolated" << QStringList{} << QStringList{};
        QTest::newRow("culture: phenotype form with remark")
            << "culture" << QStringList{"MRSA phenotype (cefoxitin screen)"} << QStringList{} << ""
            << QStringList{} << QStringList{"MRSA"};
        QTest::newRow("culture: mecA gene is dropped, not carried")
            << "culture" << QStringList{"mecA", "KPC"} << QStringList{} << "" << QStringList{"KPC"} << QStringList{};
        // The comparison ignores case, and the spelling already in the list is the one kept.
        QTest::newRow("culture: no duplicate phenotype")
            << "culture" << QStringList{"MRSA"} << QStringList{"mrsa"} << "" << QStringList{} << QStringList{"mrsa"};
        // The denial removes MRSA alone. VRE stays, trimmed, and the empty entry is dropped.
        QTest::newRow("culture: negative phrase removes phenotype")
            << "culture" << QStringList{} << QStringList{"MRSA", " VRE ", ""} << "MRSA screen: negative"
            << QStringList{} << QStringList{"VRE"};
        // The text both names MRSA and denies it for another swab. The positive mention wins, so a
        // finding is not lost.
        QTest::newRow("culture: positive beats negative")
            << "culture" << QStringList{} << QStringList{"MRSA"}
            << "Staphylococcus aureus (MRSA)\nNo MRSA isolated from swab 2" << QStringList{} << QStringList{"MRSA"};
        // Korean letters count as word characters here, so MRSA followed directly by one is not a
        // word of its own. The denial is not recognised and the phenotype stays.
        QTest::newRow("culture: no word boundary before Korean")
            << "culture" << QStringList{} << QStringList{"MRSA"} << QString::fromUtf8("MRSA음성 negative")
            << QStringList{} << QStringList{"MRSA"};
        QTest::newRow("pcr keeps mec genes")
            << "respiratory_pcr_panel" << QStringList{"mecA/C and MREJ", " KPC ", "  "} << QStringList{"MRSA"} << ""
            << QStringList{"mecA/C and MREJ", "KPC"} << QStringList{};
        QTest::newRow("gram stain loses phenotypes")
            << "gram_stain" << QStringList{"MREJ"} << QStringList{"MRSA", "VRE"} << "" << QStringList{} << QStringList{};
    }
    void mrsaSeparation()
    {
        QFETCH(QString, test);
        QFETCH(QStringList, genes);
        QFETCH(QStringList, phenotypes);
        QFETCH(QString, text);
        QFETCH(QStringList, expectedGenes);
        QFETCH(QStringList, expectedPhenotypes);
        Json args = with(base(), "test", test.toStdString());
        args["formatted_text"] = text.toStdString();
        // Set to a list even when the row has no genes, so the field is present and empty, not
        // absent.
        args["resistance_genes"] = Json::array();
        for (const QString& g : genes)
            args["resistance_genes"].push_back(g.toStdString());
        args["culture_phenotypes"] = Json::array();
        for (const QString& p : phenotypes)
            args["culture_phenotypes"].push_back(p.toStdString());
        const SpecimenResult r = SpecimenResult::validate(args);
        QCOMPARE(r.resistance_genes(), expectedGenes);
        QCOMPARE(r.culture_phenotypes(), expectedPhenotypes);
    }

    void storedFormValidatesToItself()
    {
        // A candidate is stored with its review job and validated again on a retry.
        Json args = withRow(row("VIRUSES", "RSV", "detected", "10^5 copies/mL", 1));
        // withRow() chose the PCR panel; the test is set back to culture so that the MRSA rule
        // applies and the first pass has something to move.
        args["test"] = "culture";
        args["save_target"] = "culture";
        args["date"] = " 2025-02-03 ";
        args["date_source"] = "report_date";
        args["resistance_genes"] = Json::array({"MRSA", "KPC"});
        args["organisms"] = Json::array({Json{{"name", "S. aureus"}, {"burden", "high"}}});
        args["panel_coverages"][0]["metadata_visible"] = Json::array({"accession_date", "specimen"});
        args["panel_coverages"][0]["result_image_indices"] = Json::array({1.0});
        const Json once = SpecimenResult::validate(args).toJson();
        // The first pass trims the date, moves MRSA and turns 1.0 into 1. The second must find
        // nothing left to change, or a retry would work on a different record from the one stored.
        QCOMPARE(SpecimenResult::validate(once).toJson(), once);
        QCOMPARE(strings(once["culture_phenotypes"]), QStringList{"MRSA"});
        // The quantity that was not given is written as null, so the stored form has the same keys
        // whether or not the model sent it.
        QCOMPARE(once["organisms"][0], (Json{{"name", "S. aureus"}, {"quantity", nullptr}, {"burden", "high"}}));
    }

    void recordFileTextKeepsKorean()
    {
        Json args = with(base(), "formatted_text", "객담 배양: 음성");
        const QByteArray text = dumps_record(Json{{"regnum", "01234567"}, {"text", "객담 배양: 음성"}, {"list", Json::array({1, 2})}});
        QCOMPARE(QString::fromUtf8(text),
                 QString::fromUtf8("{\n  \"regnum\": \"01234567\",\n  \"text\": \"객담 배양: 음성\",\n  \"list\": [\n    1,\n    2\n  ]\n}"));
        QVERIFY(dumps_record(SpecimenResult::validate(args).toJson()).contains("객담 배양: 음성"));
    }

    void approvalReadsTheNumberFromTheImage()
    {
        const ApproveSpecimenCandidate a =
            ApproveSpecimenCandidate::validate(Json{{"verified_regnum", "1234567"}, {"visible_anchors", {"등록번호 1234567"}}});
        // The number goes through the same zero-filling as a candidate's, so the two can be
        // compared as text.
        QCOMPARE(a.verified_regnum, QStringLiteral("01234567"));
        // Returns the messages without their locations, or an empty list when the arguments
        // validate.
        auto problems = [](const Json& args) {
            try {
                ApproveSpecimenCandidate::validate(args);
            } catch (const RecordValidationError& e) {
                return e.messages();
            }
            return QStringList();
        };
        QCOMPARE(problems(Json{{"verified_regnum", "12-34"}, {"visible_anchors", {"x"}}}),
                 QStringList{"verified_regnum must be 5-8 digits"});
        // At least one anchor is required. An empty list and a missing key are both refused, but
        // with different messages.
        QCOMPARE(problems(Json{{"verified_regnum", "01234567"}, {"visible_anchors", Json::array()}}),
                 QStringList{"List should have at least 1 item after validation, not 0"});
        QCOMPARE(problems(Json{{"verified_regnum", "01234567"}}), QStringList{"Field required"});
    }

    void otherReportsHaveDefaults()
    {
        // An empty object is valid here: each field has a default, and the text alone stays null.
        const MissingRegistration m = MissingRegistration::validate(Json::object());
        QCOMPARE(m.toJson(), (Json{{"kind", "other"}, {"test", "other"}, {"save_target", "other_specimen"},
                                   {"culture_positive", false}, {"organism_present", false}, {"reason", "not_found"},
                                   {"formatted_text", nullptr}}));
        const IncompleteCapture c = IncompleteCapture::validate(Json{{"missing_sections", {"VIRUSES: RSV"}}});
        QCOMPARE(c.panel_type, CapturePanelType::unknown);
        QCOMPARE(c.missing_sections, QStringList{"VIRUSES: RSV"});
        // The defaults cover absent fields only; a value outside the known set is still refused in
        // both types.
        QVERIFY_THROWS_EXCEPTION(RecordValidationError, IncompleteCapture::validate(Json{{"panel_type", "bacterial"}}));
        QVERIFY_THROWS_EXCEPTION(RecordValidationError, MissingRegistration::validate(Json{{"reason", "hidden"}}));
    }

    // Arguments that validate are taken as they stand, with the blanks around the detail kept and
    // the flag false. Otherwise the verdict is rebuilt field by field, so one bad value does not
    // cost the rest of it.
    void rejectionIsReadTolerantly_data()
    {
        QTest::addColumn<Json>("args");
        QTest::addColumn<bool>("rebuilt");
        QTest::addColumn<Json>("expected");
        const Json fixedDetail = "2차 검증이 저장 후보를 거절했지만 사유를 읽지 못했습니다.";
        QTest::newRow("valid as it stands")
            << Json{{"reason_code", "value_mismatch"}, {"detail", " 값이 다름 "}} << false
            << Json{{"reason_code", "value_mismatch"}, {"detail", " 값이 다름 "}, {"issues", Json::array()},
                    {"visible_anchors", Json::array()}};
        // Only the unknown code is replaced, by "other". The issue survives, with null for the two
        // fields it did not have.
        QTest::newRow("unknown reason code keeps issues")
            << Json{{"reason_code", "looks_wrong"}, {"detail", "d"},
                    {"issues", {Json{{"field", "regnum"}, {"issue_type", "registration_mismatch"}, {"detail", "x"}}}}}
            << true
            << Json{{"reason_code", "other"}, {"detail", "d"},
                    {"issues", {Json{{"field", "regnum"}, {"issue_type", "registration_mismatch"},
                                     {"candidate_value", nullptr}, {"visible_evidence", nullptr}, {"detail", "x"}}}},
                    {"visible_anchors", Json::array()}};
        QTest::newRow("no detail")
            << Json{{"reason_code", "unreadable"}} << true
            << Json{{"reason_code", "unreadable"}, {"detail", fixedDetail}, {"issues", Json::array()},
                    {"visible_anchors", Json::array()}};
        // The first issue keeps its trimmed field, which also stands in for the missing detail;
        // its unknown type becomes "other" and the empty value null. The second has a detail but
        // no field and gets a fixed word. The third has neither and is dropped, as are the text
        // and the number. Of the anchors only "a" and "b" are left.
        QTest::newRow("issue shapes drift")
            << Json{{"detail", 5},
                    {"issues", {Json{{"field", " date "}, {"issue_type", "bogus"}, {"candidate_value", ""}},
                                Json{{"detail", "no field"}, {"visible_evidence", " 2025-02-03 "}}, Json{{"field", ""}},
                                "not an object", 7}},
                    {"visible_anchors", {" a ", "", 3, "b"}}}
            << true
            << Json{{"reason_code", "other"}, {"detail", fixedDetail},
                    {"issues", {Json{{"field", "date"}, {"issue_type", "other"}, {"candidate_value", nullptr},
                                     {"visible_evidence", nullptr}, {"detail", "date"}},
                                Json{{"field", "항목"}, {"issue_type", "other"}, {"candidate_value", nullptr},
                                     {"visible_evidence", "2025-02-03"}, {"detail", "no field"}}}},
                    {"visible_anchors", {"a", "b"}}};
        // Even a bare string gives a usable rejection, so a malformed answer is neither an
        // exception nor an approval.
        QTest::newRow("arguments not an object")
            << Json("reject") << true
            << Json{{"reason_code", "other"}, {"detail", fixedDetail}, {"issues", Json::array()},
                    {"visible_anchors", Json::array()}};
    }
    void rejectionIsReadTolerantly()
    {
        QFETCH(Json, args);
        QFETCH(bool, rebuilt);
        QFETCH(Json, expected);
        const auto [verdict, flag] = review_verdict_from_args(args);
        // The flag tells a caller whether the verdict is the model's own or one pieced together
        // from it.
        QCOMPARE(flag, rebuilt);
        QCOMPARE(verdict.toJson(), expected);
    }
};

QTEST_GUILESS_MAIN(TestSpecimenModels)
#include "test_specimen_models.moc"
