// The comparison texts, change rows and marking, and the reading of a store
// snapshot the comparison window shows, on small hand-made packs.

#include "core/prompt_compare/comparison_model.h"
#include "core/prompt_compare/prompt_comparison.h"
#include "utils/json.h"

#include <QtTest>

using namespace qo;
using namespace qo::prompts;

// Json is not a type Qt knows, so it is registered here for the QVariant-based table cells that
// addColumn<Json> and QFETCH use. The macro has to stand outside any namespace, hence the fully
// qualified name.
Q_DECLARE_METATYPE(qo::Json)

namespace {

// Lets a table row write a pack as a raw JSON literal. Rows that need LEGACY_USER or a variation
// of another pack build the value in code instead.
Json js(const char* text) { return json::parse(std::string(text)); }

// A shared preamble followed by two sections, CASE 1 and CASE 8. The tests that select components
// rely on exactly these two numbers: choosing "8" must read as one of two.
const char* const LEGACY_USER = "공통 규칙 본문\n### CASE 1: PFT\n폐기능 본문\n### CASE 8: PCR\nPCR 본문\n";

// Flattens a pane into one string so that a single QCOMPARE checks the texts, the kinds and the
// borders of the spans. Two adjacent spans of the same kind would show up as "=a|=b" and not match
// "=ab", so the marking has to merge them.
QString spansOf(const MarkedPane& pane)
{
    // "=same|-minus|+plus|~note" spans, for a compact expectation.
    QStringList out;
    for (const MarkSpan& span : pane.spans) {
        // Every tag other than Same, Minus and Plus falls through to '~', the sign for a note
        // shown in place of text.
        const char mark = span.tag == MarkTag::Same ? '=' : span.tag == MarkTag::Minus ? '-'
                                                        : span.tag == MarkTag::Plus    ? '+'
                                                                                       : '~';
        out << QChar(mark) + span.text;
    }
    return out.join(u'|');
}

} // namespace

// Qt Test runs each slot once per row of the table that the slot with the same name plus "_data"
// fills; slots without such a table run once. Each slot builds its own packs and snapshots, so
// rows and slots do not depend on the order in which they run.
class TestPromptComparison : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The "present" column separates a missing revision from an empty one, since both carry an
    // empty string in the first column. Both must give the same "not confirmed" text. Real ids
    // keep the two-character prefix and the first 12 characters after it, so 64 times 'f' shrinks
    // to 12.
    void shortIds_data()
    {
        QTest::addColumn<QString>("revision");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QString() << false << "확인되지 않음";
        QTest::newRow("empty") << QString() << true << "확인되지 않음";
        QTest::newRow("personal") << "U-0123456789abcdef0123456789abcdef" << true << "U-0123456789ab";
        QTest::newRow("official") << "P-" + QString(64, u'f') << true << "P-ffffffffffff";
    }
    void shortIds()
    {
        QFETCH(QString, revision);
        QFETCH(bool, present);
        QFETCH(QString, expected);
        // The explicit std::optional<QString> is needed because the two branches of the
        // conditional must share a type, and std::nullopt does not convert to a plain QString.
        QCOMPARE(short_id(present ? std::optional<QString>(revision) : std::nullopt), expected);
    }

    // Checks the two naming functions side by side, because they agree for most keys but not for
    // internal texts such as specimen_routing.
    void namesAndTitles_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("pack");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("title");
        // The blanks around the name are deliberate: the expected texts have them trimmed.
        const Json named = js(R"({"auto_custom_0123456789abcdef": {"system": "s", "user": "u", "auto": {"version": 1, "name": "  흉부 Auto "}}})");
        QTest::newRow("unknown key") << "x_unknown" << Json::object() << "x_unknown" << "x_unknown";
        QTest::newRow("default") << "default" << js(R"({"default": {"system": "", "user": ""}})")
                                 << "Auto (자동 감지)" << "Auto (자동 감지)";
        QTest::newRow("custom auto name") << "auto_custom_0123456789abcdef" << named << "흉부 Auto" << "흉부 Auto";
        // A name of blanks only counts as no name after trimming, so both functions fall back to
        // the key instead of showing an empty label.
        QTest::newRow("blank name") << "auto_custom_0123456789abcdef"
                                    << js(R"({"auto_custom_0123456789abcdef": {"auto": {"name": "  "}}})")
                                    << "auto_custom_0123456789abcdef" << "auto_custom_0123456789abcdef";
        // An internal text has a readable title but keeps its raw key as the unit name; this is
        // the row where the two functions part.
        QTest::newRow("internal title") << "specimen_routing" << js(R"({"specimen_routing": "규칙"})")
                                        << "specimen_routing" << "저장 분류 규칙";
        // The pack is empty here, so the name cannot come from it and must be known for the key
        // itself.
        QTest::newRow("catalogue") << "document_discharge" << Json::object() << "퇴원요약지" << "퇴원요약지";
    }
    void namesAndTitles()
    {
        QFETCH(QString, key);
        QFETCH(Json, pack);
        QFETCH(QString, unit);
        QFETCH(QString, title);
        QCOMPARE(display_unit(key, pack), unit);
        // The title is looked up through a list of packs. The first is empty, so the row passes
        // only if the search goes on to the second.
        QCOMPARE(prompt_title(key, {Json::object(), pack}), title);
    }

    // The text of one side depends on the other side too: name, official settings and further
    // fields appear only where the two differ, while system and user text appear whenever they are
    // present. A null "other" means there is nothing to compare with.
    void promptText_data()
    {
        QTest::addColumn<Json>("pack");
        QTest::addColumn<Json>("other");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("expected");
        // A prompt missing from its own pack gives an empty text even though the other side has
        // it. The change rows and the marking use that emptiness to recognise added and removed
        // prompts.
        QTest::newRow("absent") << js(R"({})") << js(R"({"a": {}})") << "a" << "";
        QTest::newRow("plain text entry, CR LF") << js(R"({"specimen_routing": "줄1\r\n줄2\r\n\r\n"})") << Json()
                                                 << "specimen_routing" << "줄1\n줄2";
        // The pack lists user before system, yet the output puts system first, so the layout is
        // fixed and does not follow the order of the fields. Trailing breaks are dropped from each
        // block.
        QTest::newRow("system and user")
            << js(R"({"a": {"user": "U\r\n", "system": "S\n\n"}})") << Json() << "a"
            << "<system prompt>\nS\n</system prompt>\n\n<user prompt>\nU\n</user prompt>";
        QTest::newRow("names differ, other side unnamed")
            << js(R"({"a": {"system": "S", "purpose": {"name": "소견서"}}})")
            << js(R"({"a": {"system": "S"}})") << "a"
            << "<이름>\n소견서\n</이름>\n\n<system prompt>\nS\n</system prompt>";
        // The mirror of the row before: the side without a name gets a placeholder block, so that
        // both texts contain the name block and line up when compared.
        QTest::newRow("unnamed against named")
            << js(R"({"a": {"system": "S"}})") << js(R"({"a": {"system": "S", "purpose": {"name": "소견서"}}})") << "a"
            << "<이름>\n(이름 없음)\n</이름>\n\n<system prompt>\nS\n</system prompt>";
        // Both switches share one block, and booleans are written as True and False. The row after
        // it checks the side without settings, which shows a "none" line in the same block.
        QTest::newRow("official setting against absent")
            << js(R"({"a": {"system": "S", "google_search": true, "text_only": false}})")
            << js(R"({"a": {"system": "S"}})") << "a"
            << "<system prompt>\nS\n</system prompt>\n\n<공식 설정>\ngoogle_search: True\ntext_only: False\n</공식 설정>";
        QTest::newRow("no official setting against one")
            << js(R"({"a": {"system": "S"}})") << js(R"({"a": {"system": "S", "google_search": true}})") << "a"
            << "<system prompt>\nS\n</system prompt>\n\n<공식 설정>\n(없음)\n</공식 설정>";
        // "note" differs only by a trailing break and so counts as equal and is left out.
        // storage_check differs and auto_review exists on one side only, but neither is ever
        // shown, so they must not leak into the text.
        QTest::newRow("equal fields, hidden fields left out")
            << js(R"({"a": {"system": "S", "note": "같음\n", "storage_check": 1, "auto_review": {"x": 1}}})")
            << js(R"({"a": {"system": "S", "note": "같음", "storage_check": 2}})") << "a"
            << "<system prompt>\nS\n</system prompt>";
        // Fields with a known label use it, an unknown field such as zeta keeps its own name, and
        // a value that is not text is written as a YAML list.
        QTest::newRow("other fields: label, name, yaml")
            << js(R"({"a": {"verification_rules": "V", "zeta": [1, "가"], "specimen_routing": "R"}})") << Json() << "a"
            << "<저장 검증 규칙>\nV\n</저장 검증 규칙>\n\n<zeta>\n- 1\n- 가\n</zeta>\n\n<저장 분류 규칙>\nR\n</저장 분류 규칙>";
    }
    void promptText()
    {
        QFETCH(Json, pack);
        QFETCH(Json, other);
        QFETCH(QString, mode);
        QFETCH(QString, expected);
        QCOMPARE(prompt_text(pack, mode, other), expected);
    }

    // Describes which CASE sections of the default Auto are included, from the text's headings and
    // the saved auto_components.
    void autoSelection_data()
    {
        QTest::addColumn<Json>("pack");
        QTest::addColumn<QString>("expected");
        Json full = Json::object();
        full["default"] = {{"system", "S"}, {"user", LEGACY_USER}};
        // Each variant starts as a copy of "full", so the saved selection is the only difference
        // between the rows.
        Json partial = full;
        partial["default"]["auto_components"] = Json::array({"8"});
        Json wrong = full;
        wrong["default"]["auto_components"] = Json::array({"99"});
        Json duplicate = Json::object();
        // Two headings with the same number make a selection by number ambiguous, so the expected
        // text is an error and not a count.
        duplicate["default"] = {{"user", "### CASE 1: A\na\n### CASE 1: B\nb\n"}};
        QTest::newRow("no default") << js(R"({"a": {}})") << "Auto 프롬프트 없음";
        QTest::newRow("no sections") << js(R"({"default": {"user": "그냥 본문"}})") << "Auto 용처를 확인할 수 없습니다.";
        // No auto_components field means that everything is included; it is not the same as an
        // empty selection.
        QTest::newRow("no saved selection") << full << "전체 포함 (기본 설정)";
        // Component 8 out of sections 1 and 8 gives "1/2"; the preamble is not counted. The
        // section is called by its known name, not by the heading "PCR" in the text. The pack
        // holds no auto_review, and the line asks for a check of the composition.
        QTest::newRow("partial") << partial
                                 << "포함 1/2: 호흡기 세균·내성 PCR · 구성 점검 필요\n체크 해제한 항목은 AI에게 보내지 않습니다.";
        QTest::newRow("selection not in text")
            << wrong << "Auto 구성 확인 필요: Auto 구성이 현재 CASE 구조와 맞지 않습니다. 설정에서 다시 선택하세요.";
        QTest::newRow("duplicated case")
            << duplicate << "Auto 구성 확인 필요: Auto의 CASE 번호가 중복되어 구성을 변경할 수 없습니다.";
    }
    void autoSelection()
    {
        QFETCH(Json, pack);
        QFETCH(QString, expected);
        QCOMPARE(auto_selection_text(pack), expected);
    }

    // Units are paths of the form mode/field, with a further "$sections" or "$order" part for text
    // split into CASE sections. The function turns them into labels for a person.
    void changedParts_data()
    {
        QTest::addColumn<QStringList>("units");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("hidden only") << QStringList {"a/auto", "a/storage_check", "a/purpose/name"} << QStringList {};
        // Repeated fields give one label at the place where they first appear, so User stays ahead
        // of System. google_search and text_only fold into the single official settings label.
        QTest::newRow("fields once, in order")
            << QStringList {"a/user", "a/system", "a/user", "a/google_search", "a/text_only", "a/zeta"}
            << QStringList {"User", "System", "공식 설정", "zeta"};
        // A unit without a slash is a top-level text with no fields, so it gets the general label
        // for a body.
        QTest::newRow("top-level text") << QStringList {"specimen_routing"} << QStringList {"본문"};
        // All section units of one field are joined into one label, even with another field after
        // them. Case 8 has a known name; 42 has none and falls back to its number.
        QTest::newRow("sections")
            << QStringList {"default/user/$sections/preamble", "default/user/$sections/case:8",
                            "default/user/$order", "default/user/$sections/case:42", "default/system"}
            << QStringList {"User · 공통 규칙, 호흡기 세균·내성 PCR, CASE 순서, CASE 42", "System"};
    }
    void changedParts()
    {
        QFETCH(QStringList, units);
        QFETCH(QStringList, labels);
        QCOMPARE(changed_parts(units), labels);
    }

    void changedRows_data()
    {
        QTest::addColumn<Json>("before");
        QTest::addColumn<Json>("after");
        QTest::addColumn<QStringList>("rows"); // "id:added/removed:parts"
        QTest::newRow("storage_check only") << js(R"({"a": {"system": "S", "storage_check": 1}})")
                                            << js(R"({"a": {"system": "S", "storage_check": 2}})") << QStringList {};
        // Within purpose only the name is shown to the user, so a changed description must not
        // produce a row whose two texts look alike.
        QTest::newRow("metadata besides the name")
            << js(R"({"a": {"system": "S", "purpose": {"name": "n", "description": "x"}}})")
            << js(R"({"a": {"system": "S", "purpose": {"name": "n", "description": "y"}}})") << QStringList {};
        QTest::newRow("trailing breaks and CR LF") << js(R"({"a": {"system": "S\r\nT"}})")
                                                   << js(R"({"a": {"system": "S\nT\n\n"}})") << QStringList {};
        // Both packs begin with zz, but the rows come out as default, then the custom Auto, then
        // the remaining keys b, c, zz. Keys of both packs are merged into this one order, which is
        // why removed b and added c stand side by side.
        QTest::newRow("mode order, added and removed")
            << js(R"({"zz": {"system": "1"}, "auto_custom_0000000000000001": {"system": "1"}, "default": {"system": "1"}, "b": {"system": "1"}})")
            << js(R"({"zz": {"system": "2"}, "auto_custom_0000000000000001": {"system": "2"}, "default": {"system": "2"}, "c": {"system": "1"}})")
            << QStringList {"default::System", "auto_custom_0000000000000001::System", "b:removed:System",
                            "c:added:System", "zz::System"};
        // CASE 1 is the same on both sides and must not be named. The case comes before the shared
        // rules in the label because changed_parts keeps the order of the units it receives.
        QTest::newRow("sections of the default Auto")
            << Json {{"default", {{"user", "공통\n### CASE 1: PFT\na\n### CASE 8: PCR\nb\n"}}}}
            << Json {{"default", {{"user", "공통2\n### CASE 1: PFT\na\n### CASE 8: PCR\nb2\n"}}}}
            << QStringList {"default::User · 호흡기 세균·내성 PCR, 공통 규칙"};
    }
    void changedRows()
    {
        QFETCH(Json, before);
        QFETCH(Json, after);
        QFETCH(QStringList, rows);
        QStringList got;
        for (const ChangeRow& row : changed_prompts(before, after)) {
            got << row.id + u':' + (row.added ? "added" : row.removed ? "removed" : "") + u':' +
                       changed_parts(row.units).join(u'|');
            // A row exists only if its two displayed texts differ, and an empty text on one side
            // must agree exactly with the added or removed flag.
            QVERIFY(row.before != row.after);
            QCOMPARE(row.before.isEmpty(), row.added);
            QCOMPARE(row.after.isEmpty(), row.removed);
        }
        QCOMPARE(got, rows);
    }

    // auto_review is hidden from the prompt text, so adding one to the ordinary prompt "a" must
    // not create a row. The default Auto selects only section 1 of two, the partial state in which
    // its selection text may mention a review.
    void autoReviewShowsOnlyForPartialDefault()
    {
        Json before = Json::object();
        before["default"] = {{"user", LEGACY_USER}, {"auto_components", Json::array({"1"})}};
        before["a"] = {{"system", "S"}};
        Json after = before;
        after["default"]["auto_review"] = {{"changes", Json::array()}, {"reviewed", true}};
        after["a"]["auto_review"] = {{"x", 1}};
        // Only the selection text of the default Auto can show a review.
        for (const ChangeRow& row : changed_prompts(before, after))
            QCOMPARE(row.id, QStringLiteral("default"));
    }

    // Expected spans use the notation of spansOf. The last two columns are the offset of the first
    // change in each pane, counted from the start of that pane's text.
    void marking_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<QString>("leftSpans");
        QTest::addColumn<QString>("rightSpans");
        QTest::addColumn<int>("leftFirst");  // -1: no change
        QTest::addColumn<int>("rightFirst");
        QTest::newRow("equal") << "a\nb" << "a\nb" << "=a\nb" << "=a\nb" << -1 << -1;
        // Nothing is marked on the left, yet it still reports offset 2, just after "a\n", the
        // place where the inserted line belongs. That lets both panes move to the same change.
        QTest::newRow("insert") << "a\nc\n" << "a\nb\nc\n" << "=a\nc\n" << "=a\n|+b\n|=c\n" << 2 << 2;
        QTest::newRow("delete") << "a\nb\nc" << "a\nc" << "=a\n|-b\n|=c" << "=a\nc" << 2 << 2;
        // Within a replaced line only the differing characters are marked; the shared " 밥\n" stays
        // plain on both sides.
        QTest::newRow("replace by characters") << "x\n고양이 밥\n" << "x\n강아지 밥\n" << "=x\n|-고양이|= 밥\n"
                                               << "=x\n|+강아지|= 밥\n" << 2 << 2;
        // U+2028 and the form feed are kept in the spans as they are, and only the letter between
        // them is marked. Offset 2 covers 'a' and the separator.
        QTest::newRow("other line ends") << QString::fromUtf8("a\u2028b\fc") << QString::fromUtf8("a\u2028x\fc")
                                         << QString::fromUtf8("=a\u2028|-b|=\fc") << QString::fromUtf8("=a\u2028|+x|=\fc") << 2
                                         << 2;
        // An empty side shows a note instead of spans, and the change starts at 0 on both sides.
        QTest::newRow("empty left") << "" << "새 글" << "~없음 · 새로 추가된 프롬프트입니다." << "+새 글" << 0 << 0;
        QTest::newRow("empty right") << "옛 글" << "" << "-옛 글" << "~없음 · 이쪽에서는 삭제된 프롬프트입니다." << 0
                                     << 0;
        // The note depends only on a pane being empty, so both appear, but two equal texts have no
        // first change.
        QTest::newRow("both empty") << "" << "" << "~없음 · 새로 추가된 프롬프트입니다."
                                    << "~없음 · 이쪽에서는 삭제된 프롬프트입니다." << -1 << -1;
    }
    void marking()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(QString, leftSpans);
        QFETCH(QString, rightSpans);
        QFETCH(int, leftFirst);
        QFETCH(int, rightFirst);
        const Marking m = mark_texts(left, right);
        QCOMPARE(spansOf(m.left), leftSpans);
        QCOMPARE(spansOf(m.right), rightSpans);
        // An absent first change becomes -1, which keeps it apart from 0, a real change at the
        // very start.
        QCOMPARE(m.left.first_change.value_or(-1), leftFirst);
        QCOMPARE(m.right.first_change.value_or(-1), rightFirst);
    }

    // A replaced stretch is marked by characters below 30,000 characters in
    // all, as whole lines from there on (counted in code points: a character
    // outside the BMP counts once).
    void characterMarkingLimit_data()
    {
        // The size of the replaced stretch over both sides together, line breaks included.
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<bool>("byCharacter");
        QTest::newRow("29,999") << 29999 << false << true;
        QTest::newRow("30,000") << 30000 << false << false;
        // Each of these characters takes two QChars, so the stretch holds nearly 60,000 of them.
        // Counting with QString::size() would pass the limit and mark whole lines.
        QTest::newRow("29,999 with surrogate pairs") << 29999 << true << true;
    }
    void characterMarkingLimit()
    {
        QFETCH(int, total);
        QFETCH(bool, wide);
        QFETCH(bool, byCharacter);
        // Old line: n-1 characters + break; new line: the rest + break.
        const QString unit = wide ? QString::fromUcs4(U"\U0001F600") : QStringLiteral("가");
        // For 29,999 the old line gets 14,999 characters and the new one 15,000. Less the break,
        // and on the new side the extra last character, both hold 14,998 equal units, so the new
        // line differs by exactly one insertion.
        const int oldChars = total / 2;
        const int newChars = total - oldChars;
        QString oldLine, newLine;
        for (int i = 0; i < oldChars - 1; ++i)
            oldLine += unit;
        for (int i = 0; i < newChars - 2; ++i)
            newLine += unit;
        oldLine += u'\n';
        // The differing character goes last, so that the expected spans have one simple border.
        newLine += QStringLiteral("나\n");
        const Marking m = mark_texts(QStringLiteral("머리\n") + oldLine, QStringLiteral("머리\n") + newLine);
        // The unchanged first line is not part of the replaced stretch and does not count towards
        // the limit. On the left it merges with the old line into one span, because no old
        // character was removed.
        if (byCharacter) {
            // Only the one new character is marked.
            QCOMPARE(spansOf(m.left), "=머리\n" + oldLine);
            // chopped(2) takes off the added character and the break, which then follow as spans
            // of their own.
            QCOMPARE(spansOf(m.right), "=머리\n" + newLine.chopped(2) + "|+나|=\n");
        } else {
            QCOMPARE(spansOf(m.left), "=머리\n|-" + oldLine);
            QCOMPARE(spansOf(m.right), "=머리\n|+" + newLine);
        }
    }

    void origins_data()
    {
        QTest::addColumn<QStringList>("units");
        QTest::addColumn<QString>("origin");
        // One unit changed on both sides is enough for "both modified", even though a/system was
        // changed only on the personal side.
        QTest::newRow("both on one unit") << QStringList {"a/user", "a/system"} << "양쪽 수정";
        // No single unit is shared here, so the two origins are listed separately.
        QTest::newRow("each its own") << QStringList {"a/system", "a/x"} << "개인 수정 · 공식 변경";
        QTest::newRow("personal") << QStringList {"a/system"} << "개인 수정";
        // a/y is in neither set, and the text falls back to an official change.
        QTest::newRow("other") << QStringList {"a/y"} << "공식 변경";
    }
    void origins()
    {
        QFETCH(QStringList, units);
        QFETCH(QString, origin);
        // The first set holds the units changed personally, the second those changed officially;
        // a/user is in both.
        const OriginUnits origins {{"a/user", "a/system"}, {"a/user", "a/x"}};
        QCOMPARE(origin_text(units, origins), origin);
    }

    // The snapshots build on one another by copying, each adding one fact, so a failing row points
    // at the field that was added last.
    void summary_data()
    {
        QTest::addColumn<Json>("snapshot");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("official");
        QTest::addColumn<bool>("green");
        QTest::addColumn<QString>("lastSave");
        const Json same = js(R"({"a": {"system": "S"}})");
        const Json changed = js(R"({"a": {"system": "T"}})");
        Json fresh = Json::object();
        fresh["baseline"] = same;
        fresh["effective"] = same;
        fresh["official"] = same;
        // A server_latest without a server_official means the server was asked and has nothing
        // newer, which is the only state here that turns the official badge green.
        Json served = fresh;
        served["server_latest"] = "P-1";
        Json newer = served;
        newer["server_official"] = changed;
        Json conflicted = newer;
        conflicted["conflicts"] = Json::array({"a/system"});
        // Only effective differs from the official pack. The status badge changes, but the
        // official side stays up to date and green.
        Json personal = served;
        personal["effective"] = changed;
        // The time is text, not a number. It must give "cannot be confirmed" rather than "no
        // personal change", although the packs are equal.
        Json badTime = served;
        badTime["personal_modified_at"] = "어제";
        QTest::newRow("never served") << fresh << "공식본 사용 중" << "서버 최신본 확인 전" << false << "개인 수정 없음";
        QTest::newRow("up to date") << served << "공식본 사용 중" << "최신 공식본 기준 · 미반영 업데이트 없음" << true
                                    << "개인 수정 없음";
        QTest::newRow("newer official") << newer << "공식본 사용 중" << "새 공식본 있음" << false << "개인 수정 없음";
        QTest::newRow("conflicts") << conflicted << "공식본 사용 중" << "새 공식본 있음 · 내 설정과 겹치는 변경 검토 필요"
                                   << false << "개인 수정 없음";
        QTest::newRow("personal, no time") << personal << "내 설정 사용 중" << "최신 공식본 기준 · 미반영 업데이트 없음"
                                           << true << "기존 설정에서 가져옴 · 원래 변경 시점 기록 없음";
        QTest::newRow("unreadable time") << badTime << "공식본 사용 중" << "최신 공식본 기준 · 미반영 업데이트 없음"
                                         << true << "변경 시점 확인 불가";
    }
    void summary()
    {
        QFETCH(Json, snapshot);
        QFETCH(QString, badge);
        QFETCH(QString, official);
        QFETCH(bool, green);
        QFETCH(QString, lastSave);
        const SummaryTexts texts = summary_texts(snapshot);
        QCOMPARE(texts.status_badge, badge);
        // The table holds only the varying end of the line; the fixed beginning is added here and
        // for the last save below.
        QCOMPARE(texts.official_badge, "공식 프롬프트   ·   " + official);
        QCOMPARE(texts.official_green, green);
        QCOMPARE(texts.last_save, "마지막 저장 · " + lastSave);
    }

    void syncLine()
    {
        QCOMPARE(sync_text(Json::object()), "계정: 미연결 · 서버 확인 전 · 업로드 성공: 없음 · 수신 확인: 없음");
        // Built from local time, so the expected "03.04 05:06" does not depend on the time zone of
        // the machine.
        const double at = QDateTime(QDate(2026, 3, 4), QTime(5, 6)).toSecsSinceEpoch();
        // A time of 0 means never and reads as "none", like a missing one. The official error is
        // appended at the end of the line.
        Json sync = {{"label", "김의사"}, {"status", "동기화 완료"}, {"last_upload_success", at},
                     {"last_receive_check", 0}, {"official_error", "공식 프롬프트 적용 전에 앱을 업데이트하세요."}};
        QCOMPARE(sync_text(sync), "계정: 김의사 · 동기화 완료 · 업로드 성공: 03.04 05:06 · 수신 확인: 없음 · "
                                  "공식 프롬프트 적용 전에 앱을 업데이트하세요.");
        // A store bound to no account while a member is signed in: no
        // account to name, nothing synchronized; a named account still shows.
        QCOMPARE(sync_text(Json::object(), true),
                 "계정: 로그인됨 · 이 실행에서는 개인 프롬프트를 동기화하지 않고 이 PC에만 보관합니다");
        QVERIFY(sync_text(sync, true).startsWith("계정: 김의사 · 동기화 완료"));
        // An official_error is shown in the line but is not a synchronization error; pending
        // retries or a block are, as the next two checks show.
        QVERIFY(!sync_in_error(sync));
        QVERIFY(sync_in_error(Json {{"retry_count", 2}}));
        QVERIFY(sync_in_error(Json {{"blocked", "auth"}}));
    }

    // The picker merges the prompts of effective and official: "a" is in one only, "b" in the
    // other only, and default appears once. The equal names come from different fields, auto and
    // purpose, so the keys are added to tell them apart.
    void pickerAndIdentity()
    {
        Json snapshot = Json::object();
        snapshot["effective"] = js(R"({"b": {"purpose": {"name": "같은 이름"}}, "default": {"system": "S"}})");
        snapshot["official"] = js(R"({"a": {"auto": {"name": "같은 이름"}}, "default": {"system": "S"}})");
        snapshot["current"] = "U-1";
        QStringList titles;
        for (const PickerEntry& entry : picker_entries(snapshot))
            titles << entry.title;
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(titles, (QStringList {"Auto (자동 감지)", "같은 이름 (a)", "같은 이름 (b)"}));
        const QStringList lines = identity_lines(snapshot).split(u'\n');
        QCOMPARE(lines.mid(0, 3), (QStringList {"base=None", "current=U-1", "server=None"}));
        QVERIFY(lines.at(3).startsWith("effective=E-"));
        // "effective=" and "E-" take 12 characters, followed by an identifier of 64.
        QCOMPARE(lines.at(3).size(), 12 + 64);
    }

    void conflictsAndFallback()
    {
        Json snapshot = Json::object();
        // The last entry is a sentence and not a unit path, so it belongs to no prompt.
        snapshot["conflicts"] = Json::array({"a/system", "b/user/$order", "구조 변경: 전체 프롬프트 검토 필요"});
        QCOMPARE(row_conflicts(snapshot, "a"), QStringList {"a/system"});
        // Even asking with the sentence itself as id finds nothing; such an entry is reachable
        // only through all_conflicts.
        QCOMPARE(row_conflicts(snapshot, "구조 변경: 전체 프롬프트 검토 필요"), QStringList {});
        QCOMPARE(all_conflicts(snapshot).size(), 3);
        // The listing keeps the order of the pack, b before a, and leaves a blank line between
        // prompts.
        QCOMPARE(fallback_listing(js(R"({"b": {"system": "S"}, "a": {"user": "U"}})")),
                 "【b】\n<system prompt>\nS\n</system prompt>\n\n【a】\n<user prompt>\nU\n</user prompt>");
        // With no server version known, the hint says that the installed official pack is the
        // basis. Passing true drops that sentence and keeps only the remark on trailing breaks.
        QVERIFY(axis_hint_text("힌트", Json::object(), false).endsWith("서버 최신본 확인 전 · 설치 공식본 기준입니다.  끝 줄바꿈 차이는 제외합니다."));
        QCOMPARE(axis_hint_text("힌트", Json::object(), true), "힌트  끝 줄바꿈 차이는 제외합니다.");
    }
};

// Runs under QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPromptComparison)
#include "test_prompt_comparison.moc"
