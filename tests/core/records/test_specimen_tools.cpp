/*
 * Checks the function-calling tool sets built for two passes over specimen records: a "prepare"
 * set that checked item numbers can narrow, and a "save" set that ignores them. The tests call
 * build_specimen_tools, then pick out declarations by name and compare field names, enum choices
 * and required lists in exact order. Others run sanitize_schema on raw or handmade schemas to pin
 * how they are reduced to the form that declarations may use. Data-driven tests get their rows
 * from a slot of the same name ending in _data; the tests share no mutable state and can run in
 * any order.
 */
#include "core/records/specimen_tools.h"
#include "golden.h"
#include "json_testing.h"

#include <QtTest>

using qo::Json;
using namespace qo::records;

namespace {

// Linear search through the first tool group. The result refers into the caller's tools, so when
// tools is a temporary the caller must copy what it needs within the same expression, as the tests
// below do by storing a Json value.
const Json& declarationNamed(const Json& tools, const char* name)
{
    // Static because it is returned by reference and has to outlive the call. An unknown name thus
    // yields a null Json instead of a dangling reference.
    static const Json none;
    for (const Json& d : tools["tools"][0]["functionDeclarations"])
        if (d["name"] == name)
            return d;
    return none;
}

// Keeps declaration order, so comparisons fail on a reordering as well as on a missing or extra
// declaration.
QStringList declarationNames(const Json& tools)
{
    QStringList out;
    for (const Json& d : tools["tools"][0]["functionDeclarations"])
        out.append(QString::fromStdString(d["name"].get<std::string>()));
    return out;
}

// Returns keys in the order Json iterates them. The expected lists below are not alphabetical, so
// these comparisons rely on Json keeping insertion order.
QStringList keysOf(const Json& object)
{
    QStringList out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.append(QString::fromStdString(it.key()));
    return out;
}

// Turns a JSON array of strings, such as an enum or required list, into a QStringList, which can
// be compared directly with the expected list.
QStringList strings(const Json& array)
{
    QStringList out;
    for (const Json& v : array)
        out.append(QString::fromStdString(v.get<std::string>()));
    return out;
}

// Every key used anywhere in a schema tree.
void collectKeys(const Json& node, QSet<QString>& out)
{
    // Object keys are collected and their values searched too; arrays are only searched, and
    // scalars end the recursion. The set is added to, never cleared, so one set can gather several
    // trees.
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            out.insert(QString::fromStdString(it.key()));
            collectKeys(it.value(), out);
        }
    } else if (node.is_array()) {
        for (const Json& v : node)
            collectKeys(v, out);
    }
}

} // namespace

// Qt Test finds the private slots through the meta-object, so a new test only has to be added as a
// slot here.
class TestSpecimenTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void toolSetsMatchGoldenFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Json>("tools");
        QTest::newRow("prepare") << "specimen_tools_prepare.json" << build_specimen_tools(QStringLiteral("prepare"));
        QTest::newRow("save") << "specimen_tools_save.json" << build_specimen_tools(QStringLiteral("save"));
        // Passing a list switches filtering on; the two rows above leave the argument out and get
        // the full sets.
        QTest::newRow("prepare, item 8") << "specimen_tools_prepare_item8.json"
                                         << build_specimen_tools(QStringLiteral("prepare"), QStringList{"8"});
    }
    // Runs once per data row. The names and types in QFETCH must match the columns added in the
    // _data slot.
    void toolSetsMatchGoldenFiles()
    {
        QFETCH(QString, file);
        QFETCH(Json, tools);
        QVERIFY2(qo::test::matchesGolden(file, tools), qPrintable(file));
    }

    void modesAndDeclarationsPerStage()
    {
        const Json prepare = build_specimen_tools(QStringLiteral("prepare"));
        // The extra parentheses are needed because the preprocessor splits macro arguments at
        // commas inside braces.
        QCOMPARE(prepare["toolConfig"], (Json{{"functionCallingConfig", {{"mode", "AUTO"}}}}));
        QCOMPARE(declarationNames(prepare),
                 (QStringList{"prepare_specimen_result", "report_missing_registration", "report_incomplete_capture"}));
        // An unrelated stage name and a null QString both give the same result as "save", so only
        // "prepare" selects the first pass here. The checked items passed along must not remove
        // either declaration.
        for (const QString& stage : {QStringLiteral("save"), QStringLiteral("registration"), QString()}) {
            const Json save = build_specimen_tools(stage, QStringList{"8", "9"});
            // The first pass uses AUTO, while the second uses ANY.
            QCOMPARE(save["toolConfig"]["functionCallingConfig"]["mode"], Json("ANY"));
            QCOMPARE(declarationNames(save), (QStringList{"approve_specimen_candidate", "review_specimen_candidate"}));
        }
        // Calling without arguments must equal the unfiltered save set.
        QCOMPARE(build_specimen_tools(), build_specimen_tools(QStringLiteral("save")));
    }

    void propertiesKeepFieldOrder()
    {
        // The temporary tool set lives until the end of this statement, and params is a copy, so
        // it stays valid afterwards.
        const Json params = declarationNamed(build_specimen_tools(QStringLiteral("prepare")), "prepare_specimen_result")["parameters"];
        QCOMPARE(keysOf(params["properties"]),
                 (QStringList{"regnum", "kind", "test", "save_target", "culture_positive", "date", "date_source",
                              "formatted_text", "organisms", "resistance_genes", "culture_phenotypes", "panel_coverages",
                              "excluded_no_accession"}));
        QCOMPARE(keysOf(params["properties"]["panel_coverages"]["items"]["properties"]),
                 (QStringList{"panel_type", "metadata_visible", "observed_sections", "analyte_results",
                              "result_image_indices"}));
        QCOMPARE(keysOf(params["properties"]["panel_coverages"]["items"]["properties"]["analyte_results"]["items"]["properties"]),
                 (QStringList{"section", "analyte", "status", "result_text", "quantity", "source_image_index"}));
    }

    void requiredListsAfterSanitizing_data()
    {
        QTest::addColumn<Json>("schema");
        QTest::addColumn<QStringList>("required");
        const Json specimen = sanitize_schema(specimen_result_schema());
        // Nested schemas can be reached by plain indexing because sanitizing has already put the
        // referenced definitions in place.
        const Json coverage = specimen["properties"]["panel_coverages"]["items"];
        const Json review = sanitize_schema(review_specimen_candidate_schema());
        QTest::newRow("SpecimenResult") << specimen << QStringList{"regnum", "kind", "test"};
        QTest::newRow("PanelCoverage") << coverage << QStringList{"panel_type"};
        QTest::newRow("PanelAnalyteResult") << Json(coverage["properties"]["analyte_results"]["items"])
                                            << QStringList{"section", "analyte", "status", "result_text", "source_image_index"};
        QTest::newRow("Organism") << Json(specimen["properties"]["organisms"]["items"]) << QStringList{"name"};
        QTest::newRow("VerificationIssue") << Json(review["properties"]["issues"]["items"]) << QStringList{"field", "detail"};
        QTest::newRow("ApproveSpecimenCandidate") << sanitize_schema(approve_specimen_candidate_schema())
                                                  << QStringList{"verified_regnum", "visible_anchors"};
        QTest::newRow("ReviewSpecimenCandidate") << review << QStringList{"detail"};
        QTest::newRow("IncompleteCapture") << sanitize_schema(incomplete_capture_schema()) << QStringList{};
        QTest::newRow("MissingRegistration") << sanitize_schema(missing_registration_schema()) << QStringList{};
    }
    void requiredListsAfterSanitizing()
    {
        QFETCH(Json, schema);
        QFETCH(QStringList, required);
        QCOMPARE(schema["type"], Json("object"));
        // A schema with nothing required must leave the key out altogether; an empty array would
        // fail here.
        if (required.isEmpty())
            QVERIFY(!schema.contains("required"));
        else
            QCOMPARE(strings(schema["required"]), required);
    }

    void sanitizedSchemasUseOnlyTheDeclarationSubset()
    {
        QSet<QString> keys;
        collectKeys(build_specimen_tools(QStringLiteral("prepare"))["tools"], keys);
        collectKeys(build_specimen_tools(QStringLiteral("save"))["tools"], keys);
        // collectKeys makes no difference between schema keywords and property names, so a record
        // field named "title" or "format" would also fail this check.
        for (const char* banned : {"$defs", "$ref", "allOf", "anyOf", "title", "default", "additionalProperties", "examples", "format"})
            QVERIFY2(!keys.contains(QString::fromLatin1(banned)), banned);
        const Json approve = sanitize_schema(approve_specimen_candidate_schema());
        // Not every constraint is stripped: minItems has to survive, so that an approval names at
        // least one visible anchor.
        QCOMPARE(approve["properties"]["visible_anchors"]["minItems"], Json(1));
        // A nullable field becomes a plain typed field; enumerations become string fields.
        const Json specimen = sanitize_schema(specimen_result_schema());
        QCOMPARE(specimen["properties"]["date"]["type"], Json("string"));
        QCOMPARE(specimen["properties"]["date_source"]["enum"], (Json{"accession_date", "test_date", "report_date"}));
        QCOMPARE(specimen["properties"]["kind"]["type"], Json("string"));
        QVERIFY(specimen["properties"]["kind"]["description"].is_string());
    }

    void sanitizeResolvesReferencesCombinationsAndNullables()
    {
        // Each property exercises one rule: a reference with its own overrides, a nullable
        // reference, a null-only union, a merged allOf, a dropped format and a reference inside
        // array items.
        const Json schema{
            {"$defs",
             {{"Color", {{"title", "Color"}, {"type", "string"}, {"enum", {"red", "blue"}}, {"description", "def"}}},
              {"Base", {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}, {"default", 1}}}}}}}}},
            {"title", "Thing"},
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"color", {{"$ref", "#/$defs/Color"}, {"description", "own"}, {"default", "red"}}},
              {"maybe", {{"anyOf", {{{"type", "null"}}, {{"$ref", "#/$defs/Color"}}}}, {"title", "Maybe"}}},
              {"gone", {{"anyOf", {{{"type", "null"}}}}, {"description", "only null"}}},
              {"both", {{"allOf", {{{"$ref", "#/$defs/Base"}}, {{"description", "second"}}}}, {"examples", {1}}}},
              {"when", {{"type", "string"}, {"format", "date"}}},
              {"list", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Color"}}}, {"minItems", 2}}}}},
            {"required", {"color", "maybe", "gone"}}};
        // For "color", the property's own description "own" wins over the definition's "def".
        // "maybe" loses its null branch and takes the type, description and enum of Color. "gone"
        // has no branch left and keeps just its description. "both" merges its two parts, and the
        // default inside "a" disappears. Since "maybe" and "gone" could be null, they also drop
        // out of required, leaving "color".
        const Json expected{
            {"type", "object"},
            {"properties",
             {{"color", {{"type", "string"}, {"description", "own"}, {"enum", {"red", "blue"}}}},
              {"maybe", {{"type", "string"}, {"description", "def"}, {"enum", {"red", "blue"}}}},
              {"gone", {{"description", "only null"}}},
              {"both", {{"type", "object"}, {"description", "second"}, {"properties", {{"a", {{"type", "integer"}}}}}}},
              {"when", {{"type", "string"}}},
              {"list", {{"type", "array"}, {"items", {{"type", "string"}, {"description", "def"}, {"enum", {"red", "blue"}}}},
                        {"minItems", 2}}}}},
            {"required", {"color"}}};
        QCOMPARE(sanitize_schema(schema), expected);
        // A reference cycle ends instead of recursing without limit.
        const Json loop{{"$defs", {{"A", {{"$ref", "#/$defs/A"}}}}}, {"$ref", "#/$defs/A"}};
        // Only termination and an object result are checked; what a cycle turns into is left open.
        QVERIFY(sanitize_schema(loop).is_object());
    }

    void checkedItemsFilterTheFirstPass_data()
    {
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("declarations");
        QTest::addColumn<QStringList>("properties");
        QTest::addColumn<QStringList>("testChoices");
        // Choices that belong to no checked item. They are expected in each row, after the
        // item-specific ones, with "other" last.
        const QStringList documents{"document_certificate_inpatient", "document_admission_history", "document_referral",
                                    "document_referral_upper", "document_referral_lower", "document_discharge",
                                    "document_opinion", "document_certificate_outpatient",
                                    "document_noncovered_medication_opinion", "document_antibiotic", "document_custom",
                                    "other"};
        // Item 6 adds a single test choice and no panel or organism fields, so
        // report_incomplete_capture is left out as well.
        QTest::newRow("item 6 alone")
            << QStringList{"6"} << QStringList{"prepare_specimen_result", "report_missing_registration"}
            << QStringList{"regnum", "kind", "test", "save_target", "date", "date_source", "formatted_text"}
            << QStringList{"bal_cell_differential"} + documents;
        QTest::newRow("item 8 alone")
            << QStringList{"8"}
            << QStringList{"prepare_specimen_result", "report_missing_registration", "report_incomplete_capture"}
            << QStringList{"regnum", "kind", "test", "save_target", "date", "date_source", "formatted_text", "organisms",
                           "resistance_genes", "panel_coverages"}
            << QStringList{"respiratory_pcr_panel"} + documents;
        // "6B" is distinct from "6": bal_cell_differential is absent here. respiratory_pcr_panel
        // appears although 8 is not checked, so one choice can belong to several items. The
        // expected order is that of the schema, not of the checked list.
        QTest::newRow("items 6B and 9")
            << QStringList{"6B", "9"}
            << QStringList{"prepare_specimen_result", "report_missing_registration", "report_incomplete_capture"}
            << QStringList{"regnum", "kind", "test", "save_target", "culture_positive", "date", "date_source",
                           "formatted_text", "organisms", "resistance_genes", "culture_phenotypes", "panel_coverages",
                           "excluded_no_accession"}
            << QStringList{"respiratory_pcr_panel", "respiratory_virus_pcr", "pleural_fluid_analysis", "culture",
                           "gram_stain", "afb"} + documents;
        // No checked item at all: every owned value and property goes, the rest stays.
        QTest::newRow("empty set")
            << QStringList{} << QStringList{"prepare_specimen_result", "report_missing_registration"}
            << QStringList{"regnum", "kind", "test", "save_target", "date", "date_source", "formatted_text"} << documents;
    }
    void checkedItemsFilterTheFirstPass()
    {
        QFETCH(QStringList, checked);
        QFETCH(QStringList, declarations);
        QFETCH(QStringList, properties);
        QFETCH(QStringList, testChoices);
        const Json tools = build_specimen_tools(QStringLiteral("prepare"), checked);
        QCOMPARE(declarationNames(tools), declarations);
        const Json params = declarationNamed(tools, "prepare_specimen_result")["parameters"];
        QCOMPARE(keysOf(params["properties"]), properties);
        QCOMPARE(strings(params["properties"]["test"]["enum"]), testChoices);
        // Filtering removes optional properties only; these three stay required even for the empty
        // set.
        QCOMPARE(strings(params["required"]), (QStringList{"regnum", "kind", "test"}));
        const Json missing = declarationNamed(tools, "report_missing_registration")["parameters"];
        // The follow-up fields depend on the items separately: 8 alone gives organism_present
        // without culture_positive, 9 gives both, and 6 or an empty set gives neither.
        QCOMPARE(missing["properties"].contains("organism_present"), checked.contains("8") || checked.contains("9"));
        QCOMPARE(missing["properties"].contains("culture_positive"), checked.contains("9"));
    }

    void incompleteCaptureFollowsCheckedItems()
    {
        const Json only8 = declarationNamed(build_specimen_tools(QStringLiteral("prepare"), QStringList{"8"}),
                                            "report_incomplete_capture");
        // Compares the whole text, so any change of wording must be repeated here. With only item
        // 8 checked, the description names the first and last rows of the bacterial and resistance
        // PCR table and no other panel.
        QCOMPARE(QString::fromStdString(only8["description"].get<std::string>()),
                 QString::fromUtf8("결과표가 끝까지 캡처되지 않아 결과가 누락될 때 호출한다. 호흡기 세균/내성 PCR은 첫 "
                                   "'A. baumannii'와 마지막 'mecA/C and MREJ' 행 및 각 결과값이 필요하다. 중간 행 "
                                   "개수·이름·순서·섹션 차이만으로 호출하지 않는다. 이때 prepare_specimen_result는 절대 "
                                   "호출하지 않는다."));
        // "unknown" remains next to the one panel type that item 8 allows.
        QCOMPARE(only8["parameters"]["properties"]["panel_type"]["enum"],
                 (Json{"respiratory_bacterial_resistance", "unknown"}));
        QCOMPARE(incomplete_capture_anchors(QStringList{"9"}).size(), 2);
        // std::nullopt means no filtering and returns all three anchors, whereas item 9 narrows
        // them to two. It is not the same as an empty list, which filters everything owned by an
        // item.
        QCOMPARE(incomplete_capture_anchors(std::nullopt).size(), 3);
    }

    void verificationSetIsNeverFiltered()
    {
        // The second pass must always be able to approve or reject.
        QCOMPARE(build_specimen_tools(QStringLiteral("save"), QStringList{"6"}), build_specimen_tools(QStringLiteral("save")));
    }
};

// Generates a main function that runs the slots with a QCoreApplication, so no display is needed.
// The .moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSpecimenTools)
#include "test_specimen_tools.moc"
