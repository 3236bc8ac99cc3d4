/*
 * Checks how a legacy Auto prompt, one User text divided by "### CASE" headings, is split into
 * sections, cut down to the checked CASEs and cleaned of sentences about the dropped ones.
 * components() finds the sections, selected_components() reads the selection, and assemble()
 * builds the shortened texts. screen_changes() then decides which wording changes are allowed, and
 * review_state() and compile_auto() use the changes saved in the entry. Later slots cover modular
 * entries, editing a few CASEs in a scoped view and splicing them back, and the notices. Slots
 * share just the constant kUser and build their own entries, so they do not depend on running
 * order.
 */
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_module_profiles.h"
#include "prompt_fixtures.h"

#include <QtTest>

using qo::Json;
using namespace qo::prompts;
using qo::test::errorOf;
using qo::test::js;
using qo::test::str;
using qo::test::strList;

namespace {

// Several rows rely on this exact wording. The common paragraph mentions 미생물 outside any section,
// the CASE 1 section refers to CASE 9, and "섹션." occurs once in each section, so editing a
// sentence here can change which screening rule a row hits.
const QString kUser = QStringLiteral("공통 규칙: PFT와 미생물 결과를 구분합니다.\n"
                                     "### CASE 1: PFT\nPFT 섹션. CASE 9 결과는 따로 둡니다.\n"
                                     "### CASE 3: 유발\n유발 섹션.\n"
                                     "### CASE 6B: 흉수\n흉수 섹션.\n"
                                     "### CASE 9: 미생물\n미생물 섹션.\n");

// A legacy Auto entry with CASEs 1, 3, 6B and 9, CASEs 1 and 3 checked.
Json legacyEntry()
{
    Json e = Json::object();
    e["system"] = "시스템";
    e["user"] = kUser.toStdString();
    // The 배양 sentence stands outside the auto:9 block on purpose: filtering by markers leaves it
    // in place, so removing it takes a screened change.
    e["verification_rules"] = "형식 검사: 배양 결과 날짜 확인.\n<!-- auto:9 -->\n미생물 형식.\n<!-- /auto -->\n일반 형식.\n";
    e["specimen_routing"] = "저장.\n<!-- auto:1 -->\nPFT 저장.\n<!-- /auto -->\n";
    e["auto_components"] = js("[\"1\", \"3\"]");
    return e;
}

// Builds one proposed change in the shape screen_changes() and apply_review() take. The padded
// reason and the mixed items list are deliberate: with CASEs 1 and 3 checked, screening has to
// return "이유" and ["9"], because 1 is still in use and there is no CASE 6 in the text.
Json change(const char* field, const char* before, const char* after)
{
    Json c = Json::object();
    c["field"] = field;
    c["before"] = before;
    c["after"] = after;
    c["reason"] = " 이유 ";
    c["items"] = js("[\"9\", \"1\", 6]");
    return c;
}

} // namespace

// QTest needs the metatype to carry this type in a data column, and the macro has to stand outside
// any function or class. The one for Json comes from prompt_fixtures.h.
Q_DECLARE_METATYPE(std::optional<QStringList>)

class TestAutoComposition : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void splitting()
    {
        const QList<CaseComponent> parts = components(kUser);
        QStringList keys, names;
        for (const CaseComponent& p : parts) {
            keys << p.key;
            names << p.name;
        }
        QCOMPARE(keys, QStringList({"1", "3", "6B", "9"}));
        // Known keys get a fixed name instead of their heading text: CASE 3 is headed "유발" here
        // but is named "기관지유발검사".
        QCOMPARE(names, QStringList({"PFT", "기관지유발검사", "흉수 검사", "미생물 타임라인"}));
        QCOMPARE(parts[2].text, QStringLiteral("### CASE 6B: 흉수\n흉수 섹션.\n"));
        QCOMPARE(preamble(kUser), QStringLiteral("공통 규칙: PFT와 미생물 결과를 구분합니다.\n"));
        // Not headings: a lowercase letter or a word character right after the key.
        QVERIFY(components("### CASE 6b: x\n### CASE 1가\n").isEmpty());
        // A repeated number throws instead of keeping one of the two sections, since a key could
        // no longer identify one section.
        QCOMPARE(errorOf([] { components("### CASE 1: a\n### CASE 1: b\n"); }),
                 QStringLiteral("Auto의 CASE 번호가 중복되어 구성을 변경할 수 없습니다."));

        // Key 12 has no fixed name, so the trimmed heading title is used. The next lines give the
        // fallbacks: text not in heading form comes back trimmed, and an empty title gives "CASE
        // 12". For 6B the fixed name wins over the written title.
        QCOMPARE(case_name("12", "### CASE 12: 객담 검사 "), QStringLiteral("객담 검사"));
        QCOMPARE(case_name("12", " ### CASE 12 "), QStringLiteral("### CASE 12"));
        QCOMPARE(case_name("12", "### CASE 12:"), QStringLiteral("CASE 12"));
        QCOMPARE(case_name("6B", "### CASE 6B: 아무 이름"), QStringLiteral("흉수 검사"));
        // Only the number in the heading position changes; the "CASE 4" inside the title is left
        // as a reference.
        QCOMPARE(renumber("### CASE 4: 새 CASE 4 참고\n", "10"), QStringLiteral("### CASE 10: 새 CASE 4 참고\n"));
    }

    void blockFilter_data()
    {
        // A missing selection and an empty one mean opposite things: nullopt keeps the content of
        // both blocks, while an empty list drops both. Marker lines disappear in either case.
        QTest::addColumn<std::optional<QStringList>>("keys");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no keys: every block kept") << std::optional<QStringList>() << "a\nresp\nb\nmicro\nc\n";
        QTest::newRow("only CASE 3") << std::optional<QStringList>(QStringList({"3"})) << "a\nresp\nb\nc\n";
        QTest::newRow("only CASE 9") << std::optional<QStringList>(QStringList({"9"})) << "a\nb\nmicro\nc\n";
        QTest::newRow("empty selection") << std::optional<QStringList>(QStringList()) << "a\nb\nc\n";
    }
    void blockFilter()
    {
        QFETCH(std::optional<QStringList>, keys);
        QFETCH(QString, expected);
        // The first block lists four keys and stays when one of them is selected, as the CASE 3
        // row shows. The second pair has spaces and tabs around its markers, which must still be
        // recognised and removed with their whole lines.
        const QString text = "a\n<!-- auto:1,2,3,5 -->\nresp\n<!-- /auto -->\nb\n  <!-- auto: 9 -->\t\nmicro\n\t<!-- /auto -->  \nc\n";
        QCOMPARE(only_for(text, keys), expected);
        // An unclosed marker is not a block; the text stays as it is.
        QCOMPARE(only_for("x\n<!-- auto:1 -->\ny\n", keys), QStringLiteral("x\n<!-- auto:1 -->\ny\n"));
    }

    void multiImagePrefix()
    {
        const QString header = QStringLiteral("다음에 첨부된 이미지 3장을 함께 보고 먼저 판단하세요.\n");
        const QString prefix = multi_image_prefix(3);
        QVERIFY(prefix.startsWith(header));
        QVERIFY(!prefix.contains("<!--"));
        // The header ends in a newline, so the first bullet is counted as well: four bullets in
        // the built-in rules.
        QCOMPARE(prefix.count("\n- "), 4);
        QVERIFY(prefix.endsWith("누락하지 마세요.\n\n"));
        // An empty rules text is not the same as leaving the argument out: it gives no bullets,
        // just the header and the closing blank line.
        QCOMPARE(multi_image_prefix(3, QString()), header + "\n");
        // No keys are passed here, so the auto:9 block keeps its rule and loses its markers.
        QCOMPARE(multi_image_prefix(2, QStringLiteral("<!-- auto:9 -->\n- 규칙\n<!-- /auto -->\n")),
                 QStringLiteral("다음에 첨부된 이미지 2장을 함께 보고 먼저 판단하세요.\n- 규칙\n\n"));
    }

    void checkedCases_data()
    {
        QTest::addColumn<Json>("components");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("fails");
        // A null value stands for an entry without auto_components, which means all CASEs. An
        // empty list is an error instead, so a selection must be erased, not emptied, to get the
        // full Auto.
        QTest::newRow("absent: all") << Json() << QStringList({"1", "3", "6B", "9"}) << false;
        // The result follows the order of the sections in the text, not the order of the stored
        // list: ["9", "1"] gives 1, 9.
        QTest::newRow("text order") << js("[\"9\", \"1\"]") << QStringList({"1", "9"}) << false;
        QTest::newRow("numbers as written by hand") << js("[9, \"6B\"]") << QStringList({"6B", "9"}) << false;
        QTest::newRow("empty") << js("[]") << QStringList() << true;
        QTest::newRow("unknown key") << js("[\"1\", \"4\"]") << QStringList() << true;
        QTest::newRow("not a list") << Json("1") << QStringList() << true;
    }
    void checkedCases()
    {
        QFETCH(Json, components);
        QFETCH(QStringList, expected);
        QFETCH(bool, fails);
        Json entry = legacyEntry();
        if (components.is_null())
            entry.erase("auto_components");
        else
            entry["auto_components"] = components;
        if (fails)
            QCOMPARE(errorOf([&] { selected_components(entry); }),
                     QStringLiteral("Auto 구성이 현재 CASE 구조와 맞지 않습니다. 설정에서 다시 선택하세요."));
        else
            QCOMPARE(selected_components(entry), expected);
    }

    void assembling()
    {
        // The second argument supplies the routing text. The entry has its own routing with an
        // auto:1 block, which would give "저장.\nPFT 저장.\n"; the expected "저장.\n" shows that the
        // argument is used and its auto:9 block dropped.
        const Json texts = assemble(legacyEntry(), QStringLiteral("저장.\n<!-- auto:9 -->\n미생물 저장.\n<!-- /auto -->\n"));
        // Whole sections 6B and 9 go, but the sentence in CASE 1 that mentions CASE 9 stays.
        // assemble() does not reword anything; such leftovers are what the review changes are for.
        QCOMPARE(str(texts["user"]), QStringLiteral("공통 규칙: PFT와 미생물 결과를 구분합니다.\n"
                                                    "### CASE 1: PFT\nPFT 섹션. CASE 9 결과는 따로 둡니다.\n"
                                                    "### CASE 3: 유발\n유발 섹션.\n"));
        QCOMPARE(str(texts["system"]), QStringLiteral("시스템"));
        QCOMPARE(str(texts["verification_rules"]), QStringLiteral("형식 검사: 배양 결과 날짜 확인.\n일반 형식.\n"));
        QCOMPARE(str(texts["specimen_routing"]), QStringLiteral("저장.\n"));
        // Only the respiratory bullet is owned by CASE 1 or 3; the shared bullet stays.
        QCOMPARE(str(texts["multi_image_rules"]).count("\n"), 2);
        QVERIFY(!str(texts["multi_image_rules"]).contains("<!--"));

        // Every CASE checked: the stored bytes, nothing added.
        Json all = legacyEntry();
        all.erase("auto_components");
        QCOMPARE(str(assemble(all)["user"]), kUser);
        // Without a routing argument the result has no specimen_routing, even though the entry
        // stores one.
        QVERIFY(!assemble(all).contains("specimen_routing"));

        // No CASE headings and no selection: the User text comes back unchanged.
        const Json plain = js("{\"system\": \"s\", \"user\": \"그냥 텍스트\\n\"}");
        QCOMPARE(selected_components(plain), QStringList());
        QCOMPARE(str(assemble(plain)["user"]), QStringLiteral("그냥 텍스트\n"));
    }

    void references_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("allKeys");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("expected");
        const QStringList keys = {"1", "2", "3", "3A", "6", "6B", "9"};
        QTest::newRow("6B when it exists") << "CASE 6B 참고" << keys << QStringList({"6B"}) << QStringList({"CASE 6B"});
        QTest::newRow("6B is not 6") << "CASE 6B 참고" << keys << QStringList({"6"}) << QStringList();
        // A letter suffix counts as part of the key only if that key exists. With keys 1 and 6,
        // "CASE 6B" is taken as a mention of 6 and reported as written.
        QTest::newRow("6B without a 6B key") << "CASE 6B 참고" << QStringList({"1", "6"}) << QStringList({"6"})
                                             << QStringList({"CASE 6B"});
        // A range compares the number part of a key, so 1~3 includes 3A, and 2 – 6 below includes
        // 6B.
        QTest::newRow("range reaches lettered keys") << "CASE 1~3 공통" << keys << QStringList({"3A"})
                                                     << QStringList({"CASE 1~3"});
        QTest::newRow("range misses") << "CASE 1~3 공통" << keys << QStringList({"9"}) << QStringList();
        QTest::newRow("en dash range") << "CASE 2 – 6 공통" << keys << QStringList({"6B"}) << QStringList({"CASE 2 – 6"});
        QTest::newRow("no space") << "CASE9와 CASE 1" << keys << QStringList({"9"}) << QStringList({"CASE9"});
        QTest::newRow("lowercase is not a mention") << "case 9" << keys << QStringList({"9"}) << QStringList();
    }
    void references()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, allKeys);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, expected);
        // removed comes before allKeys in this call, the reverse of the column order. Both are
        // QStringList, so swapping them would still compile.
        QCOMPARE(removed_references(text, removed, allKeys), expected);
    }

    void screening_data()
    {
        QTest::addColumn<Json>("changes");
        QTest::addColumn<QStringList>("problems"); // one per change, "" when accepted
        auto one = [](const Json& c) { return Json::array({c}); };
        QTest::newRow("unknown field") << one(change("notes", "x", "")) << QStringList({"바꿀 위치를 찾을 수 없습니다."});
        QTest::newRow("blank before") << one(change("user", "  ", "")) << QStringList({"바꿀 위치를 찾을 수 없습니다."});
        // With CASEs 1 and 3 assembled, "섹션." occurs twice, in "PFT 섹션." and "유발 섹션.", so the
        // place to change is ambiguous.
        QTest::newRow("twice") << one(change("user", "섹션.", "")) << QStringList({"원래 문장이 프롬프트에 정확히 한 번 있지 않습니다."});
        QTest::newRow("absent") << one(change("user", "없는 문장", "")) << QStringList({"원래 문장이 프롬프트에 정확히 한 번 있지 않습니다."});
        // The replacement also still names CASE 9, yet the length problem is the one reported, so
        // that check comes before the check for leftover references.
        QTest::newRow("longer") << one(change("user", "CASE 9 결과는 따로 둡니다.", "CASE 9 결과는 따로 둡니다. 새 규칙"))
                                << QStringList({"원래 문장보다 길어져 새 규칙이 들어갈 수 있습니다."});
        QTest::newRow("title") << one(change("user", "### CASE 3: 유발", "")) << QStringList({"CASE 제목은 바꿀 수 없습니다."});
        QTest::newRow("after keeps a removed CASE")
            << one(change("user", "PFT 섹션. CASE 9 결과는 따로 둡니다.", "CASE 9 결과."))
            << QStringList({"바꾼 문장에 빠진 항목이 남아 있습니다."});
        // Inside the section of a checked CASE a change must touch a reference to a removed CASE.
        // "유발 섹션." has none, so even a shortening is refused.
        QTest::newRow("remaining CASE's own rule") << one(change("user", "유발 섹션.", "유발."))
                                                  << QStringList({"남은 항목의 규칙은 빠진 CASE를 가리키는 부분만 바꿀 수 있습니다."});
        // The text has a newline, not a space, after this sentence, so it is found once only
        // because the padding is trimmed first.
        QTest::newRow("reference inside a section") << one(change("user", " CASE 9 결과는 따로 둡니다. ", "")) << QStringList({""});
        QTest::newRow("trace word outside sections") << one(change("user", "PFT와 미생물 결과를 구분합니다.", "PFT 결과를 봅니다."))
                                                    << QStringList({""});
        QTest::newRow("unrelated sentence") << one(change("verification_rules", "일반 형식.", "형식."))
                                            << QStringList({"빠진 항목과 관련된 문장이 아닙니다."});
        QTest::newRow("trace word in verification") << one(change("verification_rules", "배양 결과 날짜 확인.", ""))
                                                   << QStringList({""});
        // Both changes are valid alone but share the word 미생물 in the common paragraph. The earlier
        // one in the list wins and the later one is rejected.
        QTest::newRow("overlapping changes")
            << Json::array({change("user", "미생물 결과를 구분합니다.", ""), change("user", "PFT와 미생물", "PFT")})
            << QStringList({"", "다른 변경과 같은 곳을 바꿉니다."});
    }
    void screening()
    {
        QFETCH(Json, changes);
        QFETCH(QStringList, problems);
        const Json entry = legacyEntry();
        const QStringList keys = {"1", "3"};
        // The keys are passed explicitly, and the changes are screened against these assembled
        // texts. The component list given to screen_changes() still covers the full User text, so
        // that it knows the removed CASEs too.
        const Json texts = assemble(entry, std::nullopt, keys);
        const ScreenResult r = screen_changes(texts, changes, keys, components(kUser));
        // Each list keeps the input order: walk the input and take from the list it went to.
        QStringList got;
        size_t accepted = 0, rejected = 0;
        for (const Json& c : changes) {
            // Accepted changes hold trimmed text, so the input must be trimmed the same way before
            // the two are compared.
            const QString before = str(c["before"]).trimmed();
            if (accepted < r.accepted.size() && str(r.accepted[accepted]["before"]) == before) {
                got << QString();
                ++accepted;
            } else if (rejected < r.rejected.size()) {
                got << str(r.rejected[rejected]["problem"]);
                ++rejected;
            }
        }
        QCOMPARE(got, problems);
        // No change may get lost or appear in both lists.
        QCOMPARE(r.accepted.size() + r.rejected.size(), changes.size());
        // Normalised: trimmed texts, items reduced to removed CASEs.
        for (const Json& c : r.accepted) {
            QCOMPARE(str(c["reason"]), QStringLiteral("이유"));
            QVERIFY(c["items"] == js("[\"9\"]"));
        }
    }

    void traceWordsFromHeadings()
    {
        // A CASE without a trace table entry: words of its heading name it.
        const QString user = "공통: Gram-stain 결과 정리.\n### CASE 1: PFT\na\n### CASE 12: 객담 Gram-stain 2024\nb\n";
        const QStringList keys = {"1"};
        Json entry = js("{\"system\": \"\"}");
        entry["user"] = user.toStdString();
        const Json texts = assemble(entry, std::nullopt, keys);
        // "Gram-stain" occurs in the heading of the removed CASE 12, which ties the sentence to
        // it. "공통:" below shares no word with that heading and is rejected.
        const ScreenResult ok = screen_changes(texts, Json::array({change("user", "Gram-stain 결과 정리.", "")}), keys, components(user));
        QCOMPARE(ok.accepted.size(), size_t(1));
        const ScreenResult number = screen_changes(texts, Json::array({change("user", "공통:", "")}), keys, components(user));
        QCOMPARE(number.rejected.size(), size_t(1));
    }

    void applyingSavedChanges()
    {
        const Json texts = js("{\"user\": \"a b a\", \"system\": \"x\"}");
        // Just one of the four changes can be placed: "a" occurs twice, "notes" is not among the
        // texts, and an empty before gives no position. They are counted as missing and leave the
        // texts untouched, while "b" becomes "c".
        const ReviewApplication r = apply_review(
            texts, Json::array({change("user", "a", "z"), change("user", "b", "c"), change("notes", "x", ""), change("system", "", "y")}));
        QCOMPARE(str(r.texts["user"]), QStringLiteral("a c a"));
        QCOMPARE(str(r.texts["system"]), QStringLiteral("x"));
        QCOMPARE(r.applied.size(), size_t(1));
        QCOMPARE(r.missing.size(), size_t(3));
    }

    void reviewStatus()
    {
        Json entry = legacyEntry();
        Json state = review_state(entry);
        QCOMPARE(str(state["status"]), QStringLiteral("needed"));
        QVERIFY(state["reviewed"] == false);
        // left holds the mentions that still point to unchecked CASEs, here from the sentence in
        // the CASE 1 section.
        QCOMPARE(strList(state["left"]), QStringList({"CASE 9"}));

        // The saved check records the selection it was made for. It counts only while that matches
        // the entry's auto_components.
        entry["auto_review"] = js("{\"components\": [\"1\", \"3\"], \"changes\": []}");
        entry["auto_review"]["changes"].push_back(change("user", "CASE 9 결과는 따로 둡니다.", ""));
        state = review_state(entry);
        QCOMPARE(str(state["status"]), QStringLiteral("ok"));
        QVERIFY(state["applied"] == 1 && state["missing"] == 0);
        QVERIFY(state["left"].empty());

        // A check made for another selection does not apply.
        Json other = entry;
        other["auto_components"] = js("[\"1\"]");
        QCOMPARE(str(review_state(other)["status"]), QStringLiteral("needed"));
        QVERIFY(review_state(other)["reviewed"] == false);

        // A saved change that fails the screening counts as missing.
        Json forged = entry;
        forged["auto_review"]["changes"].push_back(change("user", "유발 섹션.", ""));
        state = review_state(forged);
        // The check belongs to the right selection, so reviewed stays true, but one missing change
        // is enough to turn the status back to needed.
        QCOMPARE(str(state["status"]), QStringLiteral("needed"));
        QVERIFY(state["reviewed"] == true && state["missing"] == 1);

        Json all = legacyEntry();
        all.erase("auto_components");
        QCOMPARE(str(review_state(all)["status"]), QStringLiteral("full"));
        // Duplicate CASE numbers make components() throw; review_state() reports needed instead of
        // passing the error on.
        QCOMPARE(str(review_state(js("{\"user\": \"### CASE 1: a\\n### CASE 1: b\\n\"}"))["status"]), QStringLiteral("needed"));

        // The compiled legacy Auto carries the checked CASEs and the applied check.
        const Json compiled = compile_auto(entry);
        QVERIFY(!compiled.contains("auto_review"));
        QCOMPARE(strList(compiled["_auto_keys"]), QStringList({"1", "3"}));
        QVERIFY(!str(compiled["user"]).contains("CASE 9"));
        // Unlike assemble() without a routing argument, compiling takes the entry's own routing
        // and filters it: CASE 1 is checked, so its block stays.
        QCOMPARE(str(compiled["specimen_routing"]), QStringLiteral("저장.\nPFT 저장.\n"));
        QCOMPARE(auto_keys(compiled), std::optional<QStringList>(QStringList({"1", "3"})));

        // The keys given here replace the stored selection of 1 and 3 for the preview.
        const PreviewTexts preview = preview_texts(entry, std::nullopt, {"1", "9"});
        QVERIFY(preview.applied.empty()); // the check was made for 1 and 3
        QVERIFY(str(preview.texts["user"]).contains("### CASE 9"));
    }

    void autoKeys()
    {
        // A modular Auto has module names instead of checked CASEs; feno and micro correspond to
        // keys 5 and 9. It needs no review, and compile_auto() gives the same result as
        // runtime_prompt().
        const Json state = create_state(QStringList({"feno", "micro"}), qo::test::fixtureSource());
        const Json runtime = runtime_prompt(prompt_data(state));
        QCOMPARE(auto_keys(runtime), std::optional<QStringList>(QStringList({"5", "9"})));
        QCOMPARE(str(review_state(prompt_data(state))["status"]), QStringLiteral("full"));
        QVERIFY(compile_auto(prompt_data(state)) == runtime);
        const Json customAuto = js("{\"system\": \"s\", \"user\": \"u\", \"auto\": {\"version\": 1, \"name\": \"n\"},"
                                   " \"_auto_storage\": \"patient-storage-v1\"}");
        // A custom Auto has no CASE keys. The result is nullopt rather than an empty list, which
        // only_for() would treat as dropping all marked blocks.
        QVERIFY(!auto_keys(customAuto).has_value());
    }

    void scopedViews()
    {
        const QString full = "P\n### CASE 1: PFT\nA\n\n### CASE 6B: 흉수\nB\n### CASE 9: 미생물\nC\n\n";
        QCOMPARE(scoped_user(full, {"1"}), QStringLiteral("P\n### CASE 1: PFT\nA\n\n"));
        QCOMPARE(errorOf([&] { scoped_user(full, {"2"}); }),
                 QStringLiteral("선택한 Auto 항목을 프롬프트에서 찾을 수 없습니다. 다시 선택하세요."));

        // The added CASE is numbered after the largest key in use (9, with 6B present).
        const QString view = "P\n### CASE 1: PFT\nA2  \n### CASE 4: 새\nD\n\n### CASE 5: 또\nE";
        // New means absent from the full text, not just from the scope: 4 and 5 are not among 1,
        // 6B and 9.
        QCOMPARE(new_case_keys(full, view), QStringList({"4", "5"}));
        // CASE 1 is replaced in place with the blank space that followed it in the full text, so
        // "A2  " loses its own trailing spaces. The view's 4 and 5 become 10 and 11 at the end,
        // and a missing final newline is added.
        QCOMPARE(splice_scoped(full, view, {"1"}),
                 QStringLiteral("P\n### CASE 1: PFT\nA2\n\n### CASE 6B: 흉수\nB\n### CASE 9: 미생물\nC\n\n"
                                "### CASE 10: 새\nD\n\n### CASE 11: 또\nE\n"));
        // Without new CASEs only the edited section changes, its trailing space kept.
        QCOMPARE(splice_scoped(full, "P\n### CASE 1: PFT\nA3", {"1"}),
                 QStringLiteral("P\n### CASE 1: PFT\nA3\n\n### CASE 6B: 흉수\nB\n### CASE 9: 미생물\nC\n\n"));
        // The view must still contain the CASEs in scope, and the next check requires an unchanged
        // common paragraph. Otherwise splicing would delete a section or alter rules shared with
        // CASEs the editor did not see.
        QCOMPARE(errorOf([&] { splice_scoped(full, "P\n### CASE 4: x\n", {"1"}); }),
                 QStringLiteral("수정안의 CASE 구성이 선택한 항목과 다릅니다. 다시 수정하세요."));
        QCOMPARE(errorOf([&] { splice_scoped(full, "P2\n### CASE 1: PFT\nA\n", {"1"}); }),
                 QStringLiteral("공통 규칙은 이 범위에서 수정할 수 없습니다. 다시 수정하세요."));

        Json entry = js("{\"auto_components\": [\"1\", \"9\"]}");
        entry["user"] = full.toStdString();
        // Only the heading item names a CASE; "system" adds no key. If the named CASE is not in
        // the text, as with CASE 4 below, the result falls back to the checked CASEs.
        QCOMPARE(auto_selection_for_scope(entry, js("[\"user:### CASE 9: 미생물\", \"system\"]")), QStringList({"9"}));
        QCOMPARE(auto_selection_for_scope(entry, js("[\"user:### CASE 4: x\"]")), QStringList({"1", "9"}));
    }

    void scopeNotice()
    {
        const QString full = "P\n### CASE 1: PFT\nA\n### CASE 9: 미생물\nC\n### CASE 12: 객담\nD\n";
        Json entry = js("{\"auto_components\": [\"1\", \"9\"], \"auto_scope\": {\"keys\": [\"1\", \"12\"]}}");
        entry["auto_scope"]["full_user"] = full.toStdString();
        const QString first = QStringLiteral(
            "이 창의 프롬프트는 공통 규칙과 체크한 항목(CASE 1 PFT, CASE 12)뿐입니다. 체크하지 않은 항목은 여기에 없는 것으로 "
            "보며, AI에게도 실행에도 들어가지 않습니다. 요청하면 체크한 항목을 고치거나 새 항목을 만듭니다. 공통 규칙은 "
            "그대로 둡니다.");
        // CASE 12 is in the scope but not in auto_components, which adds the second sentence.
        QCOMPARE(auto_scope_notice(entry),
                 first
                     + QStringLiteral(" 저장된 Auto 구성에는 CASE 12이(가) 빠져 있어, 적용해도 Auto 구성 창에서 포함하기 "
                                      "전까지는 실제 Auto에서 쓰이지 않습니다."));
        // CASE 4 is not in the text, so the stored selection is invalid and cannot tell what is
        // left out; the second sentence is dropped.
        entry["auto_components"] = js("[\"4\"]");
        QCOMPARE(auto_scope_notice(entry), first);
        entry["auto_scope"]["keys"] = Json::array();
        QCOMPARE(auto_scope_notice(entry), QString());
    }

    void purposeMismatchNotice()
    {
        // The message text itself is the lookup key, so rewording it in one place alone would
        // break the lookup.
        QCOMPARE(routing_notice_clipboard().value(purpose_unsupported_message()),
                 QStringLiteral("⚠️ 선택한 용처에 해당하는 입력이 없습니다 (결과 없음). 다른 용처를 선택하세요."));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAutoComposition)
#include "test_auto_composition.moc"
