// The medication dialog's state file and research records: name lists as
// tables, a damaged file read from disk and written back, merging, caching
// and the cache lookup, the report text.
#include "core/medication/medication_state.h"
#include "temp_home.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

using namespace qo;
using namespace qo::medication;

namespace {

// The ingredient text doubles as the key of english_labels. Without the english argument the field
// is missing altogether, which is how the tests build a product that fails a lookup requiring
// English.
Json product(const char* name, const char* ingredient, const char* english = nullptr, const char* level = "product")
{
    Json p{{"input_name", name},
           {"matched_product_name", std::string(name) + "정"},
           {"manufacturer", "한빛제약"},
           {"match_level", level},
           {"ingredients", Json::array({ingredient})},
           {"official_basis", "식약처 허가"}};
    if (english)
        p["english_labels"] = Json{{ingredient, english}};
    return p;
}

// Makes one source per address, all with the same title. An empty address list gives research
// without sources, which the loader is expected to drop from the cache.
Json research(const Json& products, const Json& urls = Json::array({"https://nedrug.mfds.go.kr/a"}))
{
    Json sources = Json::array();
    for (const Json& url : urls)
        sources.push_back(Json{{"title", "식약처"}, {"url", url}});
    return Json{{"products", products}, {"grounding_sources", sources}, {"warnings", Json::array()}};
}

// get throws on an element that is not a string, so a list with a wrong type in it fails the test.
QStringList texts(const Json& list)
{
    QStringList out;
    for (const Json& v : list)
        out << QString::fromStdString(v.get<std::string>());
    return out;
}

void writeState(const QString& path, const QByteArray& bytes)
{
    test::writeFile(path, bytes);
}

} // namespace

// The tests share one temporary home, so the state file and config.yaml outlive a single test.
// Tests that touch the disk set the storage permission themselves and do not rely on what ran
// before. The others pass MedicationState values from call to call, taking each result as the next
// input.
class TestMedicationState : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_storage;

    // Needs m_home, which is null until initTestCase has run.
    QString statePath() const { return QDir(m_home->userDataDir()).filePath(QStringLiteral("noncovered_medications.json")); }
    void allowStorage(bool allowed)
    {
        // Storage is allowed by naming a folder in specimen_dir and refused by leaving the key
        // out. One test switches it both ways within a single run, so the code under test has to
        // notice a changed file.
        test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")),
                        allowed ? "specimen_dir: \"" + m_storage.toUtf8() + "\"\n" : QByteArray("{}\n"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt Test runs initTestCase once, before the data-driven tests, so the same home and
        // records folder serve them all.
        m_home = std::make_unique<test::TempHome>();
        m_storage = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(m_storage));
    }

    void splitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        // The carriage return and the outer spaces vanish, and the two spaces inside the last name
        // become one.
        QTest::newRow("comma semicolon newline") << QStringLiteral("타이레놀, 아스피린;\r\n 리피토  10mg ")
                                                 << QStringList{"타이레놀", "아스피린", "리피토 10mg"};
        // Tylenol and its two repeats differ in case alone; the first spelling stays. The empty
        // piece between the semicolons is dropped.
        QTest::newRow("case repeats keep first") << QStringLiteral("Tylenol;;TYLENOL,tylenol , Advil")
                                                 << QStringList{"Tylenol", "Advil"};
        QTest::newRow("only separators") << QStringLiteral(" ,;\n ") << QStringList{};
    }
    void splitting()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QCOMPARE(split_medication_names(text), names);
        // The normalised paste is the same name list joined again, so cleaning and removal of
        // repeats apply to it as well.
        QCOMPARE(normalize_medication_paste(text), names.join(QStringLiteral(", ")));
    }

    void cleaningJsonLists_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("names");
        // An element is itself split at commas, so "A, B" gives two names and the later "a" counts
        // as a repeat of A. The null is skipped.
        QTest::newRow("element with comma") << QByteArray(R"(["A, B", null, "a", " C "])") << QStringList{"A", "B", "C"};
        // A bare JSON string is not split as typed text would be; anything but an array gives no
        // names.
        QTest::newRow("not a list") << QByteArray(R"("A, B")") << QStringList{};
    }
    void cleaningJsonLists()
    {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, names);
        QCOMPARE(_clean_name_list(json::parse(list)), names);
    }

    // A damaged file loads sanitised and is written back in the current form.
    void damagedFileLoadsSanitised_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("favorites");
        QTest::addColumn<int>("recent");
        QTest::addColumn<QStringList>("cached");
        QTest::newRow("not json") << QByteArray("{oops") << QStringList{} << 0 << QStringList{};
        QTest::newRow("an array") << QByteArray("[1,2]") << QStringList{} << 0 << QStringList{};
        QTest::newRow("wrong types") << QByteArray(R"({"version": 1, "favorites": "A", "recent": {"x": 1}, "research_cache": []})")
                                     << QStringList{} << 0 << QStringList{};
        QByteArray twenty = R"({"version": 1, "favorites": ["A, B"], "recent": [)";
        // Builds drug0 to drug19, eight more than the 12 that are kept.
        for (int i = 0; i < 20; ++i)
            twenty += (i ? "," : "") + QByteArray("\"drug") + QByteArray::number(i) + "\"";
        twenty += "]}";
        QTest::newRow("twenty recent, two favorites in one") << twenty << QStringList{"A", "B"} << 12 << QStringList{};
        const Json good = research(Json::array({product("타이레놀", "아세트아미노펜 500mg")}));
        const Json sourceless = research(Json::array({product("아스피린", "아스피린 100mg")}), Json::array());
        Json noIngredients = research(Json::array({product("리피토", "x")}));
        // The list is not empty but holds just a space, which must count as having no ingredient.
        noIngredients["products"][0]["ingredients"] = Json::array({" "});
        // Of the four entries the first alone should survive. The spaces around its saved_at are
        // there to be trimmed, which is checked after the file is written back.
        const Json cache{{"타이레놀", {{"name", "타이레놀"}, {"saved_at", " 2026-01-02T03:04:05+00:00 "}, {"research", good}}},
                         {"아스피린", {{"name", "아스피린"}, {"research", sourceless}}},
                         {"리피토", {{"name", "리피토"}, {"research", noIngredients}}},
                         {"junk", 5}};
        QTest::newRow("source-less and ingredient-less entries")
            << QByteArray::fromStdString(Json{{"research_cache", cache}}.dump()) << QStringList{} << 0
            << QStringList{"타이레놀"};
    }
    void damagedFileLoadsSanitised()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, favorites);
        QFETCH(int, recent);
        QFETCH(QStringList, cached);
        // Has to come before the save further down, which writes nothing without a storage folder.
        allowStorage(true);
        writeState(statePath(), file);
        const MedicationState state = load_medication_state(statePath());
        QCOMPARE(state.favorites, favorites);
        QCOMPARE(state.recent.size(), recent);
        QStringList names;
        for (const auto& [key, entry] : state.research_cache)
            names << entry.name;
        QCOMPARE(names, cached);

        save_medication_state(statePath(), state);
        const QByteArray written = test::readFile(statePath());
        QVERIFY(written.endsWith("}\n"));
        // No temporary file may remain beside the state file once the save has returned.
        QVERIFY(!QFileInfo::exists(statePath() + QStringLiteral(".tmp")));
        const Json back = json::parse(written);
        // The version is 2 whatever was read: the rows start from version 1, from no version, or
        // from text that is not JSON.
        QCOMPARE(back["version"].get<int>(), 2);
        QCOMPARE(texts(back["favorites"]), favorites);
        QCOMPARE(int(back["recent"].size()), recent);
        // One row expects a cached entry, and it is 타이레놀, so the fixed key below is enough.
        if (!cached.isEmpty()) {
            QCOMPARE(back["research_cache"]["타이레놀"]["saved_at"].get<std::string>(), "2026-01-02T03:04:05+00:00");
            QVERIFY(written.contains("아세트아미노펜")); // non-ASCII kept as written
        }
    }

    // Without a storage folder nothing is written and no path is offered.
    void noStorageWritesNothing()
    {
        allowStorage(false);
        // Earlier tests leave a state file in the shared home. Without the removal the last check
        // would find that old file and fail.
        QFile::remove(statePath());
        QVERIFY(medication_state_path().isEmpty());
        MedicationState state;
        state.favorites = {"A"};
        // The path is passed in directly, so this shows that the save itself tests the permission
        // and does not rely on its caller having received an empty path.
        save_medication_state(statePath(), state);
        QVERIFY(!QFileInfo::exists(statePath()));
        allowStorage(true);
        QCOMPARE(medication_state_path(), statePath());
    }

    void recentAndRemoval()
    {
        MedicationState state;
        state.recent = {"Y", "Z"};
        // New names go in front in the order given. The old Y gives way to y, since case is
        // ignored when repeats are removed and the latest spelling wins.
        state = update_recent_medications(state, {"X", "y"});
        QCOMPARE(state.recent, (QStringList{"X", "y", "Z"}));
        state.favorites = {"A", "B"};
        state = remove_medication_state_entries(state, StateField::Favorites, {"a"});
        QCOMPARE(state.favorites, QStringList{"B"});
        // The x removes X, and the order of the names to remove does not matter.
        state = remove_medication_state_entries(state, StateField::Recent, {"Z", "x"});
        QCOMPARE(state.recent, QStringList{"y"});
    }

    // Caching [X, Y] stores two entries, each its own product and all sources;
    // a lookup with English required misses the entry without labels.
    void cachingAndLookup()
    {
        // The second product has no English labels, which sets the two lookups below apart.
        const Json run = research(Json::array({product("타이레놀", "아세트아미노펜 500mg", "Acetaminophen 500 mg"),
                                               product("아스피린", "아스피린 100mg")}),
                                  Json::array({"https://a.example/1", "https://a.example/2"}));
        MedicationState state = cache_medication_research({}, run, {"타이레놀", "아스피린"});
        QCOMPARE(int(state.research_cache.size()), 2);
        for (const auto& [key, entry] : state.research_cache) {
            QCOMPARE(int(entry.research["products"].size()), 1);
            QCOMPARE(int(entry.research["grounding_sources"].size()), 2);
            // Warnings belong to the whole run and are not stored with a single medication.
            QVERIFY(!entry.research.contains("warnings"));
            // The time is stored in UTC to the second with a written +00:00 offset, the same form
            // as in the damaged file test.
            QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$"))
                        .match(entry.saved_at)
                        .hasMatch());
        }
        // Research incomplete for the whole list stores nothing.
        QCOMPARE(int(cache_medication_research({}, run, {"타이레놀", "없는약"}).research_cache.size()), 0);

        // TYLENOL is missing although it means the same drug as 타이레놀: entries are found by the
        // name typed, not by translation. 아스피린 is found but counts as missing because English is
        // required.
        auto [english, missingEnglish] = get_cached_medication_research(state, {"TYLENOL", "타이레놀", "아스피린"}, true);
        Q_UNUSED(english);
        QCOMPARE(missingEnglish, (QStringList{"TYLENOL", "아스피린"}));
        auto [any, missing] = get_cached_medication_research(state, {"아스피린", "타이레놀"}, false);
        QVERIFY(missing.isEmpty());
        // The products follow the order of the request, which here is the reverse of the order in
        // which they were cached.
        QCOMPARE(texts(Json::array({any["products"][0]["input_name"], any["products"][1]["input_name"]})),
                 (QStringList{"아스피린", "타이레놀"}));
        state = remove_medication_state_entries(state, StateField::ResearchCache, {"타이레놀"});
        QCOMPARE(int(state.research_cache.size()), 1);
    }

    void merging()
    {
        // The two addresses differ in case alone and count as one source. Together with x/2 from
        // the newer research that makes the two expected below.
        Json older = research(Json::array({product("A", "a 1mg")}), Json::array({"https://x/1", "HTTPS://X/1"}));
        older["warnings"] = Json::array({" w1 ", "w1", ""});
        Json newer = research(Json::array({product("A", "a 2mg"), product("B", "b 1mg")}), Json::array({"https://x/2"}));
        newer["warnings"] = Json::array({"w2"});
        // The number 5 is no research and is passed over. Names match without regard to case, a
        // later result replaces an earlier one, so A ends with 2mg, and C, found in neither, is
        // listed as unresolved.
        const Json merged = merge_medication_research({"a", "C", "b"}, {older, Json(5), newer});
        QCOMPARE(merged["products"][0]["ingredients"][0].get<std::string>(), "a 2mg");
        QCOMPARE(int(merged["products"].size()), 2);
        QCOMPARE(texts(merged["unresolved"]), QStringList{"C"});
        QCOMPARE(int(merged["grounding_sources"].size()), 2);
        QCOMPARE(texts(merged["warnings"]), (QStringList{"w1", "w2"}));
    }

    void report()
    {
        // A requested name without a product yields this one sentence and no partial report.
        QCOMPARE(format_verification_details(research(Json::array()), {"A"}),
                 QStringLiteral("검증 결과가 완전하지 않습니다."));
        Json run = research(Json::array({product("타이레놀", "아세트아미노펜 500mg", "Acetaminophen 500 mg"),
                                         product("세파", "세파졸린 1g", "Cefazolin 1 g", "ingredient")}),
                            Json::array({"https://a.example/1"}));
        // With the level ingredient no product was chosen, so the blank manufacturer is printed as
        // 제품 미지정 and the headings speak of an ingredient name.
        run["products"][1]["manufacturer"] = "";
        // The approval has neither product name nor company, so both are printed as unknown while
        // its authorised use is still shown.
        run["products"][1]["representative_approvals"] = Json::array({Json{{"authorized_use", "감염증"}}});
        // The source without an address is put first on purpose. It is left out of the list but
        // keeps its number, so the remaining source is printed as 2 and not 1.
        run["grounding_sources"].insert(run["grounding_sources"].begin(), Json{{"title", "no url"}});
        const QString text = format_verification_details(run, {"타이레놀", "세파"});
        const QString expected = QStringLiteral(
            "입력한 약제: 타이레놀\n확인 수준: 정확 제품 확인\n확인된 제품: 타이레놀정\n제조사: 한빛제약\n"
            "성분: Acetaminophen 500 mg\n허가·공식 근거: 식약처 허가\n성분·함량 상세: 제품별 상세 근거 참조\n\n"
            "입력한 약제: 세파\n확인 수준: 성분명 확인 (특정 제품 미지정)\n확인된 성분명: 세파정\n제조사: 제품 미지정\n"
            "성분: Cefazolin 1 g\n허가·공식 근거: 식약처 허가\n성분·함량 상세: 제품별 상세 근거 참조\n\n"
            "대표 허가 품목별 내용\n- 품목명 미상 / 업체 미상\n  허가 효능·효과: 감염증\n\n"
            "인터넷 검색 근거 출처\n2. 식약처\n   https://a.example/1");
        QCOMPARE(text, expected);
    }
};

QTEST_GUILESS_MAIN(TestMedicationState)
#include "test_medication_state.moc"
