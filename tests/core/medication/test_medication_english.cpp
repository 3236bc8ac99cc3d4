// English ingredient labels: the translation check as a table, labels the
// record already proves, one translation call at most per enrichment, and
// the real translation request through the worker child and the loopback
// relay.
#include "core/medication/medication_english.h"
#include "json_testing.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QtTest>

using namespace qo;
using namespace qo::medication;

namespace {

const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");

// A value of another JSON type reads as an empty string, so a comparison fails with both sides
// printed instead of get throwing a type error.
QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// A translator that records its calls and answers from a table.
struct Translator {
    // Starts as an empty object, so a test that sets no answers gets a translator that translates
    // nothing.
    Json answers = Json::object();
    QList<QStringList> calls;
    // The lambda captures this, so the Translator must outlive the returned function. It reads
    // answers at call time, so a test may fill them in at any point before the enrichment runs.
    LabelTranslator fn()
    {
        return [this](const QStringList& labels) {
            // Recorded before the answer is returned, one list per call, so a test can check the
            // number of calls as well as the labels and their order.
            calls << labels;
            return answers;
        };
    }
};

// Wraps the text the way the relay delivers a generate answer: the string sits at
// data.candidates[0].content.parts[0].text. JSON inside that text stays an escaped string here,
// and the code under test has to parse it a second time.
Json generateReply(const QString& text)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text.toStdString()}}})}}}}})}}}}}};
}

} // namespace

// Works from the smallest rule outwards: unit words, the check of one label, enrichment with a
// recorded translator, the printed detail lines, and last the request itself. The enrichment tests
// take a function in place of the network, so just the last test needs the worker executable and
// the loopback server.
class TestMedicationEnglish : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void units()
    {
        // The long unit words contain the short ones: replacing 리터 before 밀리리터 would leave 5밀리L,
        // and 그램 before 마이크로그램 would leave 10마이크로g. The outer spaces go, while the spacing between
        // amounts stays.
        QCOMPARE(english_units(QStringLiteral(" 10마이크로그램 / 5밀리리터, 2리터 1그램 3킬로그램 100국제단위 ")),
                 QStringLiteral("10mcg / 5mL, 2L 1g 3kg 100IU"));
    }

    void translation_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("valid");
        // The base case: 밀리그램 counts as mg, so both sides carry the number 500 and the unit mg.
        QTest::newRow("same numbers and unit") << "아세트아미노펜 500밀리그램" << Json("Acetaminophen 500 mg") << true;
        QTest::newRow("upper-case unit is no unit") << "아세트아미노펜 500밀리그램" << Json("Acetaminophen 500 MG") << false;
        // The amounts are equal in value but still refused. The check compares 1 with 1000 and g
        // with mg as written and does no arithmetic, so a translator may not convert.
        QTest::newRow("conversion") << "세프트리악손 1그램" << Json("Ceftriaxone 1000 mg") << false;
        QTest::newRow("original and base amounts")
            << "아목시실린수화물 574밀리그램(아목시실린으로서 500밀리그램)"
            << Json("Amoxicillin Hydrate 574 mg (as amoxicillin 500 mg)") << true;
        // 마이크로그램 is matched by µg here and by mcg in the next row, so the spellings of the unit
        // are brought together before they are compared.
        QTest::newRow("micro sign") << "시아노코발라민 10마이크로그램" << Json("Cyanocobalamin 10 µg") << true;
        QTest::newRow("mcg") << "시아노코발라민 10마이크로그램" << Json("Cyanocobalamin 10 mcg") << true;
        QTest::newRow("ml and mL") << "시럽 5밀리리터" << Json("Syrup 5 ml") << true;
        // 0.5 and 0.50 are the same number but different text, and an added zero is enough to
        // refuse the label.
        QTest::newRow("numbers compared as text") << "0.5%" << Json("Solution 0.50%") << false;
        QTest::newRow("Korean name kept") << "아세트아미노펜" << Json("Acetaminophen (아세트아미노펜)") << false;
        // A lone ㅇ lies outside the Unicode block of whole Hangul syllables, so a check for that
        // block alone would let this label through.
        QTest::newRow("compatibility jamo") << "아세트아미노펜" << Json("Acetaminophen ㅇ") << false;
        // The letters of the unit are enough to make a label, even with no ingredient name. The
        // next row has the same number on both sides but no letter at all, and fails.
        QTest::newRow("no letters") << "500밀리그램" << Json("500 mg") << true;
        QTest::newRow("only digits") << "500" << Json("500") << false;
        QTest::newRow("empty") << "아세트아미노펜" << Json("  ") << false;
        // A value that is not a string gives false and does not throw, so a malformed answer can
        // be treated like a wrong one.
        QTest::newRow("not text") << "아세트아미노펜" << Json(5) << false;
        // If mgs were read as mg, the translation would have a unit that the source lacks and the
        // row would fail.
        QTest::newRow("unit glued to a word is no unit") << "리도카인 2%" << Json("Lidocaine 2 % (mgs)") << true;
        // The units agree, mg twice on both sides, so the row fails on the missing 2 alone.
        // Numbers and units both have to match.
        QTest::newRow("a number dropped") << "A 1밀리그램 2밀리그램" << Json("A 1 mg mg") << false;
    }
    void translation()
    {
        QFETCH(QString, source);
        QFETCH(Json, value);
        QFETCH(bool, valid);
        QCOMPARE(valid_translation(source, value), valid);
    }

    // Permit names in matching lists label both the Korean name and its
    // display form; no call is made for them.
    void permitNamesNeedNoCall()
    {
        // The Korean and English name lists correspond by position. That pair gives the label for
        // 아세트아미노펜 and also for the combined form in ingredients.
        const Json research{
            {"products",
             Json::array({Json{{"ingredients", Json::array({"Acetaminophen (아세트아미노펜)"})},
                               {"ingredient_names_ko", Json::array({"아세트아미노펜"})},
                               {"ingredient_names_en", Json::array({"Acetaminophen"})},
                               {"ingredient_details", Json::array({Json{{"name", "아세트아미노펜"}, {"amount", "500"},
                                                                        {"unit", "밀리그램"}, {"ingredient_info", ""}}})}}})}};
        Translator t;
        const Json enriched = enrich_english_ingredients(research, t.fn());
        QVERIFY(t.calls.isEmpty());
        QCOMPARE(enriched["products"][0]["english_labels"],
                 (Json{{"아세트아미노펜", "Acetaminophen"}, {"Acetaminophen (아세트아미노펜)", "Acetaminophen"}}));
        QCOMPARE(ingredient_labels(enriched["products"][0]), QStringList{"Acetaminophen"});
        // The name is looked up in the new labels, 밀리그램 becomes mg, and the empty ingredient_info
        // adds no part and no trailing separator.
        QCOMPARE(ingredient_details_for(enriched["products"][0]), QStringList{"Acetaminophen · 500 mg"});
        // Only the labels field changed.
        Json withoutLabels = enriched;
        withoutLabels["products"][0].erase("english_labels");
        QCOMPARE(withoutLabels, research);
    }

    // Missing labels go out once, distinct, in first-seen order; a stored
    // label that fails the check is dropped and translated again.
    void missingLabelsTranslatedOnce()
    {
        // The stored Ceftriaxone label turns 1 g into 1000 mg and fails the check, while Lidocaine
        // passes and is kept. Two labels are repeated on purpose: 메트포르민염산염 within the approval,
        // and 세프트리악손 1그램 in the second product.
        const Json research{
            {"products",
             Json::array({Json{{"ingredients", Json::array({"세프트리악손 1그램", "리도카인"})},
                               {"english_labels", {{"세프트리악손 1그램", "Ceftriaxone 1000 mg"}, {"리도카인", "Lidocaine"}}},
                               {"representative_approvals",
                                Json::array({Json{{"ingredients", Json::array({"메트포르민염산염"})},
                                                  {"ingredient_details",
                                                   Json::array({Json{{"name", "메트포르민염산염"},
                                                                     {"ingredient_info", "메트포르민으로서 390밀리그램"}}})}}})}},
                          Json{{"ingredients", Json::array({"세프트리악손 1그램"})}}})}};
        Translator t;
        // The spaces around this answer are deliberate: the stored label is expected without them.
        t.answers = Json{{"세프트리악손 1그램", " Ceftriaxone 1 g "},
                         {"메트포르민염산염", "Metformin Hydrochloride"},
                         {"메트포르민으로서 390밀리그램", "as metformin 390 mg"}};
        const Json enriched = enrich_english_ingredients(research, t.fn());
        // One call with three labels. The product's own ingredients come first, then the
        // approval's ingredients, then its detail texts. 리도카인 is absent because its stored label
        // was good.
        QCOMPARE(t.calls, (QList<QStringList>{{"세프트리악손 1그램", "메트포르민염산염", "메트포르민으로서 390밀리그램"}}));
        QCOMPARE(enriched["products"][0]["english_labels"],
                 (Json{{"리도카인", "Lidocaine"},
                       {"세프트리악손 1그램", "Ceftriaxone 1 g"},
                       {"메트포르민염산염", "Metformin Hydrochloride"},
                       {"메트포르민으로서 390밀리그램", "as metformin 390 mg"}}));
        // The label was requested once, yet each product that uses it gets its own copy. The
        // second product receives none of the labels that belong to the first.
        QCOMPARE(enriched["products"][1]["english_labels"], (Json{{"세프트리악손 1그램", "Ceftriaxone 1 g"}}));
        QVERIFY(has_english_ingredients(enriched["products"][0]));
        // With an approval as second argument the details come from the approval and the labels
        // still from the product. This detail has no amount or unit, so the line goes straight
        // from the name to the info text.
        QCOMPARE(ingredient_details_for(enriched["products"][0], enriched["products"][0]["representative_approvals"][0]),
                 QStringList{"Metformin Hydrochloride · as metformin 390 mg"});
    }

    // Each row is a different way for the translator to fail on the same label. All end in the
    // same message, which names the Korean source label so that the user can see what is
    // unresolved.
    void translationFailures_data()
    {
        QTest::addColumn<Json>("answers");
        QTest::addColumn<QString>("error");
        QTest::newRow("left empty") << Json{{"아세트아미노펜 500밀리그램", ""}}
                                    << "성분의 영문 표기를 확인하지 못했습니다: 아세트아미노펜 500밀리그램";
        QTest::newRow("number changed") << Json{{"아세트아미노펜 500밀리그램", "Acetaminophen 0.5 g"}}
                                        << "성분의 영문 표기를 확인하지 못했습니다: 아세트아미노펜 500밀리그램";
        QTest::newRow("Hangul kept") << Json{{"아세트아미노펜 500밀리그램", "Acetaminophen 500 mg (아세트아미노펜)"}}
                                     << "성분의 영문 표기를 확인하지 못했습니다: 아세트아미노펜 500밀리그램";
        QTest::newRow("missing") << Json::object() << "성분의 영문 표기를 확인하지 못했습니다: 아세트아미노펜 500밀리그램";
    }
    void translationFailures()
    {
        QFETCH(Json, answers);
        QFETCH(QString, error);
        Translator t;
        t.answers = answers;
        try {
            enrich_english_ingredients(Json{{"products", Json::array({Json{{"ingredients", Json::array({"아세트아미노펜 500밀리그램"})}}})}},
                                       t.fn());
            QFAIL("an unchecked label must fail the enrichment");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), error);
        }
    }

    void productWithoutTargetsIsIncomplete()
    {
        // The first product is translated correctly, so the failure comes from the second, which
        // has no ingredient to label. There is no label to name, hence the general message.
        try {
            enrich_english_ingredients(
                Json{{"products", Json::array({Json{{"ingredients", Json::array({"가"})}}, Json{{"ingredients", Json::array()}}})}},
                [](const QStringList&) { return Json{{"가", "Ga"}}; });
            QFAIL("a product without labels is not complete");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QStringLiteral("일부 성분의 영문 표기가 완전하지 않습니다."));
        }
    }

    void detailLines()
    {
        // Covers the parts that may be absent: the 3 is skipped as no object, and the entry with
        // blank fields gives no line. The first name comes from its own english_name, since the
        // table passed in lacks it, and the second comes from that table.
        const Json details = Json::array({3,
                                          Json{{"name", "아세트아미노펜"}, {"english_name", "Acetaminophen"}, {"amount", " 500 "},
                                               {"unit", "밀리그램"}, {"ingredient_info", "KP"}},
                                          Json{{"name", ""}, {"amount", ""}, {"unit", ""}},
                                          Json{{"name", "카페인"}, {"amount", "50"}}});
        QCOMPARE(ingredient_detail_lines(details, Json{{"카페인", "Caffeine"}}),
                 (QStringList{"Acetaminophen · 500 mg · KP", "Caffeine · 50"}));
    }

    // The translation request as the relay receives it, and the answer forms.
    void translateThroughTheWorker_data()
    {
        // The answer is the raw model text. An empty error means the call must succeed, and *
        // accepts any message as long as an InvalidValueError is thrown.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("error");
        QTest::newRow("fenced answer") << "```json\n{\"translations\": {\"아세트아미노펜\": \"Acetaminophen\"}}\n```" << "";
        QTest::newRow("translations not an object") << "{\"translations\": [\"Acetaminophen\"]}"
                                                    << "성분 영문 표기 응답 형식이 올바르지 않습니다.";
        QTest::newRow("prose") << "Acetaminophen" << "*";
    }
    void translateThroughTheWorker()
    {
        QFETCH(QString, answer);
        QFETCH(QString, error);
        test::TempHome home;
        test::TestServerProcess server;
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
        // A failing QCOMPARE returns from the function at once, so the variables are cleared by a
        // guard. Otherwise the next test would inherit the token and the address of a server that
        // is gone.
        const auto restore = qScopeGuard([] {
            qunsetenv("QUILLORBIT_UPDATE_TOKEN");
            qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        });
        // The reply has to be queued before the call below, which waits for the relay's answer.
        server.script(generateReply(answer));
        // Replaces just the choice of program: the worker is the built executable, so the request
        // passes through a real child process.
        struct BuiltWorker : ResearchHost {
            ai::WorkerCall worker_call() const override
            {
                ai::WorkerCall call;
                call.executable = test::quillorbitExe();
                return call;
            }
        };
        const settings::Settings config =
            settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}, {"save_specimen", true}});
        try {
            // The second label contains quotation marks to show how labels are escaped in the
            // prompt. The scripted answer leaves it out and the call still succeeds: a missing
            // label is noticed later, by the enrichment.
            const Json translations = translate_ingredient_labels({"아세트아미노펜", "\"따옴표\""}, config, BuiltWorker());
            QVERIFY(error.isEmpty());
            QCOMPARE(translations, (Json{{"아세트아미노펜", "Acetaminophen"}}));
        } catch (const InvalidValueError& e) {
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            if (error != QLatin1String("*"))
                QCOMPARE(e.message(), error);
        }
        // Checked after the try block so that it holds for the failing rows too: an unusable
        // answer is not followed by a second request.
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        const Json body = requests[0].json();
        QCOMPARE(str(body["kind"]), QStringLiteral("generate"));
        QVERIFY(!body["payload"].contains("tools"));
        QCOMPARE(requests[0].header("X-Quillorbit-Timeout"), QByteArray("90"));
        const QString text = str(body["payload"]["contents"][0]["parts"][0]["text"]);
        QVERIFY(text.startsWith(QStringLiteral("Translate supplied Korean pharmaceutical ingredient labels into standard English.")));
        // The labels close the prompt as a JSON array, with Hangul kept as it is and inner
        // quotation marks escaped. The whole text is printed on failure because a plain QVERIFY
        // would not show what differed.
        QVERIFY2(text.endsWith(QStringLiteral("\n\nReturn only JSON: "
                                              "{\"translations\":{\"exact source label\":\"English label\"}}.\n"
                                              "[\"아세트아미노펜\", \"\\\"따옴표\\\"\"]")),
                 qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestMedicationEnglish)
#include "test_medication_english.moc"
