/*
 * Builds a modular prompt state as JSON, damages or extends it, and checks that compiling,
 * validating, editing and converting it give an exact result or an exact message. The state keeps
 * a copy of the base source with its hash, the selection, overrides, extra rules and custom
 * modules; prompt_data wraps it in a pack entry beside the texts compiled from it, and
 * runtime_prompt reduces that entry to what a capture uses. Refusals are table driven: a slot
 * ending in _data fills the rows, and the slot of the same name runs once per row on a freshly
 * built state, so rows cannot affect one another.
 */
#include "core/prompts/auto_migration.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/prompt_pack.h"
#include "prompt_fixtures.h"

#include <QtTest>
#include <functional>

using qo::Json;
using namespace qo::prompts;
using qo::test::fixtureSource;
using qo::test::errorOf;
using qo::test::js;
using qo::test::str;
using qo::test::strList;

namespace {

using Mutation = std::function<void(Json&)>;

// The default selection leaves mast, provocation and pleural out on purpose of the later checks: a
// change to mast has to be refused as unselected, and editableContext expects these three as the
// other modules. The selected ones carry CASE 1, 5 and 9.
Json baseState(const QStringList& selected = {"pft", "feno", "micro"})
{
    return create_state(selected, fixtureSource());
}

// All four arguments are plain C strings, so swapping two of them still compiles; the order is
// rule id, owning module, field, text. The id has to start with the module id and a dot, or the
// rule is refused.
Json extraRule(const char* id, const char* module, const char* field, const char* text)
{
    Json r = Json::object();
    r["id"] = id;
    r["text"] = text;
    r["field"] = field;
    r["module_id"] = module;
    return r;
}

// legacyCase is text, not a number, which is what lets a row pass "012". The three keys set here
// are the whole accepted form: a row below adds a fourth and expects a refusal.
Json customModule(const char* id, const char* label, const char* legacyCase)
{
    Json m = Json::object();
    m["id"] = id;
    m["label"] = label;
    m["legacy_case"] = legacyCase;
    return m;
}

// A state with one personal module ("sputum", CASE 12) and its two rules.
Json personalState()
{
    Json state = baseState();
    state["custom_modules"].push_back(customModule("sputum", "객담", "12"));
    // The dollar placeholder is there to show that personal text is not expanded: the compiled
    // User text must contain it unchanged.
    state["extra_rules"].push_back(extraRule("sputum.detect", "sputum", "user", "객담 항목 규칙 $enabled_labels"));
    // The surrounding spaces are deliberate. Compiling trims them, while editable_context must
    // hand back the stored text with the spaces still in place.
    state["extra_rules"].push_back(extraRule("sputum.more", "sputum", "user", "  객담 추가 규칙  "));
    state["selected"].push_back("sputum");
    return state;
}

} // namespace

// Lets a table column hold a mutation and QFETCH read it back. The macro specialises a Qt
// template, so it has to stand at global scope, after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Mutation)

class TestAutoModuleProfiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Passing no selection picks the six official modules in catalog order. The three personal
    // parts start out empty, so the compiled profile depends on the base and the selection alone.
    void newState()
    {
        const Json source = fixtureSource();
        const Json state = create_state(std::nullopt, source);
        QCOMPARE(state["schema_version"], Json(1));
        QVERIFY(state["base"] == source);
        // The hash is stored next to the copied base, so that a later edit inside the copy can be
        // noticed; the "base edited" row relies on this.
        QCOMPARE(str(state["base_sha256"]), digest(source));
        QCOMPARE(strList(state["selected"]), QStringList({"pft", "mast", "provocation", "feno", "pleural", "micro"}));
        QVERIFY(state["overrides"].empty() && state["extra_rules"].empty() && state["custom_modules"].empty());
        // Same golden profile hash as the compiler's test (derived in Python over the state).
        QCOMPARE(compile_state(state).profileSha256,
                 QStringLiteral("e6f25f733be1925c0c251dfa6ef8a3b38592ecb0cc8cb266ee9e50522bfdc74d"));
    }

    // Pairs one mutation with the message it must cause. Where a mutation breaks several rules at
    // once, the expected message also fixes which check runs first, so reordering the checks in
    // the validator can fail rows that look unrelated.
    void materializeRefusals_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("message");
        // Taking the parameter as Mutation converts every lambda to the type the column was
        // declared with; streamed directly, a lambda would have its own type and not match the
        // column.
        auto row = [](const char* name, Mutation m, const char* message) {
            QTest::newRow(name) << m << QString::fromUtf8(message);
        };
        const char* version = "지원하지 않는 Auto 모듈 버전입니다. 최신 앱에서 확인하세요.";
        const char* label = "항목 이름은 한 줄, 80자 이내로 입력하세요.";
        const char* clash = "기존 항목과 이름 또는 식별자가 중복됩니다.";
        const char* protectedRule = "공통·조합·저장 보호 규칙은 항목 수정으로 바꿀 수 없습니다.";
        const char* ruleText = "항목 규칙이 비어 있거나 너무 깁니다.";
        const char* personal = "개인 규칙에 CASE 번호 참조나 구형 선택 마커를 넣을 수 없습니다.";
        const char* owner = "추가 규칙의 소유 항목 또는 필드가 올바르지 않습니다.";
        const char* selection = "사용할 Auto 항목을 하나 이상 선택하세요.";
        // Adds the module together with a User rule named after it, such as "sputum.r", so a row
        // cannot fail for lacking that rule. The module is not selected: label, id and CASE are
        // checked for unselected modules too.
        auto addCustom = [](Json& s, const char* id, const char* lbl, const char* c) {
            s["custom_modules"].push_back(customModule(id, lbl, c));
            s["extra_rules"].push_back(extraRule((std::string(id) + ".r").c_str(), id, "user", "규칙"));
        };

        // Control row. An empty message means nothing was thrown, which shows that the other rows
        // fail because of their mutation and not because of the starting state.
        row("valid", [](Json&) {}, "");
        row("not a mapping", [](Json& s) { s = Json::array(); }, version);
        row("schema 2", [](Json& s) { s["schema_version"] = 2; }, version);
        // The limit counts bytes: 220,000 Hangul syllables take 3 bytes each in UTF-8, so the note
        // alone has 660,000 bytes and passes the limit of 650,000.
        row("too large", [](Json& s) { s["note"] = QString(220'000, QChar(0xAC00)).toStdString(); },
            "Auto 모듈 구성이 너무 큽니다.");
        row("no base", [](Json& s) { s.erase("base"); }, "Auto 모듈 기준본이 없습니다.");
        // The changed text still forms a valid source, so the stored hash is the one thing that
        // gives the edit away.
        row("base edited", [](Json& s) { s["base"]["rules"][0]["text"] = "바뀐 공통 규칙"; },
            "Auto 공식 모듈 기준본의 해시가 다릅니다.");
        // This edit breaks the hash as well, yet the schema message is expected: the base is
        // validated as a source before its hash is compared.
        row("base invalid", [](Json& s) { s["base"]["schema_version"] = 3; }, "Unsupported Auto module schema");
        row("custom modules not a list", [](Json& s) { s["custom_modules"] = Json::object(); },
            "개인 항목 목록이 올바르지 않습니다.");
        row("41 custom modules",
            [](Json& s) {
                // The 41 modules share one id, label and CASE, which would also count as a clash.
                // Expecting the list message shows that the length is checked before the single
                // modules.
                for (int i = 0; i < 41; ++i)
                    s["custom_modules"].push_back(customModule("m", "x", "20"));
            },
            "개인 항목 목록이 올바르지 않습니다.");
        row("custom module extra key", [](Json& s) {
                Json m = customModule("sputum", "객담", "12");
                m["note"] = 1;
                s["custom_modules"].push_back(m);
            }, "개인 항목 형식이 올바르지 않습니다.");
        row("label two lines", [=](Json& s) { addCustom(s, "sputum", "객담\n검사", "12"); }, label);
        row("label blank", [=](Json& s) { addCustom(s, "sputum", "  ", "12"); }, label);
        // 81 Hangul syllables are 81 characters, one more than the limit, whichever way their
        // bytes are counted.
        row("label 81 characters", [=](Json& s) { addCustom(s, "sputum", QString(81, QChar(0xAC00)).toUtf8().constData(), "12"); }, label);
        // 80 code points that take 160 UTF-16 units still fit.
        row("label 80 emoji", [=](Json& s) {
                QString emoji;
                for (int i = 0; i < 80; ++i)
                    emoji += QString::fromUcs4(U"\U0001F9EA", 1);
                addCustom(s, "sputum", emoji.toUtf8().constData(), "12");
            }, "");
        // The clash message also covers ids and CASE numbers of the wrong form: "Sputum" and "012"
        // duplicate nothing here, but an uppercase letter and a leading zero are not accepted.
        row("id uppercase", [=](Json& s) { addCustom(s, "Sputum", "객담", "12"); }, clash);
        row("id of an official module", [=](Json& s) { addCustom(s, "pft", "객담", "12"); }, clash);
        row("case with leading zero", [=](Json& s) { addCustom(s, "sputum", "객담", "012"); }, clash);
        // CASE 5 already belongs to the official FeNO module.
        row("case in use", [=](Json& s) { addCustom(s, "sputum", "객담", "5"); }, clash);
        // Labels are compared without regard to letter case, hyphens and spaces, so "f-e no"
        // equals "FeNO". The next row does the same for full-width letters, which count as their
        // ordinary forms.
        row("label like an official one", [=](Json& s) { addCustom(s, "sputum", "f-e no", "12"); }, clash);
        row("label in full-width letters", [=](Json& s) { addCustom(s, "sputum", "ＰＦＴ", "12"); }, clash);
        // Labels compare after full case folding, as the prompt store compares names.
        row("labels alike after full folding", [=](Json& s) {
                // Both labels fold to "strasse". Plain lowercasing would keep the ß and miss the
                // match. The ids and the CASE numbers 12 and 13 differ, so the label is the sole
                // cause of the refusal; the next row changes it and must pass.
                addCustom(s, "street", "Straße", "12");
                addCustom(s, "road", "STRASSE", "13");
            }, clash);
        row("labels apart after full folding", [=](Json& s) {
                addCustom(s, "street", "Straße", "12");
                addCustom(s, "beach", "Strand", "13");
            }, "");
        row("overrides not a mapping", [](Json& s) { s["overrides"] = Json::array(); },
            "개인 규칙 변경 형식이 올바르지 않습니다.");
        // Overrides may touch rules owned by an official module and nothing else. Common rules,
        // combination rules and ids that do not exist get the same message.
        row("override of a common rule", [](Json& s) { s["overrides"]["common.user"] = "x"; }, protectedRule);
        row("override of a combination rule", [](Json& s) { s["overrides"]["resp.order"] = "x"; }, protectedRule);
        row("override of an unknown rule", [](Json& s) { s["overrides"]["nothing"] = "x"; }, protectedRule);
        row("override blank", [](Json& s) { s["overrides"]["pft.system"] = " "; }, ruleText);
        // 60,001 bytes are far below the limit for the whole state, so the refusal comes from the
        // length check on the single rule.
        row("override too long", [](Json& s) { s["overrides"]["pft.system"] = std::string(60'001, 'a'); }, ruleText);
        // The official pft.user rule begins with the line "### CASE 1: PFT", and an override has
        // to keep that line as it is. Renaming it and leaving it out are refused alike.
        row("override renames heading", [](Json& s) { s["overrides"]["pft.user"] = "### CASE 1: 폐기능\n새 규칙"; },
            "기존 항목의 CASE 제목을 바꿀 수 없습니다.");
        row("override drops heading", [](Json& s) { s["overrides"]["pft.user"] = "새 규칙"; },
            "기존 항목의 CASE 제목을 바꿀 수 없습니다.");
        // The heading is kept correctly here, so the ban applies to the text after it. The
        // lowercase "case 3" is caught too, hence the search ignores letter case.
        row("override names a CASE", [](Json& s) { s["overrides"]["pft.user"] = "### CASE 1: PFT\ncase 3 참고"; }, personal);
        row("override with old marker", [](Json& s) { s["overrides"]["pft.system"] = "<!-- /AUTO -->"; }, personal);
        row("extra rules not a list", [](Json& s) { s["extra_rules"] = "x"; }, "추가 규칙 목록이 올바르지 않습니다.");
        // The rules share one id, but the list message is expected, so the length is judged before
        // duplicates or owners are looked at.
        row("241 extra rules", [](Json& s) {
                for (int i = 0; i < 241; ++i)
                    s["extra_rules"].push_back(extraRule("pft.x", "pft", "user", "x"));
            }, "추가 규칙 목록이 올바르지 않습니다.");
        row("extra rule missing field", [](Json& s) {
                Json r = extraRule("pft.x", "pft", "user", "x");
                r.erase("field");
                s["extra_rules"].push_back(r);
            }, "추가 규칙 형식이 올바르지 않습니다.");
        // Four ways to fail ownership: the module does not exist, the id carries the prefix of
        // another module, the id is taken by an official rule, or the field is one that extra
        // rules may not write to.
        row("extra rule of unknown module", [](Json& s) { s["extra_rules"].push_back(extraRule("lung.x", "lung", "user", "x")); }, owner);
        row("extra rule id without module prefix", [](Json& s) { s["extra_rules"].push_back(extraRule("feno.x", "pft", "user", "x")); }, owner);
        row("extra rule id of an official rule", [](Json& s) { s["extra_rules"].push_back(extraRule("pft.user", "pft", "user", "x")); }, owner);
        row("extra rule for routing", [](Json& s) { s["extra_rules"].push_back(extraRule("pft.x", "pft", "specimen_routing", "x")); }, owner);
        row("extra rule names a CASE", [](Json& s) { s["extra_rules"].push_back(extraRule("pft.x", "pft", "user", "CASE 2와 같이")); }, personal);
        row("extra rule blank", [](Json& s) { s["extra_rules"].push_back(extraRule("pft.x", "pft", "user", "\n")); },
            "모듈 규칙의 내용이 비어 있거나 너무 깁니다.");
        // The module has a rule, but for System. A User rule is required because it is the one
        // that carries the CASE heading in the compiled text.
        row("personal module without user rule", [](Json& s) {
                s["custom_modules"].push_back(customModule("sputum", "객담", "12"));
                s["extra_rules"].push_back(extraRule("sputum.s", "sputum", "system", "x"));
            }, "새 항목에는 입력 판별·출력 규칙이 필요합니다.");
        // An empty list, a repeated module and an unknown module share one message, so callers
        // cannot tell these cases apart by text.
        row("nothing selected", [](Json& s) { s["selected"] = Json::array(); }, selection);
        row("selected twice", [](Json& s) { s["selected"] = js("[\"pft\", \"pft\"]"); }, selection);
        row("selected unknown", [](Json& s) { s["selected"] = js("[\"lung\"]"); }, selection);
    }
    void materializeRefusals()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, message);
        Json state = baseState();
        // The mutation runs outside errorOf, so an exception thrown while the state is being
        // changed is not mistaken for a refusal by the compiler.
        mutate(state);
        QCOMPARE(errorOf([&] { compile_state(state); }), message);
    }

    void personalModulesAndOverrides()
    {
        Json state = personalState();
        // The override contains the placeholder as well. It must end the System text unexpanded,
        // which shows that overrides are treated as literal text just like extra rules.
        state["overrides"]["pft.system"] = "개인 PFT 규칙 $enabled_labels";
        const CompileResult r = compile_state(state);
        const QString user = str(r.fields["user"]);
        // The first User rule of a personal module carries its CASE heading; personal text is literal.
        QVERIFY2(user.contains("### CASE 12: 객담\n객담 항목 규칙 $enabled_labels\n\n객담 추가 규칙\n"), qPrintable(user));
        // The module has two User rules but a single heading; repeating it for the second rule
        // would split the module in two.
        QCOMPARE(user.count("### CASE 12"), 1);
        // Labels follow the order of the selected modules, with the personal one after the
        // official ones.
        QVERIFY(user.contains("사용 항목: PFT, FeNO, 미생물, 객담"));
        QVERIFY(str(r.fields["system"]).endsWith("개인 PFT 규칙 $enabled_labels\n"));
        QCOMPARE(r.legacyCases, QStringList({"1", "5", "9", "12"}));
        // The catalog covers unselected modules too: six official ones plus the personal one make
        // seven, although four are selected.
        QCOMPARE(catalog(state).size(), size_t(7));
        QCOMPARE(str(catalog(state).back()["id"]), QStringLiteral("sputum"));
    }

    void entryForms()
    {
        const Json state = baseState();
        // The older entry mixes what must survive with what must not: google_search is kept,
        // auto_review is dropped, and the old User text gives way to the compiled one.
        Json original = js("{\"google_search\": true, \"auto_review\": {\"components\": [\"1\"]}, \"user\": \"old\"}");
        const Json entry = prompt_data(state, original);
        QVERIFY(!entry.contains("auto_review"));
        QVERIFY(entry["google_search"] == true);
        QVERIFY(entry[AUTO_MODULES_KEY] == state);
        // The components are derived from the selection as CASE numbers in string form: pft, feno
        // and micro become 1, 5 and 9.
        QCOMPARE(strList(entry["auto_components"]), QStringList({"1", "5", "9"}));
        QCOMPARE(str(entry["user"]), str(compile_state(state).fields["user"]));
        QVERIFY(validate_cached(entry) == entry);

        Json withScope = entry;
        // These two keys are added by hand so that the loop below can show runtime_prompt removing
        // them along with the stored state.
        withScope["auto_scope"] = js("{\"keys\": [\"1\"]}");
        withScope["user_editable_sections"] = js("[\"user:preamble\"]");
        const Json runtime = runtime_prompt(withScope);
        for (const char* gone : {"auto_modules", "auto_components", "auto_review", "auto_scope", "user_editable_sections"})
            QVERIFY2(!runtime.contains(gone), gone);
        // The state itself is gone from the runtime form. What remains of it is the list of CASE
        // numbers and the profile hash, under keys with a leading underscore.
        QCOMPARE(strList(runtime["_auto_keys"]), QStringList({"1", "5", "9"}));
        QCOMPARE(str(runtime["_auto_module_hash"]), compile_state(state).profileSha256);
        QVERIFY(runtime["google_search"] == true);
        // Deterministic: the same entry gives the same bytes every time.
        QCOMPARE(canonical(runtime_prompt(withScope)), canonical(runtime));
        // For a modular entry both calls agree; with an older entry compile_default_auto throws
        // instead, as the end of legacyConversion shows.
        QVERIFY(compile_default_auto(entry) == runtime_prompt(entry));
    }

    // The cached texts must equal a fresh compilation of the state beside them. Three rows alter
    // the texts and one alters the state, and the message is the same because the check sees just
    // the difference.
    void tamperedCache_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::newRow("one character of user") << Mutation([](Json& e) {
            std::string u = e["user"];
            // Replaces one byte and leaves the length unchanged, so nothing short of comparing the
            // contents can notice it.
            u[u.size() - 2] = '!';
            e["user"] = u;
        });
        QTest::newRow("routing removed") << Mutation([](Json& e) { e.erase("specimen_routing"); });
        QTest::newRow("verification as number") << Mutation([](Json& e) { e["verification_rules"] = 0; });
        QTest::newRow("selection changed under the cache") << Mutation([](Json& e) {
            e[AUTO_MODULES_KEY]["selected"] = js("[\"pft\"]");
        });
    }
    void tamperedCache()
    {
        QFETCH(Mutation, mutate);
        Json entry = prompt_data(baseState());
        mutate(entry);
        const QString message = QStringLiteral("생성된 총 프롬프트가 모듈 원본과 다릅니다. 항목 AI 수정에서 변경하세요.");
        QCOMPARE(errorOf([&] { validate_cached(entry); }), message);
        // The whole pack fails validation.
        Json pack = Json::object();
        // A well-formed document entry, so the refusal of the pack has to come from its default
        // entry.
        pack["document_discharge"] = js("{\"system\": \"s\", \"user\": \"u\"}");
        pack["default"] = entry;
        QCOMPARE(errorOf([&] { validate_pack(pack); }), message);
    }

    void packValidationRunsTheCacheCheck()
    {
        Json pack = Json::object();
        pack["default"] = prompt_data(baseState());
        QVERIFY(validate_pack(pack) == pack);
        // A state over 650,000 bytes is refused although the pack limit is larger.
        Json state = baseState();
        state["note"] = QString(220'000, QChar(0xAC00)).toStdString();
        pack["default"][AUTO_MODULES_KEY] = state;
        // Guards the meaning of the next check: the pack is still below its own limit, so the
        // error can come from the smaller limit on the state, which the 660,000 bytes of the note
        // exceed.
        QVERIFY(canonical(pack).size() < MAX_PACK_CANONICAL_BYTES);
        QCOMPARE(errorOf([&] { validate_pack(pack); }), QStringLiteral("Auto 모듈 구성이 너무 큽니다."));
    }

    void selectionAndNaming()
    {
        const Json state = personalState();
        // The selection is requested as sputum, pft but stored as pft, sputum: with_selection puts
        // it into catalog order, so the order of clicks does not affect the compiled text.
        const Json reselected = with_selection(state, {"sputum", "pft"});
        QCOMPARE(strList(reselected["selected"]), QStringList({"pft", "sputum"}));
        QCOMPARE(errorOf([&] { with_selection(state, {"pft", "lung"}); }), QStringLiteral("알 수 없는 Auto 항목입니다."));
        QCOMPARE(errorOf([&] { with_selection(state, {}); }), QStringLiteral("사용할 Auto 항목을 하나 이상 선택하세요."));

        // The new label is trimmed before it is stored, and the heading in the compiled text
        // follows it while CASE 12 stays.
        const Json renamed = rename_new(state, "sputum", "  가래  ");
        QCOMPARE(str(renamed["custom_modules"][0]["label"]), QStringLiteral("가래"));
        QVERIFY(str(compile_state(renamed).fields["user"]).contains("### CASE 12: 가래\n"));
        // Official modules cannot be renamed; "pft" is not among the custom modules, so it is
        // reported as not found.
        QCOMPARE(errorOf([&] { rename_new(state, "pft", "x"); }), QStringLiteral("새 항목 이름을 찾지 못했습니다."));
        QCOMPARE(errorOf([&] { rename_new(state, "sputum", "Fe-NO"); }),
                 QStringLiteral("기존 항목과 이름 또는 식별자가 중복됩니다."));
        QCOMPARE(errorOf([&] { rename_new(state, "sputum", "a\nb"); }),
                 QStringLiteral("항목 이름은 한 줄, 80자 이내로 입력하세요."));
    }

    void editableContext()
    {
        Json state = personalState();
        state["overrides"]["pft.user"] = "### CASE 1: PFT\n개인 PFT";
        const Json ctx = editable_context(state);
        QStringList selectedIds, otherIds, ruleIds;
        for (const Json& m : ctx["selected_modules"])
            selectedIds << str(m["id"]);
        for (const Json& m : ctx["other_modules"])
            otherIds << str(m["id"]);
        for (const Json& r : ctx["editable_rules"])
            ruleIds << str(r["id"]);
        QCOMPARE(selectedIds, QStringList({"pft", "feno", "micro", "sputum"}));
        QCOMPARE(otherIds, QStringList({"mast", "provocation", "pleural"}));
        // Rules do not follow module order: micro.user stands before pft.user. Personal rules come
        // last, and common or combination rules are left out because they cannot be edited.
        QCOMPARE(ruleIds, QStringList({"pft.system", "micro.user", "pft.user", "feno.user", "sputum.detect", "sputum.more"}));
        for (const Json& r : ctx["editable_rules"]) {
            // An overridden rule is offered with the text of the override, not the official one,
            // so that an edit continues from what is in force.
            if (r["id"] == "pft.user")
                QCOMPARE(str(r["text"]), QStringLiteral("### CASE 1: PFT\n개인 PFT"));
            if (r["id"] == "sputum.more") // the stored text of an extra rule, not the compiled one
                QCOMPARE(str(r["text"]), QStringLiteral("  객담 추가 규칙  "));
        }
        QVERIFY(ctx["read_only_composition"] == compile_state(state).fields);
    }

    void applyChanges()
    {
        const Json state = personalState();
        // The three changes take different paths: pft.user is official and becomes an override,
        // sputum.more exists as an extra rule and is replaced where it stands, and feno.extra is a
        // new id, allowed because it carries the prefix of its own selected module.
        const Json payload = js(
            "{\"changes\": ["
            " {\"module_id\": \"pft\", \"id\": \"pft.user\", \"field\": \"user\", \"text\": \"### CASE 1: PFT\\n새 PFT 규칙\"},"
            " {\"module_id\": \"sputum\", \"id\": \"sputum.more\", \"field\": \"user\", \"text\": \" 바뀐 객담 규칙 \"},"
            " {\"module_id\": \"feno\", \"id\": \"feno.extra\", \"field\": \"system\", \"text\": \"FeNO 추가\"}],"
            " \"new_modules\": [{\"id\": \"nasal\", \"label\": \"비강\", \"rules\": ["
            "   {\"id\": \"nasal.main\", \"field\": \"user\", \"text\": \"비강 규칙\"}]}]}");
        const Json candidate = apply_changes(state, payload);
        QVERIFY(state == personalState()); // never stored in place
        QCOMPARE(str(candidate["overrides"]["pft.user"]), QStringLiteral("### CASE 1: PFT\n새 PFT 규칙"));
        // Index 1 is the old position of sputum.more, so the rule was replaced in place; its text
        // arrives trimmed.
        QCOMPARE(str(candidate["extra_rules"][1]["text"]), QStringLiteral("바뀐 객담 규칙"));
        QCOMPARE(str(candidate["custom_modules"][1]["legacy_case"]), QStringLiteral("13")); // after CASE 12
        // A new module is selected at once and placed last; the request does not have to ask for
        // it.
        QCOMPARE(strList(candidate["selected"]), QStringList({"pft", "feno", "micro", "sputum", "nasal"}));
        const QString user = str(compile_state(candidate).fields["user"]);
        QVERIFY(user.contains("### CASE 13: 비강\n비강 규칙\n"));
        QVERIFY(revision_valid(state, candidate));

        // New module numbers continue after the official CASEs (9) when there is no personal one.
        const Json fresh = apply_changes(baseState(), js("{\"new_modules\": [{\"id\": \"nasal\", \"label\": \"비강\", "
                                                         "\"rules\": [{\"id\": \"nasal.main\", \"field\": \"user\", \"text\": \"r\"}]}]}"));
        // Numbers are compared by value although they are stored as text: 9 leads to 10 here, and
        // above 12 counted as higher than 9, giving 13.
        QCOMPARE(str(fresh["custom_modules"][0]["legacy_case"]), QStringLiteral("10"));
    }

    // Changes are checked against baseState, where pft, feno and micro are selected. A refusal is
    // an exception, so the caller gets no partly changed state.
    void applyChangesRefusals_data()
    {
        QTest::addColumn<Json>("payload");
        QTest::addColumn<QString>("message");
        auto change = [](const char* module, const char* id, const char* field, const char* text) {
            Json c = Json::object();
            c["module_id"] = module;
            c["id"] = id;
            c["field"] = field;
            c["text"] = text;
            return c;
        };
        auto changes = [](std::initializer_list<Json> items) {
            Json p = Json::object();
            p["changes"] = Json::array();
            for (const Json& i : items)
                p["changes"].push_back(i);
            return p;
        };
        const QString outOfScope = QStringLiteral("항목 소유 범위를 벗어난 변경을 차단했습니다.");
        QTest::newRow("not lists") << js("{\"changes\": {}}") << QStringLiteral("AI 모듈 수정 목록이 올바르지 않습니다.");
        Json many = changes({});
        // The same id is repeated 101 times, yet the list message is expected rather than the one
        // for duplicates: the length is checked first.
        for (int i = 0; i < 101; ++i)
            many["changes"].push_back(change("pft", "pft.x", "user", "x"));
        QTest::newRow("101 changes") << many << QStringLiteral("AI 모듈 수정 목록이 올바르지 않습니다.");
        // The module exists and the rule is its own; being unselected is enough to block the
        // change.
        QTest::newRow("unselected module") << changes({change("mast", "mast.user", "user", "x")})
                                           << QStringLiteral("선택하지 않은 항목의 변경을 차단했습니다.");
        QTest::newRow("bad rule id") << changes({change("pft", "PFT Rule", "user", "x")})
                                     << QStringLiteral("규칙 식별자가 올바르지 않습니다.");
        QTest::newRow("same rule twice") << changes({change("pft", "pft.x", "user", "a"), change("pft", "pft.x", "user", "b")})
                                         << QStringLiteral("같은 규칙을 중복 수정할 수 없습니다.");
        QTest::newRow("combination rule") << changes({change("pft", "resp.order", "user", "x")}) << outOfScope;
        // feno is selected as well, but a change may touch just the rules of the module it names.
        // The following row keeps the right owner and is refused for moving the rule to another
        // field.
        QTest::newRow("other module's rule") << changes({change("pft", "feno.user", "user", "x")}) << outOfScope;
        QTest::newRow("field switched") << changes({change("pft", "pft.user", "system", "x")}) << outOfScope;
        QTest::newRow("CASE in new text") << changes({change("pft", "pft.x", "user", "CASE 5 참고")})
                                          << QStringLiteral("개인 규칙에 CASE 번호 참조나 구형 선택 마커를 넣을 수 없습니다.");
        // The good change comes first, so this shows that an acceptable start does not let the
        // rest of the list through.
        QTest::newRow("valid change then a bad one")
            << changes({change("pft", "pft.system", "system", "ok"), change("pft", "common.user", "user", "x")})
            << outOfScope;
        QTest::newRow("new module not a mapping") << js("{\"new_modules\": [\"nasal\"]}")
                                                  << QStringLiteral("새 항목 형식이 올바르지 않습니다.");
        QTest::newRow("new module bad id") << js("{\"new_modules\": [{\"id\": \"9nasal\"}]}")
                                           << QStringLiteral("새 항목 식별자가 올바르지 않습니다.");
        // mast is not selected, but it is in the catalog, and that is what counts. The row has no
        // rules either, so existence is checked before the rules.
        QTest::newRow("new module already exists") << js("{\"new_modules\": [{\"id\": \"mast\", \"label\": \"x\"}]}")
                                                   << QStringLiteral("기존 항목을 새 항목으로 다시 만들 수 없습니다. 해당 항목을 선택하세요.");
        QTest::newRow("new module without rules") << js("{\"new_modules\": [{\"id\": \"nasal\", \"label\": \"비강\", \"rules\": []}]}")
                                                  << QStringLiteral("새 항목의 규칙이 없습니다.");
        QTest::newRow("new module rule not a mapping")
            << js("{\"new_modules\": [{\"id\": \"nasal\", \"label\": \"비강\", \"rules\": [\"x\"]}]}")
            << QStringLiteral("새 항목 규칙 형식이 올바르지 않습니다.");
        QTest::newRow("new module with system rule only")
            << js("{\"new_modules\": [{\"id\": \"nasal\", \"label\": \"비강\", \"rules\": [{\"id\": \"nasal.s\", \"field\": \"system\", \"text\": \"x\"}]}]}")
            << QStringLiteral("새 항목에는 입력 판별·출력 규칙이 필요합니다.");
    }
    void applyChangesRefusals()
    {
        QFETCH(Json, payload);
        QFETCH(QString, message);
        QCOMPARE(errorOf([&] { apply_changes(baseState(), payload); }), message);
    }

    // A revision has to compile by itself and also stay within what an edit may alter relative to
    // its start. Falling short of the second gives false, falling short of the first throws.
    void revisionValidity()
    {
        const Json start = personalState();
        QVERIFY(revision_valid(start, start));

        Json otherBase = start;
        otherBase["base"]["version"] = "test-2";
        // The hash is recomputed so that the altered base is consistent in itself; the comparison
        // with the starting state is what must reject it.
        otherBase["base_sha256"] = digest(otherBase["base"]).toStdString();
        QVERIFY(!revision_valid(start, otherBase));

        Json dropped = start;
        dropped["selected"] = js("[\"pft\", \"feno\", \"sputum\"]");
        QVERIFY(!revision_valid(start, dropped));

        Json renamed = start;
        renamed["custom_modules"][0]["label"] = "가래";
        QVERIFY(!revision_valid(start, renamed));

        Json ruleForUnselected = start;
        // mast is a valid owner, so this state would compile. It is rejected because mast is not
        // selected and an edit may not reach it.
        ruleForUnselected["extra_rules"].push_back(extraRule("mast.more", "mast", "user", "x"));
        QVERIFY(!revision_valid(start, ruleForUnselected));

        Json ruleRemoved = start;
        // Removes sputum.more. sputum.detect remains as the required User rule, so the state is
        // still valid and the loss of an existing rule is the reason for rejection.
        ruleRemoved["extra_rules"].erase(1);
        QVERIFY(!revision_valid(start, ruleRemoved));

        Json broken = start;
        broken["overrides"]["common.user"] = "x";
        QVERIFY_THROWS_EXCEPTION(qo::InvalidValueError, revision_valid(start, broken));
    }

    void legacyConversion()
    {
        const Json source = validate_source(fixtureSource());
        // The text has headings for CASE 1, 5 and 9, but auto_components lists 1 and 9, once as a
        // string and once as a number. The list decides, so feno is left out of the converted
        // selection.
        Json legacy = js("{\"system\": \"S\", \"user\": \"공통\\n### CASE 1: PFT\\na\\n### CASE 5: FeNO\\nb\\n### CASE 9: 미생물\\nc\\n\","
                         " \"multi_image_rules\": \"m\", \"verification_rules\": \"v\", \"auto_components\": [\"1\", 9],"
                         " \"google_search\": false}");
        Json baseline = legacy;
        // Differs from the older text in line endings and trailing blanks alone, which must still
        // count as unedited.
        baseline["user"] = "공통\r\n### CASE 1: PFT\r\na\r\n### CASE 5: FeNO\r\nb\r\n### CASE 9: 미생물\r\nc  \n\n";

        const auto entry = official_entry(legacy, baseline, QStringLiteral("r"), QStringLiteral("r"), source);
        QVERIFY(entry.has_value());
        QVERIFY(is_modular(*entry));
        QCOMPARE(strList((*entry)[AUTO_MODULES_KEY]["selected"]), QStringList({"pft", "micro"}));
        QVERIFY((*entry)["google_search"] == false);
        QVERIFY(validate_cached(*entry) == *entry);

        // Automatic conversion gives no entry as soon as something suggests a personal edit: a
        // changed text, differing revisions, a baseline that is not a mapping, or recorded review
        // changes.
        Json edited = legacy;
        edited["system"] = "S2";
        QVERIFY(!official_entry(edited, baseline, std::nullopt, std::nullopt, source));
        QVERIFY(!official_entry(legacy, baseline, QStringLiteral("r1"), QStringLiteral("r2"), source));
        QVERIFY(!official_entry(legacy, Json("not a mapping"), std::nullopt, std::nullopt, source));
        Json reviewed = legacy;
        reviewed["auto_review"] = js("{\"components\": [\"1\", \"9\"], \"changes\": [{\"field\": \"user\"}]}");
        QVERIFY(!official_entry(reviewed, baseline, std::nullopt, std::nullopt, source));
        Json unknownCase = legacy;
        unknownCase["user"] = "### CASE 7: 텍스트\nx\n";
        Json unknownBaseline = baseline;
        unknownBaseline["user"] = unknownCase["user"];
        // Without the component list the CASE is read from the heading. The baseline has the same
        // User text, so the refusal is due to CASE 7 having no module.
        unknownCase.erase("auto_components");
        QVERIFY(!official_entry(unknownCase, unknownBaseline, std::nullopt, std::nullopt, source));

        // Explicit conversion, and the pack that would be saved.
        const Json converted = candidate(legacy, source);
        QCOMPARE(strList(converted[AUTO_MODULES_KEY]["selected"]), QStringList({"pft", "micro"}));
        QCOMPARE(errorOf([&] { candidate(unknownCase, source); }),
                 QStringLiteral("이전 Auto에 현재 모듈과 대응되지 않는 항목이 있습니다. 개인 항목을 먼저 옮겨야 합니다."));
        // Converting an entry that is already modular returns it unchanged, so the step can be
        // repeated.
        QVERIFY(candidate(converted, source) == converted);

        Json pack = Json::object();
        pack["default"] = legacy;
        pack["document_opinion"] = js("{\"system\": \"o\", \"user\": \"p\"}");
        // Replaces the default entry and leaves the others as they were; handing in an older entry
        // as the replacement is refused below.
        const Json newPack = converted_pack(pack, converted);
        QVERIFY(newPack["default"] == converted);
        QVERIFY(newPack["document_opinion"] == pack["document_opinion"]);
        QVERIFY(validate_pack(newPack) == newPack);
        QCOMPARE(errorOf([&] { converted_pack(pack, legacy); }), QStringLiteral("검토한 모듈형 구성이 필요합니다."));

        // A capture never runs the older form.
        try {
            // The specific exception type matters here: it is what distinguishes a needed
            // conversion from other errors, so the test fails both when the call succeeds and when
            // something else is thrown.
            compile_default_auto(legacy);
            QFAIL("a legacy Auto compiled for a capture");
        } catch (const AutoMigrationRequired& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("이전 형식의 Auto입니다. 설정 → 프롬프트 → 구성 · AI 수정에서 모듈형으로 전환한 뒤 사용하세요."));
        }
    }
};

QTEST_GUILESS_MAIN(TestAutoModuleProfiles)
#include "test_auto_module_profiles.moc"
