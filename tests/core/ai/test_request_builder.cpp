// The request builder and answer parser: what the model is told for each
// kind of entry and pass, and how its answer is read back.

#include "core/ai/ai_client.h"
#include "core/ai/request_builder.h"
#include "core/ai/worker_failure_text.h"
#include "core/prompts/auto_composition.h"
#include "core/records/panel_contracts.h"
#include "core/records/patient_link.h"

#include "json_testing.h"

#include <QImage>
#include <QSet>
#include <QtTest>

using namespace qo;
using namespace qo::ai;

// Builds requests from small made-up images and JSON entries and checks the plan that
// build_request returns, then feeds hand-written replies to the parsers and odd values to the
// client settings. Plans are read as data, mostly through promptText, declarationNames and
// toolMode, and are not sent. A slot ending in _data fills a table, and the slot with the same
// base name runs once per row, so the column names and types there must match its QFETCH lines.
// The two types declared here need metatypes because they travel through those tables.
Q_DECLARE_METATYPE(qo::ai::SpecimenStage)
Q_DECLARE_METATYPE(qo::ai::RequestContext)

namespace {

// The expected text of the gate, including the blank line that ends it, so the next block can be
// appended directly. firstPassWithSaving and firstPassWithoutStorage compare the whole prompt
// against it, so a change of one character in the builder's wording must be made here too.
const QString kGate = QStringLiteral(
    "[1차 즉시 복사 추출 — 이 지시가 아래 모든 예시보다 우선]\n"
    "프롬프트의 예시, 균명, 내성명, 결과 문구는 출력 형식 예시일 뿐 이미지 근거가 아니다.\n"
    "- 이미지에 실제로 보이는 문자와 결과만 추출한다. 보이지 않는 날짜, 검체, 균명, 내성, 감수성, 표현형을 추론하거나 "
    "예시에서 복사하지 않는다.\n"
    "- 환자정보·조회기간·메뉴만 보이고 실질적인 문서 본문이나 검사 결과표가 없으면 검체 결과로 분류하거나 "
    "prepare_specimen_result를 호출하지 않는다.\n"
    "- 양성 결과와 구조화 값은 반드시 현재 이미지에 직접 보이는 근거가 있을 때만 작성한다.\n\n");
// The last words of kGate with their blank line. medicationOpinionBlocks joins a heading to them
// to prove that the block comes directly after the gate.
const QString kGateTail = QStringLiteral("반드시 현재 이미지에 직접 보이는 근거가 있을 때만 작성한다.\n\n");
// Opens the prompt of the saving pass, where it takes the place the entry's own system text has in
// the first pass.
const QString kVerifierSystem = QStringLiteral(
    "You are a strict medical source-and-contract verifier. Do not rewrite, summarize, or create clinical text. Verify "
    "raw facts against the images and verify deterministic calculations, normalization, and template text against the "
    "supplied output contract. Return exactly one verification function call.");
// Only the opening words of a passage on microbiology timelines with several dates or specimens,
// enough to tell whether the passage was included.
const QString kPassageB = QStringLiteral("- 여러 날짜/검체가 있는 미생물 타임라인에서는");
// The rule for a result table that is cut off. It is expected in just those cases where
// pcr_capture_policy returns text.
const QString kPassageD = QStringLiteral("- 결과표가 잘렸으면 reason_code='incomplete_capture'로 review_specimen_candidate를 호출한다.\n");

// Makes images that differ from one another: pictures(3) has widths 8, 9 and 10 and three red
// values. With identical images the tests could not notice a swapped order. A count of 0 gives the
// empty list used for the "no image" row.
QList<PngImage> pictures(int count)
{
    QList<PngImage> list;
    for (int i = 0; i < count; ++i) {
        QImage image(8 + i, 6, QImage::Format_RGB32);
        // Red grows by 10 per image, so a count above 26 would leave the 0 to 255 range of QColor.
        image.fill(QColor(10 * i, 20, 30));
        list << PngImage::fromImage(image);
    }
    return list;
}

// Sets both flags that follow the model name. The mixed case, with only the second flag set, is
// written out in saveStageWithoutToolsSendsEntryUnchanged.
RequestContext storageOn(const QString& model = QStringLiteral("gemini-3.7-flash"))
{
    return RequestContext{model, true, true};
}

RequestContext storageOff(const QString& model = QStringLiteral("gemini-3.7-flash"))
{
    return RequestContext{model, false, false};
}

// An entry whose values leave traces in the prompt. The routing names save_specimen_result twice
// to show that every occurrence is renamed, the blanks around FEEDBACK show that it is not
// trimmed, and keys 1 and 8 select the capture rules.
Json defaultAuto()
{
    return Json{{"system", "SYS"},
                {"user", "USER"},
                {"specimen_routing", "call save_specimen_result or not; save_specimen_result again"},
                {"review_feedback", "  FEEDBACK  "},
                {"verification_rules", "RULES"},
                {"_auto_keys", Json::array({"1", "8"})},
                {"_prompt_identity", {{"base", "P-x"}}}};
}

// An entry with its own system and user texts and an "auto" object, but without routing, feedback
// or _auto_keys, so any such text in a prompt would have come from the builder.
Json customAuto()
{
    return Json{{"system", "내 시스템"},
                {"user", "내 프롬프트"},
                {"auto", {{"version", 1}, {"name", "내 Auto"}}},
                {"_auto_storage", "patient-storage-v1"}};
}

// The registration number is a string so that its leading zeros survive. The key order matters as
// well: verificationGatePassages compares the printed object in this order, which is not
// alphabetical.
Json candidate() { return Json{{"regnum", "00012345"}, {"test", "other"}, {"formatted_text", "결과"}}; }

// The prompt is the first part of the first content, and images come after it. This does not fit a
// plan of kind "search", which keeps its text in payload["input"].
QString promptText(const RequestPlan& plan)
{
    return QString::fromStdString(plan.payload["contents"][0]["parts"][0]["text"].get<std::string>());
}

// Collects function names across the tools in payload order, which matters because several tests
// check the first name. A tool without functionDeclarations, such as google_search, adds nothing,
// and a payload without tools gives an empty list.
QStringList declarationNames(const RequestPlan& plan)
{
    QStringList names;
    if (!plan.payload.contains("tools"))
        return names;
    for (const Json& tool : plan.payload["tools"])
        for (const Json& d : tool.value("functionDeclarations", Json::array()))
            names << QString::fromStdString(d["name"].get<std::string>());
    return names;
}

// In the Gemini API, AUTO lets the model answer with text or a call, while ANY forces a call. An
// empty string means the payload has no toolConfig.
QString toolMode(const RequestPlan& plan)
{
    if (!plan.payload.contains("toolConfig"))
        return {};
    return QString::fromStdString(plan.payload["toolConfig"]["functionCallingConfig"]["mode"].get<std::string>());
}

} // namespace

// Holds no fields: each test builds its own entry and options, so the tests do not depend on their
// order.
class TestRequestBuilder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstPassWithSaving()
    {
        const RequestPlan plan = build_request(storageOn(), pictures(1), defaultAuto(), SpecimenStage::Prepare, {});
        QVERIFY(!plan.immediate);
        const QString text = promptText(plan);
        // System, then the gate, the feedback rules (exactly as built, blanks
        // included), the user's prompt and the routing.
        // The capture-boundary rules of the checked items follow the System text.
        const QString policy = records::pcr_capture_policy(QStringList{QStringLiteral("1"), QStringLiteral("8")});
        // An empty policy would let the comparison below pass without showing where the capture
        // rules go.
        QVERIFY(!policy.isEmpty());
        QCOMPARE(text, QStringLiteral("SYS\n\n") + policy + QStringLiteral("\n\n") + kGate
                           + QStringLiteral("  FEEDBACK  \n\nUSER\n\ncall prepare_specimen_result or not; "
                                            "prepare_specimen_result again"));
        // The old name is not contained in prepare_specimen_result, so finding it nowhere proves
        // that both occurrences in the routing were replaced.
        QVERIFY(!text.contains(QStringLiteral("save_specimen_result")));
        QCOMPARE(declarationNames(plan).first(), QStringLiteral("prepare_specimen_result"));
        QCOMPARE(toolMode(plan), QStringLiteral("AUTO"));
        // The image follows the text as inline PNG data.
        const Json& image = plan.payload["contents"][0]["parts"][1]["inline_data"];
        QCOMPARE(QString::fromStdString(image["mime_type"].get<std::string>()), QStringLiteral("image/png"));
        // PNG files start with a fixed signature, so their base64 text starts with the same
        // characters whatever the picture shows.
        QVERIFY(QByteArray::fromStdString(image["data"].get<std::string>()).startsWith("iVBORw0KGgo"));
        // The timeout when no option is given and the entry does not ask for search. With
        // google_search set it is 90, as toolsAndSearchNeverTogether shows.
        QCOMPARE(plan.timeoutSeconds, 60);
    }

    // For the worker's sender the images stay out of the tree: each part
    // names its image by a marker, and the plan carries the texts in order.
    void imagesByReferenceNameEachImageOnce()
    {
        // The flag is set on a copy of the usual context, so everything else matches the ordinary
        // plan built at the end of this test.
        RequestContext context = storageOn();
        context.imagesByReference = true;
        const QList<PngImage> images = pictures(3);
        const RequestPlan plan = build_request(context, images, defaultAuto(), SpecimenStage::Prepare, {});
        QCOMPARE(plan.inlined.size(), 3);
        const Json& parts = plan.payload["contents"][0]["parts"];
        // One text part plus three image parts, which is why image i sits at index i + 1 below.
        QCOMPARE(parts.size(), size_t(4));
        QSet<QString> markers;
        for (int i = 0; i < 3; ++i) {
            const std::string marker = parts[size_t(i) + 1]["inline_data"]["data"].get<std::string>();
            // Each entry of inlined pairs a marker with the base64 text it stands for. Entry i
            // must belong to image part i + 1, or a sender filling in the texts would exchange
            // pictures.
            QCOMPARE(plan.inlined[i].first, marker);
            QCOMPARE(plan.inlined[i].second, images[i].toBase64());
            // A marker that also occurred in the prompt could not be told apart from the image's
            // place.
            QVERIFY(!promptText(plan).contains(QString::fromStdString(marker)));
            markers.insert(QString::fromStdString(marker));
        }
        // The set drops duplicates, so a size of 3 means that no two images share a marker.
        QCOMPARE(markers.size(), 3);
        // The ordinary plan carries the texts themselves and no list.
        const RequestPlan inlinePlan = build_request(storageOn(), images, defaultAuto(), SpecimenStage::Prepare, {});
        QVERIFY(inlinePlan.inlined.isEmpty());
        // Index 2 is the second image, because the text takes index 0.
        QCOMPARE(QByteArray::fromStdString(inlinePlan.payload["contents"][0]["parts"][2]["inline_data"]["data"]
                                               .get<std::string>()),
                 images[1].toBase64());
    }

    // Uses the same entry as firstPassWithSaving. Without storage the capture rules and the
    // routing disappear along with the tools, while the gate and the feedback stay.
    void firstPassWithoutStorage()
    {
        const RequestPlan plan = build_request(storageOff(), pictures(1), defaultAuto(), SpecimenStage::Prepare, {});
        QCOMPARE(promptText(plan), QStringLiteral("SYS\n\n") + kGate + QStringLiteral("  FEEDBACK  \n\nUSER"));
        QVERIFY(!plan.payload.contains("tools"));
        QVERIFY(!plan.payload.contains("toolConfig"));
    }

    // A custom Auto's own run (the prompt assistant's sample run included)
    // sends exactly the Auto's texts, whatever else the settings say.
    void customAutoFirstPassSendsItsOwnPrompt_data()
    {
        QTest::addColumn<bool>("storage");
        QTest::addColumn<int>("images");
        QTest::newRow("saving on, one image") << true << 1;
        QTest::newRow("saving off, one image") << false << 1;
        QTest::newRow("saving on, three images") << true << 3;
    }
    // The whole-text comparison proves that neither the gate nor capture rules are added. The rows
    // vary storage, model and image count, and the expected prompt stays the same.
    void customAutoFirstPassSendsItsOwnPrompt()
    {
        QFETCH(bool, storage);
        QFETCH(int, images);
        Json entry = customAuto();
        entry["google_search"] = true; // never searches
        const RequestPlan plan = build_request(storage ? storageOn(QStringLiteral("hospital/qwen3.8-27b")) : storageOff(),
                                               pictures(images), entry, SpecimenStage::Prepare, {});
        QVERIFY(!plan.immediate);
        QVERIFY(plan.refusalCode.isEmpty());
        QCOMPARE(promptText(plan), QStringLiteral("내 시스템\n\n내 프롬프트"));
        QVERIFY(!plan.payload.contains("tools"));
        // The prompt part is counted with the images, so three images give four parts.
        QCOMPARE(plan.payload["contents"][0]["parts"].size(), std::size_t(images + 1));
    }

    // The first row asks for registration through both the stage and a flag in the entry and has
    // no candidate. The second is the saving pass, which needs one.
    void customAutoRegistrationAndSave_data()
    {
        QTest::addColumn<SpecimenStage>("stage");
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<bool>("withCandidate");
        QTest::addColumn<QString>("firstTool");
        QTest::newRow("registration read") << SpecimenStage::Registration << true << false
                                           << QStringLiteral("prepare_specimen_result");
        QTest::newRow("save pass") << SpecimenStage::Save << false << true << QStringLiteral("approve_specimen_candidate");
    }
    // In these two passes the custom texts are not sent: the storage prompt replaces them,
    // followed by one fixed English sentence.
    void customAutoRegistrationAndSave()
    {
        QFETCH(SpecimenStage, stage);
        QFETCH(bool, flagged);
        QFETCH(bool, withCandidate);
        QFETCH(QString, firstTool);
        Json entry = customAuto();
        if (flagged)
            entry["_auto_registration"] = true;
        RequestOptions options;
        if (withCandidate)
            options.verificationCandidate = candidate();
        const RequestPlan plan = build_request(storageOn(), pictures(2), entry, stage, options);
        // The expected text comes from the same function for the same candidate, so this checks
        // which prompt is chosen and where it goes, not its wording.
        const QString expectedSystem =
            records::storage_prompt(withCandidate ? std::optional<Json>(candidate()) : std::nullopt);
        QCOMPARE(promptText(plan), expectedSystem + QStringLiteral("\n\nConfirm patient registration from the attached "
                                                                   "original images."));
        QCOMPARE(declarationNames(plan).first(), firstTool);
        // A text answer would be of no use in either pass, so the model is made to call a
        // function.
        QCOMPARE(toolMode(plan), QStringLiteral("ANY"));
    }

    // When no request can be made, the plan carries the finished answer in immediate, here a plain
    // error string.
    void customAutoSaveWithoutCandidateFails()
    {
        const RequestPlan plan = build_request(storageOn(), pictures(1), customAuto(), SpecimenStage::Save, {});
        QCOMPARE(*plan.immediate, Json("Error: Verification candidate is missing."));
    }

    // A null key list leaves _auto_keys out of the entry, and such a document counts as having
    // every item. Item 8 brings in only the cut-off table passage, item 9 both passages, and items
    // 1 and 2 neither.
    void verificationGatePassages_data()
    {
        QTest::addColumn<Json>("keys");
        QTest::addColumn<bool>("passageB");
        QTest::addColumn<bool>("passageD");
        QTest::newRow("document (every item)") << Json() << true << true;
        QTest::newRow("items 1 and 2") << Json::array({"1", "2"}) << false << false;
        QTest::newRow("item 8") << Json::array({"1", "8"}) << false << true;
        QTest::newRow("item 9") << Json::array({"9"}) << true << true;
    }
    void verificationGatePassages()
    {
        QFETCH(Json, keys);
        QFETCH(bool, passageB);
        QFETCH(bool, passageD);
        Json entry{{"system", "SYS"}, {"user", "USER"}, {"review_feedback", "FB"}};
        // The key is left out rather than stored as null, since the first row is about an entry
        // that has no key list.
        if (!keys.is_null())
            entry["_auto_keys"] = keys;
        RequestOptions options;
        options.verificationCandidate = candidate();
        const RequestPlan plan = build_request(storageOn(), pictures(1), entry, SpecimenStage::Save, options);
        const QString text = promptText(plan);
        // The capture-boundary rules of the checked PCR items follow the verifier instruction.
        QString system = kVerifierSystem;
        // Asking auto_keys, rather than reading the column, also covers the row where the entry
        // has no list.
        const QString policy = records::pcr_capture_policy(prompts::auto_keys(entry));
        if (!policy.isEmpty())
            system += QStringLiteral("\n\n") + policy;
        // Ties the two together: the cut-off table passage is expected exactly when the capture
        // policy has text.
        QCOMPARE(policy.isEmpty(), !passageD);
        // Matching from the first character shows that the verifier instruction, not the entry's
        // SYS, opens the prompt.
        QVERIFY(text.startsWith(system + QStringLiteral("\n\n[2차 저장 후보 검증 — 후보를 수정하거나 다시 "
                                                        "작성하지 말 것]\n")));
        QCOMPARE(text.contains(kPassageB), passageB);
        QCOMPARE(text.contains(kPassageD), passageD);
        // No rules: no contract block; then the feedback and the candidate, non-ASCII kept, indent 2.
        QVERIFY(!text.contains(QStringLiteral("[현재 출력 형식 검증 계약")));
        // Matching up to the last character shows that the candidate closes the prompt and that no
        // user text follows it. The feedback stands between the heading and the candidate.
        QVERIFY(text.endsWith(QStringLiteral("기록한다.\n\n[검증할 1차 저장 후보]\nFB\n\n{\n  \"regnum\": \"00012345\",\n  "
                                             "\"test\": \"other\",\n  \"formatted_text\": \"결과\"\n}")));
        QCOMPARE(declarationNames(plan).first(), QStringLiteral("approve_specimen_candidate"));
        QCOMPARE(toolMode(plan), QStringLiteral("ANY"));
    }

    // The first flag is off and the second on. Although a candidate is given, neither the verifier
    // instruction nor the gate is added, and the entry's two texts go out alone.
    void saveStageWithoutToolsSendsEntryUnchanged()
    {
        RequestOptions options;
        options.verificationCandidate = candidate();
        const RequestPlan plan =
            build_request(RequestContext{QStringLiteral("gemini-3.7-flash"), false, true}, pictures(1),
                          Json{{"system", "S"}, {"user", "U"}}, SpecimenStage::Save, options);
        QCOMPARE(promptText(plan), QStringLiteral("S\n\nU"));
        QVERIFY(!plan.payload.contains("tools"));
    }

    // The treatment table is taken from the user prompt between two markers. Having no markers is
    // allowed and leaves just the rules, but a repeated or reversed marker is an error. The inner
    // text is trimmed: "\n 표 내용 \n" arrives as "표 내용".
    void treatmentContract_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected"); // the end of the output contract, or the failure
        const QString start = QStringLiteral("<!-- PCR_TREATMENT_CONTRACT_START -->");
        const QString end = QStringLiteral("<!-- PCR_TREATMENT_CONTRACT_END -->");
        QTest::newRow("one pair") << QStringLiteral("a ") + start + QStringLiteral("\n 표 내용 \n") + end + QStringLiteral(" b")
                                  << QStringLiteral("RULES\n\n[현재 CASE 8 치료 계약 — 같은 작업의 선택된 프롬프트 원문]\n표 "
                                                    "내용\n\n");
        QTest::newRow("no markers") << QStringLiteral("plain") << QStringLiteral("RULES\n\n");
        QTest::newRow("start twice") << start + start + end
                                     << QStringLiteral("Error extracting text: PCR treatment contract delimiters are "
                                                       "incomplete or duplicated");
        QTest::newRow("end before start") << end + start
                                          << QStringLiteral("Error extracting text: PCR treatment contract delimiters "
                                                            "are incomplete or duplicated");
    }
    void treatmentContract()
    {
        QFETCH(QString, user);
        QFETCH(QString, expected);
        const Json entry{{"system", "S"}, {"user", user.toStdString()}, {"verification_rules", "RULES"}};
        RequestOptions options;
        // This test value is what makes the builder look for the markers in the user text.
        options.verificationCandidate = Json{{"regnum", "1234567"}, {"test", "respiratory_pcr_panel"}};
        const RequestPlan plan = build_request(storageOn(), pictures(1), entry, SpecimenStage::Save, options);
        // The column has two meanings: a value starting with "Error" is the whole immediate
        // answer, and anything else is prompt text to look for.
        if (expected.startsWith(QStringLiteral("Error"))) {
            QCOMPARE(*plan.immediate, Json(expected.toStdString()));
            return;
        }
        const QString text = promptText(plan);
        // The heading is joined to the expected text and its closing blank line, so in the "no
        // markers" row nothing can stand between the rules and the end of the block.
        QVERIFY2(text.contains(QStringLiteral("[현재 출력 형식 검증 계약 — 임상 근거가 아니라 허용된 변환 규칙]\n") + expected),
                 qPrintable(text));
        // A candidate of another kind never reads the markers.
        options.verificationCandidate = Json{{"regnum", "1234567"}, {"test", "other"}};
        QVERIFY(!build_request(storageOn(), pictures(1), entry, SpecimenStage::Save, options).immediate);
    }

    // The external evidence goes to both passes but in different places: after the gate in the
    // first, and ahead of the verification block in the second.
    void medicationOpinionBlocks()
    {
        const Json entry{{"system", "S"},
                         {"user", "U"},
                         {"external_grounding_document", true},
                         {"verified_external_context", {{"selected_medications", Json::array({"약A"})}}},
                         {"grounding_sources", Json::array({Json{{"title", "식약처"}, {"url", "https://x.example/"}}})}};
        const QString first = promptText(build_request(storageOff(), pictures(1), entry, SpecimenStage::Prepare, {}));
        QVERIFY(first.contains(kGateTail + QStringLiteral("[비급여 약제 소견서의 허용된 외부 근거]\n")));
        // The context is printed with an indent of 2 and its Korean letters unescaped, and the
        // user text follows after one blank line.
        QVERIFY(first.contains(QStringLiteral("쓴다.\n{\n  \"selected_medications\": [\n    \"약A\"\n  ]\n}\n\nU")));

        RequestOptions options;
        options.verificationCandidate = candidate();
        const QString second = promptText(build_request(storageOn(), pictures(1), entry, SpecimenStage::Save, options));
        // The saving pass also lists the grounding sources, so the verifier sees the chosen
        // medicines and their sources before the rules for checking the candidate.
        QVERIFY(second.contains(QStringLiteral("[작성자 선택 약제 및 검색 결과]\n{\n  \"selected_medications\": [\n    \"약A\"\n  "
                                               "]\n}\n[공식 검색 근거]\n[\n  {\n    \"title\": \"식약처\",\n    \"url\": "
                                               "\"https://x.example/\"\n  }\n]\n\n[2차 저장 후보 검증")));
    }

    // A request can be stopped in two ways. Either immediate holds the answer, or immediate stays
    // empty and refusalCode names the reason. In the table a null immediate means none is
    // expected, and a null timeout leaves the option unset.
    void refusalsAndLimits_data()
    {
        QTest::addColumn<RequestContext>("context");
        QTest::addColumn<Json>("entry");
        QTest::addColumn<int>("images");
        QTest::addColumn<Json>("timeout");
        QTest::addColumn<bool>("withCandidate");
        QTest::addColumn<Json>("immediate");
        QTest::addColumn<QString>("refusal");
        const Json plain{{"system", "S"}, {"user", "U"}};
        Json search = plain;
        search["google_search"] = true;
        QTest::newRow("no image") << storageOn() << plain << 0 << Json() << false << Json("Error: No image provided.")
                                  << QString();
        // The values 0 and 181 lie just outside the allowed range of 1 to 180 on either side.
        QTest::newRow("timeout 0") << storageOn() << plain << 1 << Json(0) << false
                                   << Json("Error: Request timeout must be an integer from 1 to 180 seconds.") << QString();
        QTest::newRow("timeout 181") << storageOn() << plain << 1 << Json(181) << false
                                     << Json("Error: Request timeout must be an integer from 1 to 180 seconds.")
                                     << QString();
        // This answer is an object with an error_code, unlike the plain strings of the rows above.
        QTest::newRow("candidate without storage")
            << storageOff() << plain << 1 << Json() << true
            << Json{{"text", "Error: Content storage is not authorized."}, {"error_code", "storage_not_allowed"}} << QString();
        // The search rows turn storage off because, with it on, the function tools replace search
        // and there would be nothing to refuse. A hospital model has a refusal code of its own.
        QTest::newRow("search, hospital model") << storageOff(QStringLiteral("hospital/gemini-2.5-flash-seoul")) << search
                                                << 1 << Json() << false << Json() << QStringLiteral("hospital_search_disabled");
        QTest::newRow("search, DeepSeek") << storageOff(QStringLiteral("deepseek/deepseek-v4.1-flash")) << search << 1
                                          << Json() << false << Json() << QStringLiteral("model_search_disabled");
        QTest::newRow("search, BizRouter") << storageOff(QStringLiteral("bizrouter/qwen-3.8-27b")) << search << 1
                                           << Json() << false << Json() << QStringLiteral("model_search_disabled");
    }
    void refusalsAndLimits()
    {
        QFETCH(RequestContext, context);
        QFETCH(Json, entry);
        QFETCH(int, images);
        QFETCH(Json, timeout);
        QFETCH(bool, withCandidate);
        QFETCH(Json, immediate);
        QFETCH(QString, refusal);
        RequestOptions options;
        // Setting the option only for a real number keeps "not given" apart from an explicit 0,
        // which is an error.
        if (!timeout.is_null())
            options.requestTimeoutSeconds = timeout.get<int>();
        if (withCandidate)
            options.verificationCandidate = candidate();
        const RequestPlan plan = build_request(context, pictures(images), entry, SpecimenStage::Prepare, options);
        if (immediate.is_null())
            QVERIFY(!plan.immediate);
        else
            QCOMPARE(*plan.immediate, immediate);
        QCOMPARE(plan.refusalCode, refusal);
    }

    // What a notice shows of a failure: the relay's Korean message without the
    // wire's "Error:", a Korean line for each fixed English text, the request id kept.
    void failureTextsReadKorean_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        QTest::newRow("relay message") << "Error: 관리자가 AI 서비스를 일시 중지했습니다. (요청 1234)"
                                       << "관리자가 AI 서비스를 일시 중지했습니다. (요청 1234)";
        QTest::newRow("unexpected format") << "Error: Unexpected response format" << "AI 응답 형식이 올바르지 않습니다.";
        // The seconds are carried from the English text into the Korean sentence, so 60 stays 60.
        QTest::newRow("client timeout") << "Error: API request timed out after 60 seconds"
                                        << "AI 응답을 60초 안에 받지 못했습니다.";
        // The request id in brackets is not part of the fixed text. It is put back after the
        // translated sentence.
        QTest::newRow("worker deadline")
            << "AI worker timed out after 210s (요청 ab)"
            << "AI 처리가 210초 안에 끝나지 않았습니다. 서버 처리 여부는 작업 기록에서 확인하세요. (요청 ab)";
        QTest::newRow("storage refused") << "Content storage is not authorized"
                                         << "환자 내용 저장이 허용되지 않아 저장 검증을 보내지 않았습니다.";
        QTest::newRow("worker exception") << "AI worker exception: Invalid text-only worker request"
                                          << "AI 요청을 준비하지 못했습니다.";
        // Only the English prefix goes when the detail is already Korean, since that detail says
        // more than a general line would.
        QTest::newRow("launcher, Korean detail") << "AI worker failed: 작업 폴더를 만들지 못했습니다."
                                                 << "작업 폴더를 만들지 못했습니다.";
        QTest::newRow("worker exception, Korean detail") << "AI worker exception: 요청 문서를 읽지 못했습니다. (요청 ab)"
                                                         << "요청 문서를 읽지 못했습니다. (요청 ab)";
        QTest::newRow("launcher, English detail") << "AI worker failed: execve: No such file or directory"
                                                  << "AI 처리 프로세스를 실행하지 못했습니다.";
        // This text has the same prefix as the launcher failures above but gets a line of its own,
        // so known details must be matched before the general launcher line.
        QTest::newRow("bad timeout setting")
            << "AI worker failed: Invalid API timeout"
            << "config.yaml의 AI 요청 대기 시간 설정(api의 timeout_seconds)이 올바르지 않습니다. 1 이상의 정수(초)로 고치세요.";
        // An unknown text that starts as an error gets a different general line from one without a
        // known prefix, as in the next row.
        QTest::newRow("anything else English") << "Error extracting text: std::bad_alloc" << "AI 요청을 처리하지 못했습니다.";
        QTest::newRow("unknown English") << "segfault" << "AI 처리에 실패했습니다.";
        // Blanks alone count as no failure, so the result is empty rather than the general failure
        // line.
        QTest::newRow("empty") << "  " << "";
    }
    void failureTextsReadKorean()
    {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        QCOMPARE(user_failure_text(error), shown);
    }

    // One entry asks for search in two contexts. With storage on the function tools win and search
    // is left out, and with storage off search is the only tool.
    void toolsAndSearchNeverTogether()
    {
        Json entry{{"system", "S"}, {"user", "U"}, {"google_search", true}};
        const RequestPlan withTools = build_request(storageOn(), pictures(1), entry, SpecimenStage::Prepare, {});
        QVERIFY(declarationNames(withTools).contains(QStringLiteral("prepare_specimen_result")));
        QVERIFY(withTools.payload.dump().find("google_search") == std::string::npos);
        // The longer timeout follows the entry's google_search flag, even though search was
        // dropped from this payload.
        QCOMPARE(withTools.timeoutSeconds, 90);
        const RequestPlan searchOnly = build_request(storageOff(), pictures(1), entry, SpecimenStage::Prepare, {});
        QCOMPARE(searchOnly.payload["tools"], Json::array({Json{{"google_search", Json::object()}}}));
    }

    // The lead-in names the number of images, 3 here, and stands between the system and user
    // texts. The rules and the user text are joined by a single line break.
    void multiImageLeadIn()
    {
        const Json entry{{"system", "S"}, {"user", "U"}, {"multi_image_rules", "- 규칙"}};
        const QString text = promptText(build_request(storageOff(), pictures(3), entry, SpecimenStage::Registration, {}));
        QCOMPARE(text, QStringLiteral("S\n\n다음에 첨부된 이미지 3장을 함께 보고 먼저 판단하세요.\n- 규칙\nU"));
        RequestOptions options;
        options.verificationCandidate = candidate();
        const QString verification = promptText(build_request(storageOn(), pictures(3), entry, SpecimenStage::Save, options));
        // The saving pass checks a finished candidate, so the lead-in is left out even with three
        // images.
        QVERIFY(!verification.contains(QStringLiteral("다음에 첨부된 이미지")));
    }

    // Passing nullopt with text_only set means no images are expected, unlike the empty list in
    // refusalsAndLimits, which gives an error.
    void textOnlyRequests()
    {
        Json entry{{"system", "S"}, {"user", "U"}, {"text_only", true}};
        const RequestPlan plain = build_request(storageOn(), std::nullopt, entry, SpecimenStage::Prepare, {});
        QCOMPARE(plain.kind, QStringLiteral("generate"));
        QCOMPARE(plain.payload["contents"][0]["parts"].size(), std::size_t(1));
        // Storage is on in this context, yet a text-only request gets no function tools.
        QVERIFY(!plain.payload.contains("tools"));
        entry["google_search"] = true;
        const RequestPlan search = build_request(storageOn(), std::nullopt, entry, SpecimenStage::Prepare, {});
        // With search, a text-only request becomes another kind of plan, whose prompt lies in
        // "input" and still carries the gate after the system text.
        QCOMPARE(search.kind, QStringLiteral("search"));
        QCOMPARE(search.timeoutSeconds, 90);
        QVERIFY(search.payload["input"].get<std::string>().starts_with("S\n\n[1차 즉시 복사 추출"));
    }

    void thinkingLevel()
    {
        const Json payload{{"contents", Json::array()}};
        QCOMPARE(apply_thinking_level(payload, QStringLiteral("high"))["generationConfig"],
                 (Json{{"thinkingConfig", {{"thinkingLevel", "high"}}}}));
        // A payload that already has a thinkingConfig is refused rather than overwritten, even
        // when it holds a budget of 0 instead of a level.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError,
                                 apply_thinking_level(Json{{"generationConfig", {{"thinkingConfig", {{"thinkingBudget", 0}}}}}},
                                                      QStringLiteral("high")));
        QVERIFY_THROWS_EXCEPTION(InvalidValueError,
                                 apply_thinking_level(Json{{"generationConfig", {{"thinkingConfig", {{"thinkingLevel", "low"}}}}}},
                                                      QStringLiteral("high")));
        // No model is given, so the default gemini-3.7-flash applies and the gemini_37 key is the
        // one read.
        QCOMPARE(AIClient(settings::parse(Json{{"api", {{"gemini_37_thinking_level", "medium"}}}})).thinking_level(),
                 std::optional<QString>(QStringLiteral("medium")));
        // This model takes no thinking level, so the unusable value "x" is ignored instead of
        // refused.
        QVERIFY(!AIClient(settings::parse(Json{{"api", {{"model", "hospital/qwen3.8-27b"}, {"gemini_37_thinking_level", "x"}}}}))
                     .thinking_level());
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, AIClient(settings::parse(Json{{"api", {{"gemini_37_thinking_level", "max"}}}})));
    }

    // The client's model and thinking level from the typed settings: the
    // model name as written, and a level it cannot use refused, not dropped.
    void clientSettings_data()
    {
        QTest::addColumn<Json>("api");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("level"); // empty: none; "!": refused
        QTest::newRow("defaults") << Json::object() << "gemini-3.7-flash" << "";
        QTest::newRow("api not a mapping") << Json("x") << "gemini-3.7-flash" << "";
        QTest::newRow("blank model") << Json{{"model", ""}} << "gemini-3.7-flash" << "";
        // The trailing blank is kept, so the name no longer equals gemini-3.8-flash. Its level key
        // is therefore not read, and the bad value causes no refusal.
        QTest::newRow("model kept as written") << Json{{"model", "gemini-3.8-flash "}, {"gemini_38_thinking_level", "bad"}}
                                               << "gemini-3.8-flash " << "";
        // Only the key of the model in use counts: the bad value for 3.7 does no harm while 3.8 is
        // selected.
        QTest::newRow("level of its model") << Json{{"model", "gemini-3.8-flash"}, {"gemini_37_thinking_level", "bad"},
                                                    {"gemini_38_thinking_level", "high"}}
                                            << "gemini-3.8-flash" << "high";
        // Null counts as not set, whereas false and an empty string below are values and are
        // refused.
        QTest::newRow("null level") << Json{{"gemini_37_thinking_level", nullptr}} << "gemini-3.7-flash" << "";
        QTest::newRow("upper case refused") << Json{{"gemini_37_thinking_level", "LOW"}} << "" << "!";
        QTest::newRow("false refused") << Json{{"gemini_37_thinking_level", false}} << "" << "!";
        QTest::newRow("empty refused") << Json{{"gemini_37_thinking_level", ""}} << "" << "!";
    }

    void clientSettings()
    {
        QFETCH(Json, api);
        QFETCH(QString, model);
        QFETCH(QString, level);
        // Parsing stands outside the exception check, so it must accept bad levels. The refusal
        // has to come from the AIClient constructor.
        const settings::Settings config = settings::parse(Json{{"api", api}});
        if (level == QLatin1String("!")) {
            QVERIFY_THROWS_EXCEPTION(InvalidValueError, AIClient{config});
            return;
        }
        const AIClient client(config);
        QCOMPARE(client.model(), model);
        QCOMPARE(client.thinking_level().value_or(QString()), level);
    }

    void parsingSelectsByPriority()
    {
        const Json candidateReply{
            {"content",
             {{"parts", Json::array({Json{{"text", "  앞 "}},
                                     Json{{"functionCall", {{"name", "prepare_specimen_result"}, {"args", {{"regnum", "1"}}}}}},
                                     Json{{"functionCall", {{"name", "report_incomplete_capture"}, {"id", "c2"}}}},
                                     Json{{"functionCall", {{"name", "something_else"}}}},
                                     Json{{"text", "뒤  "}}})}}}};
        const Json parsed = parse_response(candidateReply, true);
        // The text parts are joined as they are and trimmed only at the outer ends: "  앞 " and "뒤
        // " become "앞 뒤".
        QCOMPARE(parsed["text"], Json("앞 뒤"));
        // The second call is chosen over the earlier prepare_specimen_result, so priority beats
        // position. Its missing args become an empty object, and its id is kept.
        QCOMPARE(parsed["function_call"],
                 (Json{{"name", "report_incomplete_capture"}, {"args", Json::object()}, {"id", "c2"}}));
        // The full list keeps all the calls in their order, including the unknown name that can
        // never be selected.
        QCOMPARE(parsed["function_calls"].size(), std::size_t(3));
        QCOMPARE(parsed["function_calls"][2]["name"], Json("something_else"));

        const Json unknownOnly{{"content", {{"parts", Json::array({Json{{"functionCall", {{"name", "x"}}}}})}}}};
        // A call with an unknown name is not chosen even when it is the only one.
        QVERIFY(parse_response(unknownOnly, true)["function_call"].is_null());
    }

    void parsingGroundingSources()
    {
        Json chunks = Json::array();
        for (int i = 0; i < 6; ++i)
            chunks.push_back(Json{{"web", {{"uri", QStringLiteral(" https://s%1.example/ ").arg(i).toStdString()},
                                           {"title", i == 1 ? " " : "제목"}}}});
        // Repeats the address of s0 directly after it, without the blanks around it, so duplicates
        // must be found after trimming.
        chunks.insert(chunks.begin() + 1, Json{{"web", {{"uri", "https://s0.example/"}, {"title", "중복"}}}});
        const Json reply{{"content", {{"parts", Json::array({Json{{"text", "답"}}})}}},
                         {"groundingMetadata", {{"groundingChunks", chunks}}}};
        const Json parsed = parse_response(reply, true);
        // Seven chunks hold six different addresses, and the list stops at five.
        QCOMPARE(parsed["grounding_sources"].size(), std::size_t(5));
        // The second source is s1, which shows that the repeat of s0 was dropped. Its blank title
        // was replaced by the fixed one.
        QCOMPARE(parsed["grounding_sources"][1], (Json{{"title", "공식 검색 근거"}, {"url", "https://s1.example/"}}));
        QVERIFY(QString::fromStdString(parsed["text"].get<std::string>())
                    .startsWith(QStringLiteral("답\n\n[검색 근거 URL]\n- 제목: https://s0.example/\n- 공식 검색 근거: ")));
        // With false as the second argument the source list is not appended to the text.
        QCOMPARE(parse_response(reply, false)["text"], Json("답"));
    }

    void parsingSearchInteraction()
    {
        Json annotations = Json::array();
        for (int i = 0; i < 10; ++i)
            annotations.push_back(
                Json{{"type", "url_citation"}, {"url", QStringLiteral("https://m%1.example/").arg(i % 9).toStdString()}});
        const Json data{
            {"steps", Json::array({Json{{"type", "google_search_call"}},
                                   Json{{"type", "google_search_call"}},
                                   Json{{"type", "model_output"},
                                        {"content", Json::array({Json{{"type", "text"}, {"text", " 보고서 "}, {"annotations", annotations}},
                                                                 Json{{"type", "image"}, {"text", "무시"}}})}}})}};
        const auto parsed = parse_search_interaction(data, true);
        QVERIFY(parsed);
        // Counts the google_search_call steps, of which there are two.
        QCOMPARE((*parsed)["search_call_count"], Json(2));
        QCOMPARE((*parsed)["grounding_sources"].size(), std::size_t(8));
        QCOMPARE((*parsed)["grounding_sources"][0]["title"], Json("official search source"));
        // The source list follows the report directly, so the text of the image item was not taken
        // in. The report itself is trimmed.
        QVERIFY((*parsed)["text"].get<std::string>().starts_with("보고서\n\n[검색 근거 URL]\n- official search source: "));
        // A reply without steps, such as one with candidates, is not a search interaction and
        // gives an empty result.
        QVERIFY(!parse_search_interaction(Json{{"candidates", Json::array()}}, true));
    }
};

QTEST_GUILESS_MAIN(TestRequestBuilder)
#include "test_request_builder.moc"
