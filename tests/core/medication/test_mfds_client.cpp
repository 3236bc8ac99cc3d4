// The drug-permit lookup: the detail parsers as pure functions, and the
// relay client against the loopback relay, whose request log shows every
// query the lookup sent (operation, parameters, order and count).
#include "base/build_config.h"
#include "core/medication/mfds_client.h"
#include "core/relay/relay_client.h"
#include "json_testing.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QScopeGuard>
#include <QtTest>

using namespace qo;
using namespace qo::medication;

namespace {

const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");

// Anything that is not a string becomes an empty QString, so a wrong type shows up as a failed
// comparison and not as a JSON type exception.
QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// `seq` is a Json so that a test can send the number as an integer or as text; null leaves
// ITEM_SEQ out of the row altogether.
Json row(const Json& seq, const char* name, const char* company = "한빛제약")
{
    Json r{{"ITEM_NAME", name}, {"ENTP_NAME", company}};
    if (!seq.is_null())
        r["ITEM_SEQ"] = seq;
    return r;
}

// Empty arguments still produce their fields with empty text, so these fixtures exercise blank
// values and not missing keys. In `ko` and `en`, entries are separated by a bar, and a bracketed
// code in front ties a Korean name to its English one.
Json detail(const char* name, const char* ko, const char* en, const char* use, const char* material = "")
{
    return Json{{"ITEM_NAME", name},       {"ENTP_NAME", "한빛제약"},
                {"MAIN_ITEM_INGR", ko},    {"MAIN_INGR_ENG", en},
                {"MATERIAL_NAME", material}, {"EE_DOC_DATA", use},
                {"CANCEL_NAME", "정상"}};
}

// The text sits in a CDATA section, where XML does not resolve references, so an `&amp;` passed in
// reaches the parser undecoded.
QString useDoc(const QString& text)
{
    return QStringLiteral("<DOC title=\"효능효과\"><SECTION><ARTICLE><PARAGRAPH><![CDATA[") + text
           + QStringLiteral("]]></PARAGRAPH></ARTICLE></SECTION></DOC>");
}

} // namespace

// The tests put rows into the relay's state by name or item number, run a lookup, and then read
// the relay's request log. The log matters as much as the result: it shows which candidates were
// tried and where the lookup stopped.
class TestMfdsClient : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;

    // The permit queries received: "operation item_name|item_seq".
    QStringList queries()
    {
        QStringList out;
        for (const auto& r : m_server->requests()) {
            // Other relay paths are skipped, so the expected lists hold permit queries alone.
            if (r.path != "/v1/medications/query")
                continue;
            const Json body = r.json();
            const Json& params = body["params"];
            QString value;
            // If a query carried both parameters, item_seq would overwrite item_name here;
            // exactProduct() checks separately that each query has just one.
            for (const char* key : {"item_name", "item_seq"})
                if (params.contains(key))
                    value = QString::fromLatin1(key) + u'=' + str(params[key]);
            out << str(body["operation"]) + u' ' + value;
        }
        return out;
    }

    // Patches for different names add up: researchFromEnvironment() sets two names and gets rows
    // for both.
    void rowsForName(const QString& name, const Json& rows)
    {
        m_server->patchState(Json{{"relay", {{"medication_rows", {{"item_name", {{name.toStdString(), rows}}}}}}}});
    }
    // An empty array for `rows` makes the detail query succeed without a result, which is how the
    // tests stage a missing detail.
    void detailFor(const QString& seq, const Json& rows)
    {
        m_server->patchState(Json{{"relay", {{"medication_rows", {{"item_seq", {{seq.toStdString(), rows}}}}}}}});
    }

    // RelayMFDSClient is given only the raw pointer, so the caller has to keep the returned object
    // alive. The tests declare it before the client, which makes it the later of the two to be
    // destroyed.
    std::unique_ptr<relay::RelayClient> relayClient()
    {
        return std::make_unique<relay::RelayClient>(kToken, QStringLiteral("device-1"), m_server->baseUrl());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
    }
    void cleanupTestCase()
    {
        m_server.reset();
        m_home.reset();
    }
    // Runs before each data row as well, so queries() and the request counts cover one row only.
    void init() { m_server->reset(); }

    void valuesAndKeys()
    {
        QCOMPARE(permit_text(Json{{"ITEM_SEQ", 200401234}}, "ITEM_SEQ"), QStringLiteral("200401234"));
        // A whole number stored as floating point must lose its decimal part, since the text is
        // used as an identifier in queries and page addresses.
        QCOMPARE(permit_text(Json{{"ITEM_SEQ", 200401234.0}}, "ITEM_SEQ"), QStringLiteral("200401234"));
        // A null value and a missing key, as in the next line, both read as empty text.
        QCOMPARE(permit_text(Json{{"ITEM_SEQ", nullptr}}, "ITEM_SEQ"), QString());
        QCOMPARE(permit_text(Json::object(), "ITEM_SEQ"), QString());
        // The key folds case and drops spaces and punctuation but keeps digits and Hangul, so
        // different spellings of one product compare equal. Text made of punctuation alone leaves
        // an empty key, as the next line shows.
        QCOMPARE(comparison_key(QStringLiteral(" Tylex-500 (정) ")), QStringLiteral("tylex500정"));
        QCOMPARE(comparison_key(QStringLiteral("?!…")), QString());
        // The name is cut at the opening parenthesis, here the full-width form closed by an ASCII
        // one, and the double space inside shrinks to one.
        QCOMPARE(base_name(QStringLiteral("Tylex  500（아세트아미노펜)")), QStringLiteral("Tylex 500"));
        QCOMPARE(permit_page_url(QStringLiteral("200401234")),
                 QStringLiteral(QUILLORBIT_MFDS_PAGE_BASE_URL "/pbp/CCBBB01/getItemDetail?itemSeq=200401234"));
    }

    void ingredientParsers()
    {
        const Json d = detail("한빛정", "[M040702]아세트아미노펜| [M1] 카페인무수물 |[M040702]아세트아미노펜", "[M040702]Acetaminophen",
                              "", "");
        // Three entries give two names: the bracketed codes and outer spaces go, and the repeated
        // first ingredient is kept once, at its first position.
        QCOMPARE(parse_main_ingredients(d), (QStringList{"아세트아미노펜", "카페인무수물"}));
        QCOMPARE(parse_main_ingredients_english(d), QStringList{"Acetaminophen"});
        // Names are paired by code. M040702 has an English entry and gets both names, while M1 has
        // none and stays Korean alone.
        QCOMPARE(parse_main_ingredient_display_names(d), (QStringList{"Acetaminophen (아세트아미노펜)", "카페인무수물"}));

        // No main-ingredient field: the material list's ingredient names.
        const Json fromMaterial =
            detail("가", "", "", "", "총량 : 1정 중|성분명 : 아세트아미노펜 |분량 : 500|성분명:옥수수전분|분량 : 10");
        // The second label has no spaces around its colon, so the parser must accept both
        // spellings.
        QCOMPARE(parse_main_ingredients(fromMaterial), (QStringList{"아세트아미노펜", "옥수수전분"}));

        // One English name for one Korean name, wherever it stands.
        const Json single = detail("가", "메트포르민염산염", "[C1]Metformin Hydrochloride", "");
        // The Korean side has no code and the English side has C1, so pairing by code finds
        // nothing; with one name on each side they are paired anyway.
        QCOMPARE(parse_main_ingredient_display_names(single), QStringList{"Metformin Hydrochloride (메트포르민염산염)"});
    }

    void ingredientDetails()
    {
        const Json d = detail("한빛정", "[M040702]아세트아미노펜", "[M040702]Acetaminophen", "",
                              "총량 : 1정 중|성분명 : 아세트아미노펜|분량 : 500|단위 : 밀리그램|규격 : KP|성분정보 : "
                              "|비고 : |성분명 : 옥수수전분|분량 : 10|단위 : 밀리그램");
        const Json details = parse_ingredient_details(d);
        // The material list names two ingredients, but 옥수수전분 is not among the main ingredients and
        // is left out.
        QCOMPARE(details.size(), size_t(1));
        // Comparing the dumped text pins the order of the keys as well as their values. The empty
        // 성분정보 stays as an empty string, while 규격 and 비고 do not appear at all.
        QCOMPARE(QString::fromStdString(details[0].dump()),
                 QStringLiteral(R"({"name":"아세트아미노펜","amount":"500","unit":"밀리그램","ingredient_info":"",)"
                                R"("total_content":"1정 중","english_name":"Acetaminophen"})"));

        // TOTAL_CONTENT wins; labels before the first ingredient are ignored.
        Json withTotal = d;
        withTotal["TOTAL_CONTENT"] = "  2 정 ";
        // The 99 stands before any 성분명, so it belongs to no ingredient and the amount must come
        // out as 250. The main ingredient is still the one copied from `d`, which is why this
        // entry is kept.
        withTotal["MATERIAL_NAME"] = "분량 : 99|성분명 : 아세트아미노펜|분량 : 250";
        const Json second = parse_ingredient_details(withTotal);
        QCOMPARE(second.size(), size_t(1));
        QCOMPARE(str(second[0]["amount"]), QStringLiteral("250"));
        QCOMPARE(str(second[0]["total_content"]), QStringLiteral("2 정"));
    }

    void authorizedUse_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        // Two documents are joined with one space. The hexadecimal and the decimal reference name
        // the same syllable, 0xD55C being 54620. The escaped angle brackets are decoded before
        // tags are removed, so 성인 between them vanishes as if it were a tag.
        QTest::newRow("sections, references, tags")
            << useDoc("1. 두통&amp;치통<br/>") + useDoc("2. 발열 &#xD55C;&#54620; &lt;성인&gt;") << 700
            << "1. 두통&치통 2. 발열 한한";
        QTest::newRow("no section: the whole value") << "<p>  감기의   제증상</p>" << 700 << "감기의 제증상";
        QTest::newRow("exactly the limit") << QString(700, u'가') << 700 << QString(700, u'가');
        // The ellipsis counts towards the limit: 701 characters become 699 plus the ellipsis,
        // which is exactly 700.
        QTest::newRow("one over the limit") << QString(701, u'가') << 700 << QString(699, u'가') + QChar(0x2026);
        // With a limit of 12, eleven characters remain before the ellipsis: ten syllables and the
        // space. The space is trimmed, so the result is 11 long, one short of the limit.
        QTest::newRow("cut before a space is right-trimmed")
            << QString(10, u'가') + u' ' + QString(10, u'나') << 12 << QString(10, u'가') + QChar(0x2026);
        QTest::newRow("empty") << "" << 700 << "";
    }
    void authorizedUse()
    {
        QFETCH(QString, document);
        QFETCH(int, limit);
        QFETCH(QString, expected);
        QCOMPARE(parse_authorized_use(Json{{"EE_DOC_DATA", document.toStdString()}}, limit), expected);
    }

    // The product form through the base name: candidates are tried in order
    // until one finds rows, then one detail query for the exact row.
    void exactProduct_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("expectedQueries");
        // The first candidate already finds rows, so no other spelling is tried.
        QTest::newRow("base name")
            << "Tylex 500"
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=Tylex 500", "getDrugPrdtPrmsnDtlInq06 item_seq=200401234"};
        // The candidates are the input as typed, then with the hyphen as a space, then with no
        // separator. The relay holds rows for `Tylex 500` and `tylex500` only, so the first two
        // find nothing and the third ends the search.
        QTest::newRow("case and punctuation")
            << "tylex-500"
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=tylex-500", "getDrugPrdtPrmsnInq07 item_name=tylex 500",
                           "getDrugPrdtPrmsnInq07 item_name=tylex500", "getDrugPrdtPrmsnDtlInq06 item_seq=200401234"};
    }
    void exactProduct()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, expectedQueries);
        // The list mixes a row without an item number, the exact product with a numeric one, a
        // second row with the same number as text, and another product. One detail query must come
        // out of it, for the row whose base name matches the input.
        const Json rows = Json::array({row(nullptr, "번외"), row(200401234, "Tylex 500(아세트아미노펜)"),
                                       row("200401234", "Tylex 500 중복"), row("199900001", "Tylex 이알")});
        for (const char* name : {"Tylex 500", "tylex500"})
            rowsForName(QString::fromUtf8(name), rows);
        // The detail carries a different product name from the list row, so the checks below can
        // tell which of the two each output field uses.
        detailFor(QStringLiteral("200401234"),
                  Json::array({detail("타이렉스500", "[M040702]아세트아미노펜", "[M040702]Acetaminophen",
                                      useDoc("해열 및 진통").toUtf8().constData(),
                                      "성분명 : 아세트아미노펜|분량 : 500|단위 : 밀리그램")}));

        auto relay = relayClient();
        RelayMFDSClient client(relay.get());
        const auto [record, sources] = client.lookup_medication(input);
        QCOMPARE(queries(), expectedQueries);
        for (const auto& r : m_server->requests()) {
            // The header is checked on list and detail queries alike.
            QCOMPARE(r.header("X-Quillorbit-Timeout"), QByteArray("25"));
            const Json params = r.json()["params"];
            QCOMPARE(params.size(), size_t(1));
        }
        QVERIFY(record.is_object());
        QStringList keys;
        for (auto it = record.begin(); it != record.end(); ++it)
            keys << QString::fromStdString(it.key());
        // The list comparison is sensitive to order, so adding, renaming or moving a field of the
        // record fails here.
        QCOMPARE(keys, (QStringList{"input_name", "match_level", "matched_product_name", "manufacturer", "ingredients",
                                    "ingredient_names_ko", "ingredient_names_en", "ingredient_details", "authorized_use",
                                    "official_basis", "item_seq", "approval_status"}));
        // The input comes back as typed, even when another spelling found the rows.
        QCOMPARE(str(record["input_name"]), input);
        QCOMPARE(str(record["match_level"]), QStringLiteral("product"));
        // The product name is taken from the detail, whereas the source title checked further down
        // uses the name in the list row.
        QCOMPARE(str(record["matched_product_name"]), QStringLiteral("타이렉스500"));
        QCOMPARE(str(record["item_seq"]), QStringLiteral("200401234"));
        QCOMPARE(record["ingredients"], Json::array({"Acetaminophen (아세트아미노펜)"}));
        QCOMPARE(str(record["official_basis"]), QStringLiteral("해열 및 진통"));
        QCOMPARE(str(record["approval_status"]), QStringLiteral("정상"));
        QCOMPARE(sources.size(), size_t(1));
        QCOMPARE(str(sources[0]["title"]), QStringLiteral("식약처 의약품 제품 허가정보 — Tylex 500(아세트아미노펜)"));
        QCOMPARE(str(sources[0]["provider"]), QStringLiteral("MFDS"));
        QVERIFY(str(sources[0]["url"]).endsWith(QLatin1String("/pbp/CCBBB01/getItemDetail?itemSeq=200401234")));
    }

    // An ingredient name: up to five details, the shortest Korean name as
    // the standard, three representatives, one basis entry per distinct use.
    void ingredientForm()
    {
        Json rows = Json::array();
        // Six rows, 1001 to 1006, are one more than the five details that may be asked. The
        // temporary string behind c_str() lives until the end of the statement, by which time
        // row() has copied it into the JSON.
        for (int i = 1; i <= 6; ++i)
            rows.push_back(row(std::to_string(1000 + i), ("메트정" + std::to_string(i)).c_str()));
        rowsForName(QStringLiteral("metformin"), rows);
        const QByteArray use = useDoc("제2형 당뇨병").toUtf8();
        detailFor("1001", Json::array({detail("메트정1", "[C1]메트포르민염산염", "[C1]Metformin Hydrochloride", use.constData())}));
        // The wanted ingredient comes second here, so a match must look at every main ingredient
        // of a product and not just the first.
        detailFor("1002", Json::array({detail("메트정2", "[C1]다파글리플로진|[C2]메트포르민염산염",
                                              "[C1]Dapagliflozin|[C2]Metformin Hydrochloride", use.constData())}));
        // This detail has the shortest Korean name, 메트포르민, without the salt. It sets the standard
        // name of the whole record although it is third in line, and its empty use text adds
        // nothing to the basis.
        detailFor("1003", Json::array({detail("메트정3", "[C1]메트포르민", "[C1]Metformin", "")}));
        detailFor("1004", Json::array());  // no detail row: skipped
        // The use differs from the first one by a trailing space only, which must not make it a
        // distinct use.
        detailFor("1005", Json::array({detail("메트정5", "[C1]메트포르민염산염", "[C1]Metformin Hydrochloride",
                                              useDoc("제2형 당뇨병 ").toUtf8().constData())}));

        auto relay = relayClient();
        RelayMFDSClient client(relay.get());
        const auto [record, sources] = client.lookup_medication(QStringLiteral("metformin"));
        // 1004 is asked and returns nothing, yet it still counts as one of the five: 1005 is the
        // last query and 1006 is never sent.
        QCOMPARE(queries(), (QStringList{"getDrugPrdtPrmsnInq07 item_name=metformin",
                                         "getDrugPrdtPrmsnDtlInq06 item_seq=1001", "getDrugPrdtPrmsnDtlInq06 item_seq=1002",
                                         "getDrugPrdtPrmsnDtlInq06 item_seq=1003", "getDrugPrdtPrmsnDtlInq06 item_seq=1004",
                                         "getDrugPrdtPrmsnDtlInq06 item_seq=1005"}));
        QCOMPARE(str(record["match_level"]), QStringLiteral("ingredient"));
        QCOMPARE(str(record["matched_product_name"]), QStringLiteral("Metformin (메트포르민)"));
        QCOMPARE(record["ingredient_names_en"], Json::array({"Metformin"}));
        // The record stands for an ingredient that several products share, so it names no single
        // manufacturer.
        QCOMPARE(str(record["manufacturer"]), QString());
        QCOMPARE(str(record["approval_status"]), QStringLiteral("성분명 확인"));
        // Four details are usable, 1001, 1002, 1003 and 1005, and the first three of them become
        // the representatives.
        QCOMPARE(record["representative_approvals"].size(), size_t(3));
        QCOMPARE(str(record["representative_approvals"][1]["item_name"]), QStringLiteral("메트정2"));
        // Only 메트정1 is cited: 메트정2 has the same use and 메트정3 has none.
        QCOMPARE(str(record["official_basis"]),
                 QStringLiteral("식약처 허가 품목의 주성분으로 확인됨. 대표 허가 품목 효능·효과 — 메트정1: 제2형 당뇨병"));
        // One source per representative, in the same order, so the third points to item 1003.
        QCOMPARE(sources.size(), size_t(3));
        QVERIFY(str(sources[2]["url"]).endsWith(QLatin1String("itemSeq=1003")));
    }

    void ingredientFormStandardName()
    {
        // The product is called 가, which does not match the input, so the lookup has to go on to
        // the ingredients in its detail.
        rowsForName(QStringLiteral("metformin"), Json::array({row("1", "가")}));
        detailFor("1", Json::array({detail("가", "[C1]메트포르민염산염", "[C1]Metformin Hydrochloride", "")}));
        auto relay = relayClient();
        RelayMFDSClient client(relay.get());
        const auto [record, sources] = client.lookup_medication(QStringLiteral("metformin"));
        // With a single detail there is no shorter name to prefer, so the salt stays in the
        // standard name.
        QCOMPARE(str(record["matched_product_name"]), QStringLiteral("Metformin Hydrochloride (메트포르민염산염)"));
        // No representative has a use text here, so the basis falls back to a general sentence
        // that sends the reader to the individual product's permit.
        QCOMPARE(str(record["official_basis"]),
                 QStringLiteral("식약처 허가 품목의 주성분으로 확인됨. 특정 제품·제형·용량을 지정하지 않았으므로 제품별 "
                                "효능·효과는 해당 품목 허가정보를 별도로 확인해야 함."));
        QCOMPARE(sources.size(), size_t(1));
    }

    // Names that end unresolved, and what was (not) asked for them.
    void unresolved_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<Json>("rows");
        QTest::addColumn<Json>("details");
        QTest::addColumn<QStringList>("expectedQueries");
        const Json exactRows = Json::array({row("7", "보람정"), row("8", "보람정 서방")});
        // The exact row decides the route. Once its detail comes back empty the lookup stops; had
        // it gone on to treat the input as an ingredient, item 8 would have been queried too.
        QTest::newRow("exact product whose detail fails is no ingredient")
            << "보람정" << exactRows << Json{{"7", Json::array()}}
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=보람정", "getDrugPrdtPrmsnDtlInq06 item_seq=7"};
        // The detail exists but names no main ingredient, and a product without ingredients counts
        // as unresolved.
        QTest::newRow("exact product without main ingredients")
            << "보람정" << exactRows << Json{{"7", Json::array({detail("보람정", "", "", "")})}}
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=보람정", "getDrugPrdtPrmsnDtlInq06 item_seq=7"};
        const Json other = Json{{"7", Json::array({detail("보람정", "삭사글립틴", "Saxagliptin", "")})}};
        // 보람 is not the full product name, so it is tried as an ingredient. Item 7 is asked, but
        // its ingredient is 삭사글립틴 and nothing matches.
        QTest::newRow("ingredient matching no detail")
            << "보람" << Json::array({row("7", "보람정")}) << other
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=보람", "getDrugPrdtPrmsnDtlInq06 item_seq=7"};
        // The comparison key of this input is empty, and empty text is contained in every string,
        // so it must never be used for matching. The list query is still sent.
        QTest::newRow("punctuation only: nothing to compare, no detail asked")
            << "???" << Json::array({row("7", "보람정")}) << other << QStringList{"getDrugPrdtPrmsnInq07 item_name=???"};
        // The relay returns a row, but a Cyrillic name gets no detail query at all.
        QTest::newRow("another script")
            << "Аспирин" << Json::array({row("7", "보람정")}) << other
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=Аспирин"};
        // Each candidate is shorter than the last: the full input, then without the strength 5mg,
        // then without the dosage form 정.
        QTest::newRow("no rows for any candidate")
            << "다온정 5mg" << Json::array() << Json::object()
            << QStringList{"getDrugPrdtPrmsnInq07 item_name=다온정 5mg", "getDrugPrdtPrmsnInq07 item_name=다온정",
                           "getDrugPrdtPrmsnInq07 item_name=다온"};
    }
    void unresolved()
    {
        QFETCH(QString, input);
        QFETCH(Json, rows);
        QFETCH(Json, details);
        QFETCH(QStringList, expectedQueries);
        m_server->patchState(Json{{"relay", {{"medications", rows}}}});
        for (auto it = details.begin(); it != details.end(); ++it)
            detailFor(QString::fromStdString(it.key()), it.value());
        auto relay = relayClient();
        RelayMFDSClient client(relay.get());
        const auto [record, sources] = client.lookup_medication(input);
        // An unresolved name is an ordinary result, a null record with no sources, and not an
        // exception, even when the detail query found nothing.
        QVERIFY(record.is_null());
        QVERIFY(sources.empty());
        QCOMPARE(queries(), expectedQueries);
    }

    // The reply forms of a query.
    void replyForms_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<int>("status");
        // A value of -1 marks the rows where the request must throw; 0 is a valid, empty result.
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("error");
        const QString format = QStringLiteral("식약처 API 응답 형식이 올바르지 않습니다.");
        // Three items give two rows, because the bare number among them is not an object and is
        // skipped.
        QTest::newRow("list") << Json{{"data", {{"body", {{"items", Json::array({Json{{"A", 1}}, 3, Json{{"B", 2}}})}}}}}}
                              << 200 << 2 << "";
        // A lone object in place of a list counts as one row.
        QTest::newRow("one object") << Json{{"data", {{"body", {{"items", {{"ITEM_SEQ", "1"}}}}}}}} << 200 << 1 << "";
        QTest::newRow("no body") << Json{{"data", Json::object()}} << 200 << 0 << "";
        // Empty text for `items` means no rows, whereas the next two entries, with other text or a
        // number there, are format errors.
        QTest::newRow("empty items") << Json{{"data", {{"body", {{"items", ""}}}}}} << 200 << 0 << "";
        QTest::newRow("items as text") << Json{{"data", {{"body", {{"items", "행 없음"}}}}}} << 200 << -1 << format;
        QTest::newRow("items as number") << Json{{"data", {{"body", {{"items", 3}}}}}} << 200 << -1 << format;
        QTest::newRow("no data") << Json{{"body", {{"items", Json::array()}}}} << 200 << -1 << format;
        QTest::newRow("data not an object") << Json{{"data", "x"}} << 200 << -1 << format;
        // A relay failure keeps the message that belongs to its own code and is not reported as a
        // format error.
        QTest::newRow("relay error") << Json{{"error", "provider_http_503"}} << 503 << -1
                                     << relay::message_for_code(QStringLiteral("provider_http_503"));
    }
    void replyForms()
    {
        QFETCH(Json, reply);
        QFETCH(int, status);
        QFETCH(int, rows);
        QFETCH(QString, error);
        m_server->script(Json{{"path", "/v1/medications/query"}, {"status", status}, {"json", reply}});
        auto relay = relayClient();
        RelayMFDSClient client(relay.get());
        try {
            const Json got = client._request(QStringLiteral("getDrugPrdtPrmsnInq07"), Json{{"item_name", "가"}});
            // A size can never equal -1, so a reply that should have failed but returned is caught
            // by this comparison.
            QCOMPARE(int(got.size()), rows);
        } catch (const MFDSAPIError& e) {
            // The reverse case: an exception in a row that expects a result fails here, since its
            // count is not -1.
            QCOMPARE(rows, -1);
            QCOMPARE(e.message(), error);
        }
        // One request for every row, the 503 included, shows that _request() does not retry.
        QCOMPARE(m_server->requests().size(), 1);
    }

    void detailWithoutRows()
    {
        detailFor(QStringLiteral("55"), Json::array());
        auto relay = relayClient();
        RelayMFDSClient client(relay.get());
        try {
            // Called directly, a missing detail is an error that names the item number;
            // lookup_medication() absorbs the same condition, as the empty detail 1004 in
            // ingredientForm() shows.
            client.product_detail(QStringLiteral("55"));
            QFAIL("a missing detail must fail");
        } catch (const MFDSAPIError& e) {
            QCOMPARE(e.message(), QStringLiteral("식약처 상세 허가정보가 없습니다: 55"));
        }
    }

    // A list of names through the environment's relay: request order,
    // unresolved names, sources unique by url; a failing list query ends it.
    void researchFromEnvironment()
    {
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        // A failed QCOMPARE returns from the function early, so the variables are cleared by a
        // guard and not by lines at the end.
        const auto restore = qScopeGuard([] {
            qunsetenv("QUILLORBIT_UPDATE_TOKEN");
            qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        });
        rowsForName(QStringLiteral("타이렉스"), Json::array({row("1", "타이렉스")}));
        // Both names lead to the same row. For 타이렉스 it is the product itself; for 아세트아미노펜 the
        // product name does not match but its ingredient does.
        rowsForName(QStringLiteral("아세트아미노펜"), Json::array({row("1", "타이렉스")}));
        detailFor("1", Json::array({detail("타이렉스", "아세트아미노펜", "Acetaminophen", "")}));

        const Json result = research_medications_from_env(
            {QStringLiteral(" 타이렉스 "), QStringLiteral(""), QStringLiteral("없는약"), QStringLiteral("아세트아미노펜")});
        // Of the four inputs, two resolve, the empty one is dropped without being reported, and
        // 없는약 is listed as unresolved. The first input comes back without its outer spaces.
        QCOMPARE(result["products"].size(), size_t(2));
        QCOMPARE(str(result["products"][0]["input_name"]), QStringLiteral("타이렉스"));
        QCOMPARE(str(result["products"][1]["match_level"]), QStringLiteral("ingredient"));
        QCOMPARE(result["unresolved"], Json::array({"없는약"}));
        // Both products cite item 1 and so share one page address, which leaves a single source.
        QCOMPARE(result["grounding_sources"].size(), size_t(1));

        m_server->reset(true);
        m_server->script(Json{{"path", "/v1/medications/query"}, {"status", 401}, {"json", {{"error", "registration_required"}}}});
        // A refused list query must throw; listing the name as unresolved would make a failed
        // registration look like a medicine that does not exist.
        QVERIFY_THROWS_EXCEPTION(MFDSAPIError, research_medications_from_env({QStringLiteral("타이렉스")}));
    }
};

// A QCoreApplication is enough, so the test runs without a display. The .moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMfdsClient)
#include "test_mfds_client.moc"
