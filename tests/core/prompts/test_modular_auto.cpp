/*
 * Checks how a source of modules and rules is validated and then compiled into prompt fields, down
 * to digests, emitted text and error messages. Most tests are tables: a slot ending in _data adds
 * rows, and Qt Test runs the slot of the same name once per row. Rows for bad input carry a small
 * function that edits a new copy of the fixture source before it is validated or compiled.
 * compile_validated is given what validate_source returned, while compile_source gets the raw
 * source. Errors become plain values through failureOf, so rows that must pass and rows that must
 * fail share the same assertions.
 */
#include "core/prompts/modular_auto.h"
#include "core/prompts/prompt_pack.h"
#include "prompt_fixtures.h"
#include "temp_home.h"

#include <QtTest>
#include <functional>

using qo::Json;
using namespace qo::prompts;
using qo::test::fixtureSource;
using qo::test::js;
using qo::test::str;

namespace {

using Mutation = std::function<void(Json&)>;

// Returns a reference into the given source, so an edit through it changes that source in place.
// It takes the first rule with the id.
Json& ruleById(Json& source, const char* id)
{
    for (Json& rule : source["rules"])
        if (rule["id"] == id)
            return rule;
    // qFatal ends the whole test program, so a mistyped id in a row can't go unnoticed, and the
    // function needs no return value after the loop.
    qFatal("no rule %s", id);
}

// Two empty strings mean that nothing was thrown.
struct Failure {
    QString type;
    QString message;
};

// Catches qo::Error and types derived from it; an exception of another kind passes through to the
// caller.
Failure failureOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const qo::Error& e) {
        return {QString::fromLatin1(e.typeName()), e.message()};
    }
    return {};
}

} // namespace

// Lets a test table store a Mutation in a column and QFETCH take it out again. The macro
// specialises a Qt template, so it has to stand outside the anonymous namespace and before the
// first use as a column type.
Q_DECLARE_METATYPE(Mutation)

class TestModularAuto : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Golden compiles of tests/core/prompts/fixtures/source.yaml. Expected
    // values were derived outside this code: the compiled texts written by
    // hand from the emitting rules, then digests taken in Python over
    // yaml.safe_load(source.yaml) and the hand-written fields with
    // json.dumps(sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    // and hashlib.sha256.
    void goldenCompile_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("expectedSelected");
        QTest::addColumn<QStringList>("expectedCases");
        QTest::addColumn<QString>("fieldsSha");
        QTest::addColumn<QString>("profileSha");
        // Used both as the selection and as the expected result, so it must stay in the module
        // order of the source.
        const QStringList all = {"pft", "mast", "provocation", "feno", "pleural", "micro"};
        // The case list runs parallel to the ids: pft is first and gives 1, feno is fourth and
        // gives 5, and the next row expects the same pairs.
        QTest::newRow("every module") << all << all << QStringList({"1", "2", "3", "5", "6B", "9"})
                                      << "28fdd2673d676000738e75f36c1731178fddeee0046bfb6797bc8c2d34514eb7"
                                      << "e6f25f733be1925c0c251dfa6ef8a3b38592ecb0cc8cb266ee9e50522bfdc74d";
        QTest::newRow("pft and feno") << QStringList({"pft", "feno"}) << QStringList({"pft", "feno"})
                                      << QStringList({"1", "5"})
                                      << "cd5ba35ea14bf20b015a96c15d01554cad410a8bc14408b0a9c20105b04d5a2c"
                                      << "b624dd7b372869a839b6903e16eb16d0964e383e415d67a647c2f752a001cf70";
    }
    void goldenCompile()
    {
        QFETCH(QStringList, selection);
        QFETCH(QStringList, expectedSelected);
        QFETCH(QStringList, expectedCases);
        QFETCH(QString, fieldsSha);
        QFETCH(QString, profileSha);
        const Json source = validate_source(fixtureSource());
        const CompileResult r = compile_validated(selection, source);
        QCOMPARE(r.selected, expectedSelected);
        QCOMPARE(r.legacyCases, expectedCases);
        QCOMPARE(r.fieldsSha256, fieldsSha);
        // Depends on the source and not on the selection, so one value serves both rows.
        // loadSourceFile expects the same digest, so an edit to the fixture means a change in both
        // places.
        QCOMPARE(r.sourceSha256, QStringLiteral("2f23b27c1d13690dbba540a0987061b34430509ebcf30a90afc15a06fea5c9ca"));
        QCOMPARE(str(r.version), QStringLiteral("test-1"));

        // Same inputs, same bytes; a selection out of source order compiles the same.
        QStringList reversed = selection;
        // For the second row this turns pft, feno into feno, pft; the result must still list pft
        // first.
        std::reverse(reversed.begin(), reversed.end());
        const CompileResult again = compile_validated(reversed, source);
        // Comparing the canonical text covers whatever toJson writes, not just the members checked
        // above.
        QCOMPARE(canonical(again.toJson()), canonical(r.toJson()));
    }

    void emittedTexts()
    {
        // The selection below names feno before pft, yet the expected text has PFT first, in the
        // labels as well as in the sections.
        const Json source = validate_source(fixtureSource());
        const CompileResult r = compile_validated(QStringList({"feno", "pft"}), source);
        // Common and shared rules first, item rules by module order, combination rules last;
        // the substitutions use only the selected labels.
        QCOMPARE(str(r.fields["user"]),
                 QStringLiteral("사용 항목: PFT, FeNO\n\n"
                                "날짜 없는 FeNO 결과는 PFT 날짜를 씁니다 (비용 $0).\n\n"
                                "### CASE 1: PFT\nPFT 항목 규칙.\n\n"
                                "### CASE 5: FeNO\nFeNO 항목 규칙.\n\n"
                                "여러 검사가 함께 있으면 PFT → FeNO 순서로 씁니다.\n"));
        // Rules in a field are separated by one blank line, and the field ends in a single
        // newline.
        QCOMPARE(str(r.fields["system"]), QStringLiteral("공통 시스템 규칙 (테스트).\n\nPFT 시스템 규칙.\n"));
        // A field that gets no text is an empty string, without the final newline the filled
        // fields have.
        QCOMPARE(str(r.fields["multi_image_rules"]), QString());
        QCOMPARE(str(r.fields["specimen_routing"]), QStringLiteral("저장 규칙: PFT, FeNO\n"));
        QCOMPARE(str(r.fields["verification_rules"]), QString());
        // The hashes are kept by rule id. A rule that wasn't emitted for this selection, such as
        // micro.user, has no entry.
        QCOMPARE(str(r.ruleHashes["date.share"]),
                 QStringLiteral("895aa6ef0fcd7da151af2c9665eab0531b9555bde1b0ae5f918a06e272de1c7b"));
        QVERIFY(!r.ruleHashes.contains("micro.user"));

        // With every module the item rule owned by the last module comes after
        // the others although it is written first in the source.
        const QString all = str(compile_validated(std::nullopt, source).fields["user"]);
        QVERIFY(all.indexOf("### CASE 6B") < all.indexOf("### CASE 9"));
        QVERIFY(all.indexOf("### CASE 9") < all.indexOf("여러 검사가"));
    }

    void applicability_data()
    {
        QTest::addColumn<Json>("rule");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<bool>("applies");
        // minimum_selected counts how many of the any_of ids are selected: {a} gives 1, which is
        // below 2, while {a, c} gives 2 and passes.
        const Json minimum2 = js("{\"any_of\": [\"a\", \"b\", \"c\"], \"minimum_selected\": 2}");
        // Without conditions a rule applies even to an empty selection.
        QTest::newRow("no conditions") << js("{}") << QStringList() << true;
        // With no minimum given, one selected id from any_of is enough.
        QTest::newRow("any_of hit") << js("{\"any_of\": [\"a\", \"b\"]}") << QStringList({"b"}) << true;
        QTest::newRow("any_of miss") << js("{\"any_of\": [\"a\", \"b\"]}") << QStringList({"c"}) << false;
        QTest::newRow("minimum 2 with one") << minimum2 << QStringList({"a"}) << false;
        QTest::newRow("minimum 2 with two") << minimum2 << QStringList({"a", "c"}) << true;
        QTest::newRow("all_of partial") << js("{\"all_of\": [\"a\", \"b\"]}") << QStringList({"a"}) << false;
        QTest::newRow("all_of full") << js("{\"all_of\": [\"a\", \"b\"]}") << QStringList({"a", "b"}) << true;
        // Each group needs a hit of its own: {a} satisfies the first group but leaves [b, c]
        // without one, and adding c in the next row fills it.
        QTest::newRow("groups one empty") << js("{\"any_groups\": [[\"a\"], [\"b\", \"c\"]]}") << QStringList({"a"}) << false;
        QTest::newRow("groups all hit") << js("{\"any_groups\": [[\"a\"], [\"b\", \"c\"]]}") << QStringList({"a", "c"}) << true;
    }
    void applicability()
    {
        QFETCH(Json, rule);
        QFETCH(QStringList, selected);
        QFETCH(bool, applies);
        // The full qualification is needed because the fetched bool named applies hides the
        // function.
        QCOMPARE(qo::prompts::applies(rule, QSet<QString>(selected.begin(), selected.end())), applies);
    }

    void sourceValidation_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        const QString invalid = "InvalidValueError";
        // Hides the static member of the same name, which has no column for the error type. The
        // values must be streamed in the order in which the columns were added.
        auto row = [&](const char* name, Mutation m, const QString& type, const QString& message) {
            QTest::newRow(name) << m << type << message;
        };
        // An edit that does nothing, with empty type and message, stands for a source that must
        // pass. This row shows that the failures below come from their own edits.
        row("valid", [](Json&) {}, QString(), QString());
        row("schema 2", [](Json& s) { s["schema_version"] = 2; }, invalid, "Unsupported Auto module schema");
        // Text isn't converted: "1" is refused although the number 1 is the supported schema.
        row("schema as text", [](Json& s) { s["schema_version"] = "1"; }, invalid, "Unsupported Auto module schema");
        // Replaces the root itself. The same message as for a wrong version is expected, not one
        // about a missing field.
        row("not a mapping", [](Json& s) { s = Json::array(); }, invalid, "Unsupported Auto module schema");
        // An absent field and a field of the wrong type are told apart by error type, here
        // MissingKeyError against InvalidValueError in the next row.
        row("no modules", [](Json& s) { s.erase("modules"); }, "MissingKeyError", "Missing Auto module source field: modules");
        row("modules not a list", [](Json& s) { s["modules"] = "pft"; }, invalid,
            "Invalid Auto module source field: modules");
        // Modules are named by their position in the error path, rules by their id, as in
        // rules.pft.user.layer below.
        row("module label not text", [](Json& s) { s["modules"][1]["label"] = 3; }, invalid,
            "Invalid Auto module source field: modules[1].label");
        // Gives the second module the id of another one; the next row does the same with the
        // legacy case. Either clash alone is enough for the shared message.
        row("duplicate module id", [](Json& s) { s["modules"][1]["id"] = "pft"; }, invalid,
            "Duplicate module id or legacy CASE");
        row("duplicate legacy case", [](Json& s) { s["modules"][1]["legacy_case"] = "1"; }, invalid,
            "Duplicate module id or legacy CASE");
        // Relies on the fixture order: rules[1] must be a rule other than the one that already
        // holds common.system.
        row("duplicate rule id", [](Json& s) { s["rules"][1]["id"] = "common.system"; }, invalid, "Duplicate rule id");
        row("rule without layer", [](Json& s) { ruleById(s, "pft.user").erase("layer"); }, "MissingKeyError",
            "Missing Auto module source field: rules.pft.user.layer");
        row("unknown field", [](Json& s) { ruleById(s, "pft.user")["field"] = "notes"; }, invalid,
            "Unknown field or layer: pft.user");
        row("unknown layer", [](Json& s) { ruleById(s, "pft.user")["layer"] = "extra"; }, invalid,
            "Unknown field or layer: pft.user");
        // A group without ids can't have a hit, so such a rule could never apply. One empty group
        // beside filled ones is enough to refuse the rule.
        row("empty group", [](Json& s) { ruleById(s, "date.share")["any_groups"].push_back(Json::array()); }, invalid,
            "Empty condition group: date.share");
        row("unknown module", [](Json& s) { ruleById(s, "pft.user")["any_of"] = Json::array({"spirometry"}); },
            invalid, "Unknown condition module: pft.user");
        row("any_of not a list", [](Json& s) { ruleById(s, "pft.user")["any_of"] = "pft"; }, invalid,
            "Invalid Auto module source field: rules.pft.user.any_of");
        // The minimum must lie between 1 and the number of any_of ids. This row goes above the
        // range and the next one below it.
        row("minimum above any_of", [](Json& s) { ruleById(s, "resp.order")["minimum_selected"] = 5; }, invalid,
            "Invalid minimum_selected: resp.order");
        row("minimum zero", [](Json& s) { ruleById(s, "resp.order")["minimum_selected"] = 0; }, invalid,
            "Invalid minimum_selected: resp.order");
        // The value would be in range, but it has to be stored as an integer: 2.0 is refused where
        // 2 would do.
        row("minimum as float", [](Json& s) { ruleById(s, "resp.order")["minimum_selected"] = 2.0; }, invalid,
            "Invalid minimum_selected: resp.order");
        // A minimum of 1 is accepted even where there is no any_of to count.
        row("minimum 1 without any_of", [](Json& s) { ruleById(s, "common.user")["minimum_selected"] = 1; },
            QString(), QString());
        row("item without owner", [](Json& s) { ruleById(s, "pft.system").erase("any_of"); }, invalid,
            "Missing rule ownership: pft.system");
        // Text made of spaces and newlines counts as missing. The rows down to "no change" expect
        // one message for text, legacy and change alike, so the row name tells which of them is at
        // fault.
        row("blank text", [](Json& s) { ruleById(s, "pft.user")["text"] = " \n "; }, invalid,
            "Missing text or migration provenance: pft.user");
        row("text not text", [](Json& s) { ruleById(s, "pft.user")["text"] = 5; }, invalid,
            "Missing text or migration provenance: pft.user");
        row("empty legacy", [](Json& s) { ruleById(s, "pft.user")["legacy"] = Json::array(); }, invalid,
            "Missing text or migration provenance: pft.user");
        row("empty change", [](Json& s) { ruleById(s, "pft.user")["change"] = ""; }, invalid,
            "Missing text or migration provenance: pft.user");
        row("no change", [](Json& s) { ruleById(s, "pft.user").erase("change"); }, invalid,
            "Missing text or migration provenance: pft.user");
        row("old marker", [](Json& s) { ruleById(s, "pft.system")["text"] = "<!-- auto:1 -->\nx\n<!-- /auto -->"; },
            invalid, "Legacy marker in canonical text: pft.system");
        // The term is found in lower case too, although the label is written PFT.
        row("item term in common", [](Json& s) { ruleById(s, "common.system")["text"] = "pft 결과"; }, invalid,
            "Item-specific terms in common rule: common.system");
        row("korean term in common", [](Json& s) { ruleById(s, "common.system")["text"] = "알레르기 결과"; }, invalid,
            "Item-specific terms in common rule: common.system");
        // Terms match as whole words: the s after PFT makes it a different word, so the rule
        // passes.
        row("term inside a word", [](Json& s) { ruleById(s, "common.system")["text"] = "PFTs are fine"; }, QString(),
            QString());
        // Span positions start at 1, so 0 is out of range.
        row("span start 0", [](Json& s) { ruleById(s, "pft.user")["legacy"][0]["start"] = 0; }, invalid,
            "Invalid legacy span: pft.user");
        row("span reversed", [](Json& s) { ruleById(s, "pft.user")["legacy"][0]["start"] = 9; }, invalid,
            "Invalid legacy span: pft.user");
        row("span field", [](Json& s) { ruleById(s, "pft.user")["legacy"][0]["field"] = "notes"; }, invalid,
            "Invalid legacy span: pft.user");
        // The heading on the first line is allowed, as pft.user has one in the fixture; the
        // reference to CASE 3 in the body is what fails.
        row("CASE routing in body", [](Json& s) { ruleById(s, "pft.user")["text"] = "### CASE 1: PFT\nsee CASE 3\n"; },
            invalid, "Unresolved CASE routing: pft.user");
        row("CASE routing without space", [](Json& s) { ruleById(s, "pft.system")["text"] = "as in CASE9"; }, invalid,
            "Unresolved CASE routing: pft.system");
    }
    void sourceValidation()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, type);
        QFETCH(QString, message);
        Json source = fixtureSource();
        mutate(source);
        // Validation has to throw by itself here; no compile follows.
        const Failure f = failureOf([&] { validate_source(source); });
        // The message is compared first because a failed QCOMPARE leaves the function, and the
        // message says more about the cause than the type.
        QCOMPARE(f.message, message);
        QCOMPARE(f.type, type);
    }

    void compileFailures_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("message");
        // The text is that of the common system rule with spaces in front and a newline behind, so
        // duplicates are found after trimming. The error names the later rule.
        row("same text twice in one field",
            [](Json& s) { ruleById(s, "pft.system")["text"] = "  공통 시스템 규칙 (테스트).\n"; },
            "Duplicate emitted rule: pft.system");
        // Duplicates are looked for within one field, so the same text may appear in two.
        row("same text in two fields", [](Json& s) { ruleById(s, "micro.verify")["text"] = "- 미생물 결과는 날짜순으로 합칩니다."; },
            QString());
        // Well formed but not a known name. The next two rows are malformed instead, a $ followed
        // by a space and a brace that is never closed, and get a different message.
        row("unknown placeholder", [](Json& s) { ruleById(s, "pft.system")["text"] = "$labels"; },
            "Unknown placeholder in rule: pft.system");
        row("lone dollar", [](Json& s) { ruleById(s, "pft.system")["text"] = "5 $ each"; },
            "Invalid placeholder in rule: pft.system");
        row("unclosed brace", [](Json& s) { ruleById(s, "pft.system")["text"] = "${enabled_labels"; },
            "Invalid placeholder in rule: pft.system");
        row("user item rule owned by all_of only",
            [](Json& s) {
                // The reference stays valid through the next two steps, since they change keys
                // inside the rule and don't move the rule in its list.
                Json& r = ruleById(s, "pft.user");
                r.erase("any_of");
                // all_of doesn't stand in for any_of on an item rule of the user field: the error
                // names the absent any_of.
                r["all_of"] = Json::array({"pft"});
            },
            "Missing Auto module source field: rules.pft.user.any_of");
    }
    void compileFailures()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, message);
        Json source = fixtureSource();
        mutate(source);
        // Without a selection every module is compiled, so the edited rule is reached whichever
        // module owns it.
        QCOMPARE(failureOf([&] { compile_source(std::nullopt, source); }).message, message);
    }

    void selectionRules_data()
    {
        QTest::addColumn<QStringList>("selection");
        // An empty list is an error, unlike std::nullopt, which stands for every module.
        QTest::newRow("empty") << QStringList();
        QTest::newRow("repeated") << QStringList({"pft", "pft"});
        // One unknown id spoils the selection even beside a known one; it isn't skipped.
        QTest::newRow("unknown") << QStringList({"pft", "spirometry"});
    }
    void selectionRules()
    {
        QFETCH(QStringList, selection);
        const Json source = validate_source(fixtureSource());
        QCOMPARE(failureOf([&] { compile_validated(selection, source); }).message,
                 QStringLiteral("Select nonempty, unique, known Auto module ids"));
    }

    void literalRulesSkipTemplates()
    {
        Json source = fixtureSource();
        ruleById(source, "pft.system")["text"] = "비용 $enabled_labels 그대로";
        const CompileResult templ = compile_source(QStringList({"pft"}), source);
        // The first block is the common system rule. Taking the text from the second block on
        // leaves just the edited rule, where $enabled_labels has become PFT.
        QCOMPARE(str(templ.fields["system"]).section("\n\n", 1), QStringLiteral("비용 PFT 그대로\n"));
        // The third argument names rules whose text is emitted as written, so the placeholder
        // stays in the output.
        const CompileResult literal = compile_validated(QStringList({"pft"}), validate_source(source), {"pft.system"});
        QCOMPARE(str(literal.fields["system"]).section("\n\n", 1), QStringLiteral("비용 $enabled_labels 그대로\n"));
    }

    void loadSourceFile()
    {
        qo::test::TempHome home;
        const Json loaded = load_source(qo::test::promptFixture("source.yaml"));
        // Loading from the file must give the same content as the fixture used by goldenCompile,
        // hence the same digest.
        QCOMPARE(digest(loaded), QStringLiteral("2f23b27c1d13690dbba540a0987061b34430509ebcf30a90afc15a06fea5c9ca"));

        // A self-referencing alias cannot build a cycle; it is a syntax error.
        const QString cyclic = home.path("cyclic.yaml");
        qo::test::writeFile(cyclic, "schema_version: 1\nmodules: &m [*m]\nrules: []\n");
        QVERIFY_THROWS_EXCEPTION(qo::yaml::YamlError, load_source(cyclic));
        const QString bad = home.path("bad.yaml");
        // Well-formed YAML with an unsupported schema: load_source also validates what it has
        // parsed.
        qo::test::writeFile(bad, "schema_version: 2\nmodules: []\nrules: []\n");
        QCOMPARE(failureOf([&] { load_source(bad); }).message, QStringLiteral("Unsupported Auto module schema"));
        // A file that can't be read is reported as OsError, apart from syntax and validation
        // errors.
        QVERIFY_THROWS_EXCEPTION(qo::OsError, load_source(home.path("missing.yaml")));
    }

private:
    // Adds a row for compileFailures_data, whose columns are the edit and the message. An empty
    // message means that the compile must succeed.
    static void row(const char* name, Mutation m, const QString& message) { QTest::newRow(name) << m << message; }
};

// Runs the tests without a GUI application. The moc output is included after the class because a
// Q_OBJECT class defined in a .cpp file needs it in the same translation unit.
QTEST_GUILESS_MAIN(TestModularAuto)
#include "test_modular_auto.moc"
