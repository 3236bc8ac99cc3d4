// The prompt content that ships with the program: the installed official
// pack and the Auto module source, read from the data folder exactly as an
// installation carries them, checked by the program's own validators and
// compiled the way a capture compiles them.
#include "core/prompts/auto_migration.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/modular_auto.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_profiles.h"
#include "store_test_support.h"
#include "temp_home.h"
#include "utils/seed_data.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace qo;
using namespace qo::prompts;

namespace {

// The five fields a capture sends with the shipped default Auto. A change of
// any rule text changes it: update it only together with a deliberate edit of
// the module source (and regenerate the pack with compose_shipped_pack).
constexpr const char* kDefaultAutoFieldsDigest = "5de4a5bad4ea548336040a900e13d178a424f45f8e3782f101f2b861eb9a6d4a";

QString shipped(const char* relative) { return QStringLiteral(QO_SHIPPED_DATA "/") + QLatin1String(relative); }
QString packPath() { return shipped("_defaults/prompts.yaml"); }
QString sourcePath() { return shipped("prompt_modules/auto/source.yaml"); }

QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

QStringList moduleIds(const Json& source)
{
    QStringList ids;
    for (const Json& module : source.at("modules"))
        ids << str(module.at("id"));
    return ids;
}

const QRegularExpression& hangul()
{
    static const QRegularExpression re(QStringLiteral("[가-힣]"));
    return re;
}

// Every string of a tree, with the key path it sits under.
void collectTexts(const Json& value, const QString& path, QList<QPair<QString, QString>>& out)
{
    if (value.is_string())
        out.append({path, str(value)});
    else if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            collectTexts(it.value(), path + u'/' + QString::fromStdString(it.key()), out);
    else if (value.is_array())
        for (const Json& item : value)
            collectTexts(item, path + QStringLiteral("[]"), out);
}

} // namespace

class TestShippedPrompts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void moduleSourceValidates()
    {
        const Json source = load_source(sourcePath());
        const QStringList ids = moduleIds(source);
        // The compiler's order and date substitutions read these four.
        for (const char* id : {"pft", "feno", "mast", "provocation"})
            QVERIFY2(ids.contains(QLatin1String(id)), id);
        const CompileResult all = compile_source(std::nullopt, source);
        QCOMPARE(all.selected, ids);
        QVERIFY(str(all.fields.at("user")).contains(QStringLiteral("PFT → FeNO → MAST → 기관지유발검사")));
    }

    // Every module on its own, and all of them: each compiles, carries its
    // own section and its own storage routing, and leaves no placeholder.
    void everySelectionCompiles_data()
    {
        QTest::addColumn<QStringList>("selection");
        const Json source = load_source(sourcePath());
        QTest::newRow("all modules") << moduleIds(source);
        for (const QString& id : moduleIds(source))
            QTest::newRow(qPrintable(id)) << QStringList {id};
    }
    void everySelectionCompiles()
    {
        QFETCH(QStringList, selection);
        const Json source = load_source(sourcePath());
        const CompileResult result = compile_source(selection, source);
        for (const char* field : {"system", "user", "specimen_routing", "verification_rules"})
            QVERIFY2(!str(result.fields.at(field)).trimmed().isEmpty(), field);
        const QString user = str(result.fields.at("user"));
        for (const QString& legacyCase : result.legacyCases)
            QVERIFY2(user.contains(QStringLiteral("### CASE ") + legacyCase + u':'), qPrintable(legacyCase));
        for (const QString& field : runtime_fields())
            QVERIFY2(!str(result.fields.at(field.toStdString())).contains(u'$'), qPrintable(field));
        QCOMPARE(user.count(QStringLiteral("### CASE ")), selection.size());
    }

    void packCarriesEveryKeyFamily()
    {
        const Json pack = read_yaml(packPath());
        const QStringList documents {
            "document_admission_history",     "document_referral_upper",
            "document_referral_lower",        "document_discharge",
            "document_opinion",               "document_certificate_inpatient",
            "document_certificate_outpatient", "document_noncovered_medication_opinion",
            "document_antibiotic",            "document_referral"};
        for (const QString& key : documents) {
            const Json& entry = pack.at(key.toStdString());
            for (const char* field : {"system", "user", "verification_rules"})
                QVERIFY2(hangul().match(str(entry.value(field, Json()))).hasMatch(),
                         qPrintable(key + u'/' + QLatin1String(field)));
        }
        const Json& research = pack.at(NONCOVERED_RESEARCH_KEY);
        QVERIFY(hangul().match(str(research.at("system"))).hasMatch());
        QVERIFY(hangul().match(str(research.at("user"))).hasMatch());
        QCOMPARE(research.at("text_only"), Json(true));
        QCOMPARE(research.at("google_search"), Json(true));

        // The shared routing is the full default Auto's own.
        QVERIFY(pack.at("specimen_routing").is_string());
        QCOMPARE(pack.at("specimen_routing"), pack.at("default").at("specimen_routing"));
        QVERIFY(str(pack.at("specimen_routing")).contains(QStringLiteral("prepare_specimen_result")));
    }

    // The pack's default Auto is the module source as shipped, every module
    // selected, and compiles to the golden texts.
    void defaultAutoIsTheShippedModuleSource()
    {
        const Json pack = read_yaml(packPath());
        const Json& entry = pack.at("default");
        QVERIFY(is_modular(entry));
        const Json& state = entry.at(AUTO_MODULES_KEY);
        const Json source = load_source(sourcePath());
        QVERIFY2(digest(state.at("base")) == digest(source),
                 "the pack's default Auto was made from another module source: run compose_shipped_pack");
        QCOMPARE(state.at("selected"), json::stringArray(moduleIds(source)));

        const Json runtime = compile_default_auto(entry);
        Json fields = Json::object();
        for (const QString& field : runtime_fields())
            fields[field.toStdString()] = runtime.at(field.toStdString());
        QCOMPARE(digest(fields), QString::fromLatin1(kDefaultAutoFieldsDigest));
        QCOMPARE(runtime.at("_auto_keys"), entry.at("auto_components"));
    }

    // What a capture pins from a base directory that holds only what ships:
    // the run-from-source seeding gives it prompts.yaml, the store imports it,
    // and every Auto of the pack compiles for requests.
    void everyAutoCompilesFromAFreshBaseDirectory()
    {
        test::TempHome home;
        test::StoreEnvironment environment(false);
        QVERIFY(QDir().mkpath(home.baseDir() + QStringLiteral("/_defaults")));
        QVERIFY(QFile::copy(packPath(), home.baseDir() + QStringLiteral("/_defaults/prompts.yaml")));
        paths::seed_source_run_defaults();

        const Json setup = capture_auto_setup(home.baseDir());
        QCOMPARE(setup.at("key"), Json("default"));
        QCOMPARE(setup.at("fallback"), Json());
        const Json& prompts = setup.at("prompts");
        const Json expected = compile_default_auto(read_yaml(packPath()).at("default"));
        for (const QString& field : runtime_fields())
            QCOMPARE(prompts.at("default").at(field.toStdString()), expected.at(field.toStdString()));
        QVERIFY(prompts.at("default").contains("_prompt_identity"));

        // runtime_prompts compiles every Auto of the pack, custom ones included.
        const Json runtime = runtime_prompts(home.baseDir());
        QVERIFY(runtime.contains("default"));
        for (auto it = runtime.begin(); it != runtime.end(); ++it) {
            if (!it.value().is_object() || !it.value().contains("user"))
                continue;
            QVERIFY2(it.value().contains("_prompt_identity"), it.key().c_str());
            if (is_custom_auto_key(QString::fromStdString(it.key())))
                QVERIFY2(is_basic_auto(it.value()), it.key().c_str());
        }
    }

    // The prompts say what to extract and how to write it; they carry no
    // doses of their own.
    void textsCarryNoDoses()
    {
        QList<QPair<QString, QString>> texts;
        collectTexts(read_yaml(packPath()), QString(), texts);
        collectTexts(load_source(sourcePath()), QStringLiteral("source"), texts);
        static const QRegularExpression dose(
            QStringLiteral("\\d\\s*(mg|mcg|μg|g/day|mg/kg|IU/kg|units?/kg|mL/hr|정|캡슐)\\b"),
            QRegularExpression::CaseInsensitiveOption);
        for (const auto& [path, text] : texts)
            QVERIFY2(!dose.match(text).hasMatch(), qPrintable(path + QStringLiteral(": ") + dose.match(text).captured()));
    }
};

QTEST_MAIN(TestShippedPrompts)
#include "test_shipped_prompts.moc"
