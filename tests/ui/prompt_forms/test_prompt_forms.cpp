// The three prompt forms on a real X server. The test parent implements the
// forms' host as the prompt editor does: its callbacks draft, register and
// store through a real prompt store in a temporary home. The custom Auto
// editor asks the real assessment at the loopback relay.
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/prompt_purposes.h"
#include "store_test_support.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/prompt_forms/custom_auto_dialog.h"
#include "ui/prompt_forms/form_window.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/prompt_forms/purpose_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QStandardItemModel>
#include <QTextEdit>
#include <QtTest>
#include <memory>

using qo::Json;
using namespace qo;
using namespace qo::ui::prompt_forms;
using namespace qo::test;

namespace {

// Names of the built-in modes, which a new purpose must not take. continue_purpose hands them to
// draft_purpose, which refuses a match.
const QStringList kFixedNames = {QStringLiteral("퇴원요약지"), QStringLiteral("소견서")};

// The prompt editor's side of the forms, over a real store.
class TestParent : public PromptFormHost {
public:
    // Takes the store by reference, so the store has to outlive this object; cleanupTestCase
    // resets them in that order.
    explicit TestParent(prompts::PromptProfiles& store) : m_store(store) { reopen(); }

    // Notes the store's current revision as the one the editor was opened on. Saves pass it along,
    // so after a save it has to be called again before the next one.
    void reopen() { opened = s(m_store.snapshot()["current"]); }

    // The draft is made first. When draft_purpose throws, neither list grows, so an entry in
    // purposeCalls means that the input was accepted. Nothing is written to the store.
    void continue_purpose(const QString& name, const QString& description, const std::optional<QString>& baseKey) override
    {
        drafts << prompts::draft_purpose(m_store.snapshot()["effective"], name, description, baseKey, kFixedNames);
        purposeCalls << QStringList{name, description, baseKey.value_or(QStringLiteral("<none>"))};
    }
    // Stores a new selection of Auto items: takes the effective pack, puts the selection into the
    // default entry's module state, rebuilds that entry and saves the pack against the opened
    // revision. A set refusal throws before the store is touched.
    void save_composition(const QStringList& selected) override
    {
        if (!refusal.isEmpty())
            throw InvalidValueError(refusal);
        const Json snap = m_store.snapshot();
        Json pack = snap["effective"];
        const Json state = prompts::with_selection(pack["default"][prompts::AUTO_MODULES_KEY], selected);
        // The entry is rebuilt from the state, so its prompt texts agree with the new selection.
        pack["default"] = prompts::prompt_data(state, pack["default"]);
        m_store.save_personal(pack, opened, QStringLiteral("Auto 모듈 구성 저장"));
    }
    // Records the selection in place of starting the AI edit, and throws the set refusal just as
    // save_composition does.
    void edit_composition(const QStringList& selected) override
    {
        if (!refusal.isEmpty())
            throw InvalidValueError(refusal);
        edits << selected;
    }
    // Registers an assessed Auto under the given name. The revision is compared first, so an Auto
    // is not added on top of prompts that changed since the form was opened.
    void save_custom_auto(const QString& name, const Json& assessment) override
    {
        const Json snap = m_store.snapshot();
        if (s(snap["current"]) != opened)
            throw InvalidValueError(QStringLiteral("작성 중 프롬프트가 변경되었습니다. 최신 내용을 다시 열어 주세요."));
        // The name is passed on as typed. Blank, too long, malformed and duplicate names are
        // refused here by an exception, which the form shows in its error box.
        const prompts::RegisteredAuto added = prompts::register_auto(snap["effective"], name, assessment);
        m_store.save_personal(added.pack, opened, QStringLiteral("새 Auto 추가"));
        // Reached after the save has succeeded, so the list holds just the keys that are really in
        // the store.
        savedAutos << added.key;
    }
    // The custom Auto editor asks this when an answer arrives; tests set accountCurrent to false
    // to play a changed login.
    bool account_current() override { return accountCurrent; }

    // The store revision that saves are based on.
    QString opened;
    // When not empty, both composition callbacks throw it as their error text. init() clears it
    // before each test.
    QString refusal;
    bool accountCurrent = true;
    QList<prompts::PurposeDraft> drafts;
    QList<QStringList> purposeCalls;
    QList<QStringList> edits;
    QStringList savedAutos;

private:
    // Not owned; shared with the tests, which read the results of the callbacks from the same
    // store.
    prompts::PromptProfiles& m_store;
};

// The error box a form opened over itself; its text, and the box closed.
QString takeErrorBox(QWidget* form)
{
    // Filled in by the wait condition below, so after a successful wait it points at the visible
    // box.
    QMessageBox* box = nullptr;
    // The box is a child of its form, which is how it is told apart from boxes of other windows.
    // With no box in time the result is an empty string, which no caller expects.
    if (!QTest::qWaitFor([&] { return (box = form->findChild<QMessageBox*>()) && box->isVisible(); }, qo::test::kWaitDeadlineMs))
        return {};
    // Read before the close, since the box is deleted afterwards. Title and text are joined by a
    // bar, as in "용처 추가|" followed by the message.
    const QString text = box->windowTitle() + u'|' + box->text();
    box->close();
    // Waits until the box object is gone. A caller that provokes several errors in a row would
    // otherwise find the old box again.
    if (!QTest::qWaitFor([&] { return !form->findChild<QMessageBox*>(); }, qo::test::kWaitDeadlineMs))
        return {};
    return text;
}

// Saves a picture of the window as a PNG in the shots folder, creating the folder first because
// saving does not.
void saveShot(QWidget* window, const char* name)
{
    QDir().mkpath(QStringLiteral(QO_FORMS_SHOTS_DIR));
    QVERIFY(window->grab().save(QStringLiteral(QO_FORMS_SHOTS_DIR "/%1.png").arg(QLatin1String(name))));
}

// A relay answer whose text part is `text`.
Json relayText(const std::string& text, int delayMs = 0)
{
    // The text is nested as data, candidates, content, parts, the shape in which the client
    // expects a generated answer.
    const Json parts = Json::array({Json{{"text", text}}});
    Json answer{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
    // The delay is left out when it is zero, so the relay answers at once.
    if (delayMs > 0)
        answer["delay_ms"] = delayMs;
    return answer;
}

// The assessment that the model would return. reason and change show up as the second and third
// line of the form's status text; the two prompt texts have defaults because most rows compare
// with the same pair.
Json verdict(const char* status, const char* system = "표 요약 시스템", const char* user = "검사 결과를 표로 요약하세요.")
{
    return Json{{"status", status}, {"system", system}, {"user", user}, {"reason", "저장 지시를 확인함"}, {"change", "변경 없음"}};
}

// Replaces the whole config.yaml of the temporary home, so the model is the one setting left in
// it.
void writeModel(const QString& model)
{
    QFile file(QDir(paths::get_base_dir()).filePath(QStringLiteral("config.yaml")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("api:\n  model: %1\n").arg(model).toUtf8());
}

// Counts the wheel events a widget receives.
class WheelCounter : public QObject {
public:
    int wheels = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The comparison counts as 1 for a wheel event and 0 for other events.
        wheels += event->type() == QEvent::Wheel;
        // Passes the event on, so the widget still reacts and a wrong scroll would be seen.
        return false;
    }
};

// Decodes the request body as UTF-8, so Korean texts can be searched for directly.
QString fullText(const test::RecordedRequest& request) { return QString::fromUtf8(request.body); }

} // namespace

class TestPromptForms : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Created after the home and released before it. The store, the test parent and the relay
    // follow in the order of initTestCase.
    std::unique_ptr<StoreEnvironment> m_env;
    std::unique_ptr<prompts::PromptProfiles> m_store;
    std::unique_ptr<TestParent> m_parent;
    std::unique_ptr<TestServerProcess> m_relay;

    // Picks out the requests to the generate path. The tests note the count before they act and
    // read the entry at that index, so requests of earlier tests do not matter.
    QList<test::RecordedRequest> generateRequests()
    {
        QList<test::RecordedRequest> out;
        for (const auto& request : m_relay->requests(true))
            if (request.path == "/v1/ai/generate")
                out << request;
        return out;
    }

    // A custom Auto editor with the typed texts, one assessment run to its end.
    CustomAutoDialog* assessed(const Json& answer, bool generate, const QString& system = QStringLiteral("원래 시스템"),
                               const QString& user = QStringLiteral("원래 사용자 지시"))
    {
        // The window has no parent and deletes itself on close, so callers hold it in a QPointer
        // that turns null then.
        auto* dialog = open_custom_auto_dialog(nullptr, *m_parent);
        dialog->name_entry()->setText(QStringLiteral("표 요약"));
        dialog->request_box()->setPlainText(QStringLiteral("검사 결과를 표로"));
        dialog->system_box()->setPlainText(system);
        dialog->user_box()->setPlainText(user);
        // The answer has to be in place before run, which sends the request.
        m_relay->script(answer);
        // Starts the assessment and returns while it is still going on; the caller waits until
        // busy() is false or the save button is enabled.
        dialog->run(generate);
        return dialog;
    }

private Q_SLOTS:
    // Builds the shared surroundings once: home, environment, installed prompts, store, parent and
    // relay. The packs are written before the store is constructed, so that it starts from them.
    void initTestCase()
    {
        m_home = std::make_unique<TempHome>();
        m_env = std::make_unique<StoreEnvironment>(false);
        Json pack = officialPack();
        Json existing = entry("안내 시스템 (테스트)", "안내 사용자 (테스트)");
        // An existing user purpose. The row that types "discharge NOTE" collides with its name in
        // another letter case.
        existing["purpose"] = {{"version", 1}, {"name", "Discharge Note"}, {"description", "안내문"}, {"kind", "document"}};
        pack["document_custom_aaaa"] = existing;
        writeInstalledPack(pack);
        writeLegacyPack(pack);
        m_store = std::make_unique<prompts::PromptProfiles>();
        m_parent = std::make_unique<TestParent>(*m_store);
        m_relay = std::make_unique<TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", "update-token-tester-0123456789abcdef");
        // Sends the assessments to the loopback relay. Set here, before the first form is opened.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_relay->baseUrl().toUtf8());
        qputenv("QUILLORBIT_PROMPT_TRACE_DIR", m_home->path("traces").toUtf8());
        // The model that the request bodies are expected to name; one test changes it for a while
        // and puts it back.
        writeModel(QStringLiteral("gemini-3.7-flash"));
    }

    void cleanupTestCase()
    {
        // An assessment goes on after its window is closed. It has to end before the relay and the
        // home that it works with are taken away.
        QTRY_COMPARE_WITH_TIMEOUT(CustomAutoDialog::assessments_running(), 0, qo::test::kWaitDeadlineMs);
        // Released in the reverse order of creation, so that the parent goes before the store it
        // refers to.
        m_relay.reset();
        m_parent.reset();
        m_store.reset();
        m_env.reset();
        m_home.reset();
    }

    // Undoes what a test may leave behind: a set refusal, a changed account and a relay script.
    // reopen() takes up the current revision, since an earlier test may have saved.
    void init()
    {
        m_parent->refusal.clear();
        m_parent->accountCurrent = true;
        m_parent->reopen();
        m_relay->clearScript();
    }

    // ---- purpose form ---------------------------------------------------------------

    void purposeForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("base");
        QTest::addColumn<QString>("refusal");
        const QString nameRule = QStringLiteral("용처명은 1~60자로 입력하세요.");
        const QString textRule = QStringLiteral("작성 목적은 1~8,000자로 입력하세요.");
        const QString duplicate = QStringLiteral("같은 이름의 용처가 있습니다. 다른 이름을 입력하세요.");
        // Blanks around the name do not count: 64 characters typed, 60 after trimming, accepted.
        QTest::newRow("60 in blanks") << "  " + QString(60, u'가') + "  " << "경과 요약" << 0 << "";
        // Each of these characters takes two UTF-16 units. The 60 make a QString of size 120 and
        // are accepted, so the limit counts characters and not units.
        QTest::newRow("60 beyond BMP") << QString::fromUcs4(std::u32string(60, U'😀').c_str()) << "경과 요약" << 0 << "";
        QTest::newRow("61") << QString(61, u'가') << "경과 요약" << 0 << nameRule;
        QTest::newRow("empty name") << "   " << "경과 요약" << 0 << nameRule;
        // Short enough, but a tab inside the name is refused with the same message as a wrong
        // length.
        QTest::newRow("control character") << "경과\t요약" << "경과 요약" << 0 << nameRule;
        QTest::newRow("8000") << "긴 양식" << QString(8000, u'나') << 0 << "";
        QTest::newRow("8001") << "긴 양식" << QString(8001, u'나') << 0 << textRule;
        // Spaces and a line break alone count as an empty description.
        QTest::newRow("blank description") << "긴 양식" << " \n " << 0 << textRule;
        QTest::newRow("fixed mode name") << "퇴원요약지" << "경과 요약" << 0 << duplicate;
        // Names are compared without regard to letter case.
        QTest::newRow("purpose in other case") << "discharge NOTE" << "경과 요약" << 0 << duplicate;
        // Entry 0 of the base list is "새로 작성", so index 2 is the second base passed in,
        // document_opinion.
        QTest::newRow("on a base") << "새 소견서" << "소견서를 씁니다." << 2 << "";
    }
    // Fills in the form as typed by a user and presses continue. Accepted input reaches the parent
    // once and closes the form; refused input shows the parent's message and keeps the form with
    // its texts.
    void purposeForm()
    {
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(int, base);
        QFETCH(QString, refusal);
        m_parent->drafts.clear();
        m_parent->purposeCalls.clear();
        // The revision before the form is opened, compared at the end to show that the store was
        // not written.
        const QString before = m_parent->opened;
        // The form deletes itself when it closes, and the QPointer then turns null, which is how
        // the test sees an accepted input.
        QPointer<PurposeDialog> form = open_purpose_form(
            nullptr, {{QStringLiteral("퇴원요약지"), QStringLiteral("document_discharge")},
                      {QStringLiteral("소견서"), QStringLiteral("document_opinion")}},
            *m_parent);
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QCOMPARE(form->base_picker()->itemText(0), QStringLiteral("새로 작성"));
        form->name_entry()->setText(name);
        form->purpose_box()->setPlainText(description);
        form->base_picker()->setCurrentIndex(base);
        QTest::mouseClick(form->continue_button(), Qt::LeftButton);

        if (refusal.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), qo::test::kWaitDeadlineMs);
            QCOMPARE(m_parent->purposeCalls.size(), 1);
            QCOMPARE(m_parent->purposeCalls[0][0], name); // as typed, blanks kept
            QCOMPARE(m_parent->purposeCalls[0][1], description);
            const QString key = base == 0 ? QStringLiteral("<none>") : QStringLiteral("document_opinion");
            QCOMPARE(m_parent->purposeCalls[0][2], key);
            QVERIFY(m_parent->drafts[0].key.startsWith(QStringLiteral("document_custom_")));
        } else {
            // The part before the bar is the box's title.
            QCOMPARE(takeErrorBox(form), QStringLiteral("용처 추가|") + refusal);
            QVERIFY(form && form->isVisible());
            QCOMPARE(form->name_entry()->text(), name);
            QCOMPARE(form->purpose_box()->toPlainText(), description);
            QVERIFY(m_parent->drafts.isEmpty());
            // One refused row is enough for the picture, which shows the form with its text still
            // in place.
            if (QTest::currentDataTag() == QByteArray("61"))
                saveShot(form, "purpose_form");
            form->close();
        }
        // The form writes nothing either way.
        QCOMPARE(s(m_store->snapshot()["current"]), before);
    }

    // Opened with an empty base list, which the form accepts. Cancel closes it without calling the
    // parent, so the typed name is lost on purpose.
    void purposeCancelLeavesNoTrace()
    {
        m_parent->purposeCalls.clear();
        QPointer<PurposeDialog> form = open_purpose_form(nullptr, {}, *m_parent);
        form->name_entry()->setText(QStringLiteral("취소할 양식"));
        QTest::mouseClick(form->cancel_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), qo::test::kWaitDeadlineMs);
        QVERIFY(m_parent->purposeCalls.isEmpty());
    }

    // ---- composition editor ---------------------------------------------------------

    void moduleLabels_data()
    {
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shown");
        // A known case number decides the shown name, whatever the label says: case 1 labelled
        // "폐기능" is shown as PFT. Without a known number, as with "" or 99, the item's own label is
        // used.
        QTest::newRow("named case") << "1" << "폐기능" << "PFT";
        QTest::newRow("lettered case") << "6B" << "흉수" << "흉수 검사";
        QTest::newRow("own item") << "" << "내 항목" << "내 항목";
        QTest::newRow("unknown case") << "99" << "새 검사" << "새 검사";
    }
    void moduleLabels()
    {
        QFETCH(QString, legacy);
        QFETCH(QString, label);
        QFETCH(QString, shown);
        const Json module{{"id", "x"}, {"label", label.toStdString()}, {"legacy_case", legacy.toStdString()}};
        QCOMPARE(module_label(module), shown);
    }

    // Walks one window through its states in order: saved, changed, a single item, nothing
    // checked, refused, hidden for an AI edit, and saved. Each step starts from the checks left by
    // the one before.
    void compositionStates()
    {
        const Json entryNow = m_store->snapshot()["effective"]["default"];
        QPointer<AutoPromptDialog> dialog = open_auto_prompt_dialog(nullptr, entryNow, m_parent.get());
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const Json state = entryNow[prompts::AUTO_MODULES_KEY];
        // Works out the expected preview from the core compiler, so the test does not repeat the
        // prompt texts. Fields with an empty text are skipped, since the window shows no section
        // for them.
        auto compiled = [&](const QStringList& ids) {
            QList<std::pair<QString, QString>> sections;
            const Json fields = prompts::compile_state(prompts::with_selection(state, ids)).fields;
            for (const auto& [field, title] : field_titles())
                if (!s(fields[field.toStdString()]).isEmpty())
                    sections.append({title, s(fields[field.toStdString()])});
            return sections;
        };

        // Saved: pft and feno of six.
        QCOMPARE(dialog->selection(), (QStringList{"pft", "feno"}));
        QCOMPARE(dialog->caption(), QStringLiteral("선택한 구성"));
        QCOMPARE(dialog->title(), QStringLiteral("현재 구성의 총 프롬프트"));
        QCOMPARE(dialog->chip()->text(), QStringLiteral("구성 완료"));
        QCOMPARE(dialog->chip()->tone(), QStringLiteral("ok"));
        QCOMPARE(dialog->total_note(), QStringLiteral("현재 사용 중"));
        QCOMPARE(dialog->save_button()->text(), QStringLiteral("저장됨"));
        QVERIFY(!dialog->save_button()->isEnabled());
        QCOMPARE(dialog->list_caption(), QStringLiteral("Auto 항목 · 2/6 사용"));
        QCOMPARE(dialog->footer_count(), QStringLiteral("2 / 6 항목 사용"));
        QCOMPARE(dialog->preview_sections(), compiled({"pft", "feno"}));
        // Also compares the text on screen, since preview_sections() alone would not show that the
        // sections were really written into the preview.
        QVERIFY(dialog->preview()->toPlainText().contains(compiled({"pft", "feno"})[1].second.trimmed()));
        saveShot(dialog, "auto_composition");

        // Unchecking feno: the reduced composition's preview, save enabled.
        dialog->set_checked(QStringLiteral("feno"), false);
        QCOMPARE(dialog->caption(), QStringLiteral("저장 전 미리보기"));
        QCOMPARE(dialog->title(), QStringLiteral("저장하면 쓰일 총 프롬프트"));
        QCOMPARE(dialog->chip()->text(), QStringLiteral("저장 전 변경 있음"));
        QCOMPARE(dialog->chip()->tone(), QStringLiteral("warn"));
        QCOMPARE(dialog->total_note(), QStringLiteral("저장 전 변경 있음"));
        QCOMPARE(dialog->save_button()->text(), QStringLiteral("구성 저장"));
        QVERIFY(dialog->save_button()->isEnabled());
        QCOMPARE(dialog->preview_sections(), compiled({"pft"}));
        // Checking the item again makes the window count as saved. The state comes from comparing
        // the checks with the saved selection and not from a flag that stays set after the first
        // change.
        dialog->set_checked(QStringLiteral("feno"), true);
        QCOMPARE(dialog->save_button()->text(), QStringLiteral("저장됨"));

        // An item's own rules; toggling keeps the view.
        dialog->select(QStringLiteral("mast"));
        QCOMPARE(dialog->caption(), QStringLiteral("항목 소유 규칙"));
        QCOMPARE(dialog->title(), QStringLiteral("MAST"));
        QCOMPARE(dialog->chip()->text(), QStringLiteral("제외됨"));
        // mast has rules for the User field alone, so its view has a single section.
        QCOMPARE(dialog->preview_sections().size(), 1);
        QCOMPARE(dialog->preview_sections()[0].first, QStringLiteral("User"));
        dialog->set_checked(QStringLiteral("mast"), true);
        // Changing a check while an item is shown must not jump back to the total.
        QCOMPARE(dialog->view(), QStringLiteral("mast"));
        QCOMPARE(dialog->chip()->text(), QStringLiteral("사용 중"));
        // Put back, so that mast plays no part in the steps below.
        dialog->set_checked(QStringLiteral("mast"), false);

        // Nothing checked: empty preview, neither action.
        for (const QString& id : QStringList{"pft", "feno"})
            dialog->set_checked(id, false);
        // Back to the total view, which is the one that goes empty with no item checked.
        dialog->select(QString::fromLatin1(TOTAL));
        QVERIFY(dialog->preview_sections().isEmpty());
        QVERIFY(dialog->preview()->toPlainText().isEmpty());
        // An empty composition can be neither stored nor handed to the AI edit.
        QVERIFY(!dialog->save_button()->isEnabled());
        QVERIFY(!dialog->edit_button()->isEnabled());
        QCOMPARE(dialog->list_caption(), QStringLiteral("Auto 항목 · 0/6 사용"));
        QCOMPARE(dialog->footer_count(), QStringLiteral("0 / 6 항목 사용"));

        // A refusal keeps the window; "선택 항목 AI 수정" hides it with its checks.
        dialog->set_checked(QStringLiteral("micro"), true);
        // Makes the next callback of the parent throw, whichever of the two it is.
        m_parent->refusal = QStringLiteral("알 수 없는 Auto 항목입니다.");
        dialog->proceed();
        QCOMPARE(takeErrorBox(dialog), QStringLiteral("Auto 설정|알 수 없는 Auto 항목입니다."));
        QVERIFY(dialog->isVisible());
        m_parent->refusal.clear();
        m_parent->edits.clear();
        QTest::mouseClick(dialog->edit_button(), Qt::LeftButton);
        // The cleared list now has one entry, so the button called the parent once and the refused
        // attempt before it recorded nothing.
        QCOMPARE(m_parent->edits, (QList<QStringList>{{"micro"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), qo::test::kWaitDeadlineMs);
        // The window was hidden and not deleted, so showing it again brings back the same checks.
        dialog->show();
        QCOMPARE(dialog->selection(), QStringList{"micro"});

        // "구성 저장" stores the selection through the parent and closes.
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);
        // Saving a selection of one item keeps all six in the catalogue; the others are switched
        // off and not removed.
        QCOMPARE(prompts::catalog(m_store->snapshot()["effective"]["default"][prompts::AUTO_MODULES_KEY]).size(), 6u);
        QCOMPARE(m_store->snapshot()["effective"]["default"][prompts::AUTO_MODULES_KEY]["selected"], Json::array({"micro"}));
        // Back to pft and feno for the tests below.
        m_parent->reopen();
        m_parent->save_composition({"pft", "feno"});
        m_parent->reopen();
    }

    void compositionPendingAndReadOnly()
    {
        const Json entryNow = m_store->snapshot()["effective"]["default"];
        // The last argument marks the entry as not saved yet. The checks equal the entry's own
        // selection, yet the window offers saving from the start.
        std::unique_ptr<AutoPromptDialog> pending(new AutoPromptDialog(nullptr, entryNow, m_parent.get(), false, true));
        // The unique_ptr owns this window, so it must not delete itself on close as well.
        pending->setAttribute(Qt::WA_DeleteOnClose, false);
        QCOMPARE(pending->caption(), QStringLiteral("저장 전 미리보기"));
        QCOMPARE(pending->chip()->text(), QStringLiteral("저장 전 변경 있음"));
        QVERIFY(pending->save_button()->isEnabled());

        // A read-only window needs no host, because it offers neither saving nor editing.
        std::unique_ptr<AutoPromptDialog> readOnly(new AutoPromptDialog(nullptr, entryNow, nullptr, true));
        readOnly->setAttribute(Qt::WA_DeleteOnClose, false);
        readOnly->show();
        QVERIFY(QTest::qWaitForWindowExposed(readOnly.get()));
        // Has no effect in a read-only window: the selection below is still the saved one.
        readOnly->set_checked(QStringLiteral("pft"), false);
        QCOMPARE(readOnly->selection(), (QStringList{"pft", "feno"}));
        QVERIFY(!(readOnly->item_list()->model()->flags(readOnly->item_list()->model()->index(0, 0)) &
                  Qt::ItemIsUserCheckable));
        QVERIFY(!readOnly->save_button()->isVisible());
        QVERIFY(!readOnly->edit_button()->isVisible());
        QVERIFY(readOnly->close_button()->isVisible());
        // Looking at a single item still works when the checks are fixed.
        readOnly->select(QStringLiteral("pft"));
        QCOMPARE(readOnly->title(), QStringLiteral("PFT"));

        // A wheel turn over a list that fits scrolls nothing, not even a
        // window too small for its content.
        readOnly->setMinimumSize(0, 0);
        readOnly->resize(420, 300);
        auto* form = readOnly->findChild<QScrollArea*>();
        // The outer area must have room to scroll. Without it the zero checked at the end would
        // hold whatever the wheel did.
        QTRY_VERIFY_WITH_TIMEOUT(form->verticalScrollBar()->maximum() > 0, qo::test::kWaitDeadlineMs);
        QWidget* viewport = readOnly->item_list()->viewport();
        WheelCounter counter;
        // The counter is declared after the window and so destroyed before it; Qt drops an event
        // filter that is deleted.
        viewport->installEventFilter(&counter);
        const QPoint at = viewport->mapToGlobal(QPoint(viewport->width() / 2, 10));
        // X reports a turn of the wheel downwards as button 5, so this is a real wheel event over
        // the list.
        QVERIFY(test::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "5"}));
        // The turn has to arrive before the scroll bars are read, or the test would pass on an
        // event that had not come yet.
        QTRY_VERIFY_WITH_TIMEOUT(counter.wheels > 0, qo::test::kWaitDeadlineMs);
        QCOMPARE(form->verticalScrollBar()->value(), 0);
        QCOMPARE(readOnly->item_list()->verticalScrollBar()->value(), 0);
    }

    // Redrawing a view keeps where it was scrolled to; another view starts at the top.
    void compositionPreviewScroll()
    {
        const Json entryNow = m_store->snapshot()["effective"]["default"];
        std::unique_ptr<AutoPromptDialog> dialog(new AutoPromptDialog(nullptr, entryNow, m_parent.get()));
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->setMinimumSize(0, 0);
        // Low enough for the total prompt to overflow the preview, which the scroll bar's maximum
        // confirms below.
        dialog->resize(900, 420);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QScrollBar* bar = dialog->preview()->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, qo::test::kWaitDeadlineMs);
        bar->setValue(bar->maximum());
        // Redraws the same view with one more item. A view scrolled to its end is expected at the
        // end again.
        dialog->set_checked(QStringLiteral("micro"), true);
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), qo::test::kWaitDeadlineMs);
        dialog->select(QStringLiteral("pft"));
        QCOMPARE(bar->value(), 0);
        dialog->select(QString::fromLatin1(TOTAL));
        // The total was at its end before the visit to pft and now starts at the top, so positions
        // are not remembered per view.
        QCOMPARE(bar->value(), 0);
    }

    void compositionRefusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("legacy entry") << "legacy";
        QTest::newRow("unknown selection") << "unknown";
    }
    void compositionRefusals()
    {
        QFETCH(QString, kind);
        // A copy, so the changes below do not reach the store.
        Json data = m_store->snapshot()["effective"]["default"];
        QString expected;
        if (kind == "legacy") {
            // An entry in the old form, with the cases written into the text and no module state.
            data = entry("옛 시스템", "### CASE 1: PFT\n옛 지시");
            expected = QStringLiteral("이전 형식의 Auto입니다. 설정 → 프롬프트 → 구성 · AI 수정에서 모듈형으로 전환한 뒤 사용하세요.");
        } else {
            // The one selected id is not among the items, so nothing usable is selected and the
            // message asks for at least one item.
            data[prompts::AUTO_MODULES_KEY]["selected"] = Json::array({"nothing"});
            expected = QStringLiteral("사용할 Auto 항목을 하나 이상 선택하세요.");
        }
        // The window count is taken before and after, so a refused call must not leave a
        // half-built window behind.
        const int windows = QApplication::topLevelWidgets().size();
        QCOMPARE(errorOf([&] { open_auto_prompt_dialog(nullptr, data, m_parent.get()); }), expected);
        QCOMPARE(QApplication::topLevelWidgets().size(), windows);
    }

    // A selection whose total does not compile shows why, and can be neither
    // saved nor handed to the assistant; the old preview does not linger.
    void compositionCompileFailure()
    {
        Json data = m_store->snapshot()["effective"]["default"];
        // A reference into data, so changes made through it are changes to data.
        Json& state = data[prompts::AUTO_MODULES_KEY];
        // Copied out of the base rules, so that the repeated rule matches pft's text exactly,
        // whatever the pack holds.
        QString pftSystem;
        for (const Json& rule : state["base"]["rules"])
            if (s(rule["id"]) == QLatin1String("pft.system"))
                pftSystem = s(rule["text"]);
        // mast's own System rule repeats pft's: the two together do not compile.
        state["extra_rules"] = Json::array(
            {Json{{"id", "mast.mine"}, {"text", pftSystem.toStdString()}, {"field", "system"}, {"module_id", "mast"}}});
        // Rebuilds the entry around the changed state. state points into the old value of data and
        // must not be used after this line.
        data = prompts::prompt_data(state, data);
        std::unique_ptr<AutoPromptDialog> dialog(new AutoPromptDialog(nullptr, data, m_parent.get()));
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        // The selection is still pft and feno. The repeated rule belongs to mast, so it does no
        // harm until mast is checked.
        QVERIFY(!dialog->preview_failed());
        dialog->set_checked(QStringLiteral("mast"), true);
        QVERIFY(dialog->preview_failed());
        // The single section is the reason, and it names the rule at fault, mast.mine.
        QCOMPARE(dialog->preview_sections().size(), 1);
        QVERIFY(dialog->preview()->toPlainText().contains(QStringLiteral("mast.mine")));
        QVERIFY(!dialog->save_button()->isEnabled());
        QVERIFY(!dialog->edit_button()->isEnabled());
        // The count follows the checks and not the result of compiling: pft, feno and mast are 3
        // of 6.
        QCOMPARE(dialog->footer_count(), QStringLiteral("3 / 6 항목 사용"));
        // The failure is not final; without mast the same window compiles again and offers its
        // actions.
        dialog->set_checked(QStringLiteral("mast"), false);
        QVERIFY(!dialog->preview_failed());
        QVERIFY(dialog->edit_button()->isEnabled());
    }

    // ---- custom Auto editor ---------------------------------------------------------

    void customAutoVerdicts_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("generate");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("saveable");
        // Contains a line break and a no-break space. Qt's toPlainText turns a no-break space into
        // a plain one, so this row also tests that box_text keeps the typed character.
        const QString keptSystem = QStringLiteral("원래 시스템\n둘째\u00a0줄");
        const QString keptUser = QStringLiteral("원래 사용자 지시");
        // The answer carries other texts, but a compatible verdict leaves the typed ones in place.
        QTest::newRow("compatible keeps the texts")
            << QByteArray(verdict("compatible", "다른 시스템", "다른 지시").dump().c_str()) << false
            << "사용 가능\n저장 지시를 확인함\n변경 없음" << keptSystem << keptUser << true;
        // An adjusted verdict puts the answer's system and user texts into the boxes, and these
        // can then be saved.
        QTest::newRow("adjusted replaces both")
            << QByteArray(verdict("adjusted").dump().c_str()) << false
            << "조정 필요 · 표시된 수정안을 확인한 뒤 저장하세요\n저장 지시를 확인함\n변경 없음"
            << "표 요약 시스템" << "검사 결과를 표로 요약하세요." << true;
        QTest::newRow("generated")
            << QByteArray(verdict("adjusted").dump().c_str()) << true
            << "조정 필요 · 표시된 수정안을 확인한 뒤 저장하세요\n저장 지시를 확인함\n변경 없음"
            << "표 요약 시스템" << "검사 결과를 표로 요약하세요." << true;
        // Shows the reason and keeps the typed texts, but saving stays off.
        QTest::newRow("unsupported keeps them")
            << QByteArray(verdict("unsupported").dump().c_str()) << false
            << "지원 불가\n저장 지시를 확인함\n변경 없음" << keptSystem << keptUser << false;
        // A status outside the known verdicts counts as a failed check and not as a refusal by the
        // model.
        QTest::newRow("malformed answer")
            << QByteArray("{\"status\": \"maybe\"}") << false
            << "확인 실패: Auto 작성 응답 형식이 올바르지 않습니다." << keptSystem << keptUser << false;
        // "503" is a marker for the test function, which scripts a relay error for it. The
        // asterisk stands for a detail whose wording is not fixed here.
        QTest::newRow("relay failure") << QByteArray("503") << false << "확인 실패: *" << keptSystem << keptUser << false;
    }
    void customAutoVerdicts()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, generate);
        QFETCH(QString, status);
        QFETCH(QString, system);
        QFETCH(QString, user);
        QFETCH(bool, saveable);
        // Requests pile up over the tests, so this count is the index of the first request sent
        // here.
        const qsizetype before = generateRequests().size();
        const Json scripted = answer == "503"
            ? Json{{"path", "/v1/ai/generate"}, {"status", 503}, {"times", 0}, {"json", {{"error", "provider_busy"}}}}
            : relayText(answer.toStdString());
        QPointer<CustomAutoDialog> dialog =
            assessed(scripted, generate, QStringLiteral("원래 시스템\n둘째\u00a0줄"), QStringLiteral("원래 사용자 지시"));
        // True at once after run, and both actions are off, so a second assessment cannot start
        // beside the first.
        QVERIFY(dialog->busy());
        QVERIFY(!dialog->generate_button()->isEnabled() && !dialog->check_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->busy(), 60000);
        m_relay->clearScript();

        // Compares the text before the asterisk. The marker text has 8 characters, 7 of them
        // fixed, so the status needs at least 9, which leaves two or more for the detail.
        if (status.endsWith(u'*'))
            QVERIFY2(dialog->status_text().startsWith(status.chopped(1)) && dialog->status_text().size() > status.size(),
                     qPrintable(dialog->status_text()));
        else
            QCOMPARE(dialog->status_text(), status);
        // box_text is compared in place of toPlainText, so that the no-break space counts.
        QCOMPARE(box_text(dialog->system_box()), system);
        QCOMPARE(box_text(dialog->user_box()), user);
        QCOMPARE(dialog->save_button()->isEnabled(), saveable);

        // The request carried the typed texts, the operation and the model.
        const auto sent = generateRequests();
        // More than one request is allowed, since a failing relay may be asked again; the first
        // one is examined.
        QVERIFY(sent.size() > before);
        const QString body = fullText(sent[before]);
        QVERIFY(body.contains(generate ? QStringLiteral("generate") : QStringLiteral("check")));
        // A typed text may stand in the body as it is or in the form that JSON gives it. dump()
        // adds quotes around the string, and mid(1) and chopped(1) take them off.
        for (const QString& typed : {QStringLiteral("검사 결과를 표로"), QStringLiteral("원래 사용자 지시")})
            QVERIFY2(body.contains(typed) || body.contains(QString::fromUtf8(Json(typed.toStdString()).dump().c_str()).mid(1).chopped(1)),
                     qPrintable(body.left(600)));
        QVERIFY(body.contains(QStringLiteral("gemini-3.7-flash")));
        if (QTest::currentDataTag() == QByteArray("adjusted replaces both"))
            saveShot(dialog, "custom_auto");
        dialog->close();
    }

    // All boxes are empty. The form refuses by itself with a failed status, and the unchanged
    // count shows that the relay was not asked.
    void customAutoEmptyWishIsRefusedBeforeAnyCall()
    {
        const qsizetype before = generateRequests().size();
        QPointer<CustomAutoDialog> dialog = open_custom_auto_dialog(nullptr, *m_parent);
        dialog->run(true);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->busy(), qo::test::kWaitDeadlineMs);
        QCOMPARE(dialog->status_text(), QStringLiteral("확인 실패: 원하는 방식이나 프롬프트를 입력하세요."));
        QVERIFY(!dialog->save_button()->isEnabled());
        QCOMPARE(generateRequests().size(), before);
        dialog->close();
    }

    // Edits after a check switch saving off and on; the name alone does not.
    void customAutoEditsAndSave()
    {
        m_parent->savedAutos.clear();
        QPointer<CustomAutoDialog> dialog = assessed(relayText(verdict("adjusted").dump()), false);
        // Enabled saving is the sign that the adjusted verdict has arrived and its texts are in
        // the boxes.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->save_button()->isEnabled(), 60000);
        // Puts the cursor at the end, so that the typed character and the Backspace after it leave
        // exactly the assessed text.
        QTest::keyClick(dialog->user_box(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(dialog->user_box(), QStringLiteral("!"));
        QVERIFY(!dialog->save_button()->isEnabled());
        QTest::keyClick(dialog->user_box(), Qt::Key_Backspace);
        // The boxes are compared with the assessed texts, so undoing an edit makes the old verdict
        // count again without another check.
        QVERIFY(dialog->save_button()->isEnabled());
        // The name is no part of what was assessed, so a new one keeps the verdict.
        dialog->name_entry()->setText(QStringLiteral("다른 이름"));
        QVERIFY(dialog->save_button()->isEnabled());

        // The name is tested on save: the parent's refusal keeps the window.
        const QString malformed = QStringLiteral("Auto 저장|Auto 이름과 프롬프트를 확인하세요.");
        const QString taken = QStringLiteral("Auto 저장|같은 이름의 Auto가 있습니다. 다른 이름을 입력하세요.");
        // The four refusals: an empty name, one character over the limit of 60, a control
        // character inside, and the name of an existing Auto.
        const QList<std::pair<QString, QString>> refused = {
            {QString(), malformed},
            {QString(61, u'가'), malformed},
            {QStringLiteral("표\u0007요약"), malformed},
            {QStringLiteral("기본 AUTO"), taken},
        };
        for (const auto& [name, message] : refused) {
            dialog->name_entry()->setText(name);
            QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
            // Takes the box away as well, so the next round finds its own message and not this
            // one.
            QCOMPARE(takeErrorBox(dialog), message);
            QVERIFY(dialog && dialog->isVisible());
        }
        QVERIFY(m_parent->savedAutos.isEmpty());

        // The blanks are accepted and trimmed on registration; the captured name below has none.
        dialog->name_entry()->setText(QStringLiteral("  표 요약  "));
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);
        QCOMPARE(m_parent->savedAutos.size(), 1);

        // Once selected, captures pin the saved Auto.
        const QString key = m_parent->savedAutos[0];
        // Adding an Auto does not make it the one in use, so it is selected before the capture.
        m_store->select_auto(key);
        const Json pinned = m_store->capture_auto_snapshot();
        QCOMPARE(s(pinned["key"]), key);
        QCOMPARE(s(pinned["name"]), QStringLiteral("표 요약"));
        // The stored text is the one from the adjusted verdict and not the "원래 시스템" typed at
        // first.
        QCOMPARE(s(pinned["prompts"][key.toStdString()]["system"]), QStringLiteral("표 요약 시스템"));
        // Puts the default Auto back for the tests that follow.
        m_store->select_auto(QStringLiteral("default"));
    }

    // Three things that can happen while the answer is on its way. Both edits give the message to
    // check again; a changed account asks for the window to be opened anew.
    void customAutoLateAnswers_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<QString>("status");
        QTest::newRow("user edited") << "user" << "확인 중 입력이 변경되었습니다. 다시 확인하세요.";
        QTest::newRow("request edited") << "request" << "확인 중 입력이 변경되었습니다. 다시 확인하세요.";
        QTest::newRow("account changed") << "account" << "로그인 계정이 변경되었습니다. 창을 다시 열어 주세요.";
    }
    void customAutoLateAnswers()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QString, status);
        const qsizetype before = generateRequests().size();
        // The delay of 1500 ms leaves time to change something after the request has gone out.
        QPointer<CustomAutoDialog> dialog = assessed(relayText(verdict("adjusted").dump(), 1500), false);
        // Waits until the relay has the request. An edit made earlier could still have been part
        // of it, and then the answer would not be late.
        QTRY_VERIFY_WITH_TIMEOUT(generateRequests().size() > before, qo::test::kWaitDeadlineMs);
        if (meanwhile == "user")
            QTest::keyClicks(dialog->user_box(), QStringLiteral("x"));
        else if (meanwhile == "request")
            QTest::keyClicks(dialog->request_box(), QStringLiteral("x"));
        else
            m_parent->accountCurrent = false;
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->busy(), 60000);
        QCOMPARE(dialog->status_text(), status);
        // The answer is dropped as a whole: there is nothing to save, and the adjusted texts do
        // not replace what was typed.
        QVERIFY(!dialog->holds_assessment());
        QVERIFY(!dialog->save_button()->isEnabled());
        // Checking is possible again, so an edited text does not need a new window.
        QVERIFY(dialog->check_button()->isEnabled());
        QVERIFY(dialog->user_box()->toPlainText().contains(QStringLiteral("원래 사용자 지시")));
        dialog->close();
    }

    // Closing while the answer is delayed: the answer arrives later and is
    // never read, nothing is saved and nothing breaks.
    void customAutoClosedDuringAnswer()
    {
        m_parent->savedAutos.clear();
        // Compared at the end to show that the late answer changed nothing in the store.
        const QString revision = s(m_store->snapshot()["current"]);
        const qsizetype before = generateRequests().size();
        QPointer<CustomAutoDialog> dialog = assessed(relayText(verdict("compatible").dump(), 1500), false);
        QTRY_VERIFY_WITH_TIMEOUT(generateRequests().size() > before, qo::test::kWaitDeadlineMs);
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);
        // The window is gone but its assessment still waits for the delayed answer; the running
        // count drops to 0 when it has ended.
        QTRY_COMPARE_WITH_TIMEOUT(CustomAutoDialog::assessments_running(), 0, 60000);
        QTest::qWait(0); // queued results of the ended assessment are delivered first
        QVERIFY(m_parent->savedAutos.isEmpty());
        QCOMPARE(s(m_store->snapshot()["current"]), revision);
    }

    // A hospital-route model is the model the assessment asks.
    void customAutoUsesTheStripModel()
    {
        // Written before the form opens, so the setting is in place when the assessment reads its
        // model.
        writeModel(QStringLiteral("hospital/gemini-2.5-flash-seoul"));
        const qsizetype before = generateRequests().size();
        QPointer<CustomAutoDialog> dialog = assessed(relayText(verdict("compatible").dump()), false);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->busy(), 60000);
        // Restored before the checks below, because a failed check leaves the function and later
        // tests expect this model.
        writeModel(QStringLiteral("gemini-3.7-flash"));
        const auto sent = generateRequests();
        QVERIFY(sent.size() > before);
        QVERIFY2(fullText(sent[before]).contains(QStringLiteral("hospital/gemini-2.5-flash-seoul")),
                 qPrintable(fullText(sent[before]).left(400)));
        dialog->close();
    }

    // ---- every window on the screen ------------------------------------------------

    void windowsFitTheScreen()
    {
        // The screen without panels and docks, which is the space that a window can really use.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QList<QWidget*> windows;
        windows << open_purpose_form(nullptr, {}, *m_parent);
        windows << open_auto_prompt_dialog(nullptr, m_store->snapshot()["effective"]["default"], m_parent.get());
        windows << open_custom_auto_dialog(nullptr, *m_parent);
        for (QWidget* window : windows) {
            QVERIFY(QTest::qWaitForWindowExposed(window));
            // Tried repeatedly, because the window manager may place or resize a window after it
            // is exposed. Either rectangle will do: the one with the frame, or the content alone.
            QTRY_VERIFY2(area.contains(window->frameGeometry()) || area.contains(window->geometry()),
                         qPrintable(QStringLiteral("%1: %2,%3 %4x%5 in %6x%7")
                                        .arg(window->objectName())
                                        .arg(window->x())
                                        .arg(window->y())
                                        .arg(window->width())
                                        .arg(window->height())
                                        .arg(area.width())
                                        .arg(area.height())));
            // Could the window not shrink to the screen, it would fit just by chance of its
            // present size.
            QVERIFY(window->minimumWidth() <= area.width() && window->minimumHeight() <= area.height());
            // The scale factor is added to the file name, so runs at different scales keep their
            // own pictures; it is empty when the variable is not set.
            saveShot(window, qPrintable(window->objectName() + QString::fromLatin1(qgetenv("QT_SCALE_FACTOR"))));
            window->close();
        }
    }
};

// Supplies main with a QApplication; the .moc include after it belongs to the Q_OBJECT class
// above.
QTEST_MAIN(TestPromptForms)
#include "test_prompt_forms.moc"
