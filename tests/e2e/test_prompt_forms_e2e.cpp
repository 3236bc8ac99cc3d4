// What the prompt forms store is what the running tray sends. A member signs
// in (real keyring, loopback account server): only then does a capture use
// the Auto chosen on this PC. The forms run in this process with a parent that stores
// their results in that store as the prompt editor does; the tray under Xvfb
// then captures through the real overlay and worker, and the loopback relay
// records the prompt it received.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "desktop_harness.h"
#include "member_tool_client.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/prompt_forms/custom_auto_dialog.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/toolkit/hub_buttons.h"
#include "wait_deadline.h"

#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;
using namespace qo::ui::prompt_forms;

namespace {

// The relay's fixed reply to captures. The tests look at what was sent, so nothing compares this
// text.
constexpr const char* kAnswer = "맞춤 Auto 답변 (e2e)";
// Doubles as a marker: the first test expects it in the captured prompt, the second expects it to
// be gone.
constexpr const char* kSystem = "맞춤 시스템 표식: 검사 결과만 표로 정리합니다.";
constexpr const char* kUser = "검사 이름과 값을 표로 쓰세요.";

// Gives an empty string for a missing or non-string value, where get<std::string>() would throw.
QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The text part of a relay generate request.
QString requestText(const Json& body)
{
    // Returns the first text found at payload.contents[i].parts[j].text, skipping parts such as
    // images. A body without that shape gives an empty string, not an error.
    const Json payload = body.is_object() ? body.value("payload", Json()) : Json();
    if (!payload.is_object() || !payload.contains("contents"))
        return {};
    for (const Json& content : payload["contents"])
        for (const Json& part : content.value("parts", Json::array()))
            if (part.is_object() && part.contains("text"))
                return text(part["text"]);
    return {};
}

// The store the tray's captures read, opened as a prompt window of this
// build opens it.
prompts::PromptProfiles openStore() { return prompts::PromptProfiles(); }

// The prompt editor's part: store what the forms hand back.
class StoringParent : public PromptFormHost {
public:
    // Does nothing, as does edit_composition, so these requests from a form leave the store
    // unchanged.
    void continue_purpose(const QString&, const QString&, const std::optional<QString>&) override {}
    // Reads the whole pack, replaces its default entry and saves the whole pack, so the other
    // prompts pass through as they were.
    void save_composition(const QStringList& selected) override
    {
        prompts::PromptProfiles store = openStore();
        const Json snap = store.snapshot();
        Json pack = snap["effective"];
        pack["default"] = prompts::prompt_data(
            prompts::with_selection(pack["default"][prompts::AUTO_MODULES_KEY], selected), pack["default"]);
        // The pack and the current revision come from the same snapshot, so the save names the
        // state the edit was based on.
        store.save_personal(pack, text(snap["current"]), QStringLiteral("Auto 모듈 구성 저장"));
    }
    void edit_composition(const QStringList&) override {}
    void save_custom_auto(const QString& name, const Json& assessment) override
    {
        prompts::PromptProfiles store = openStore();
        const Json snap = store.snapshot();
        // The key is chosen by register_auto, not here, so it is kept in savedKey for the test to
        // select. It is stored after the save, so a save that throws leaves savedKey as it was.
        const prompts::RegisteredAuto added = prompts::register_auto(snap["effective"], name, assessment);
        store.save_personal(added.pack, text(snap["current"]), QStringLiteral("새 Auto 추가"));
        savedKey = added.key;
    }
    QString savedKey;
};

} // namespace

class TestPromptFormsE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    StoringParent m_parent;

    // One capture through the running tray; the prompt text the relay got.
    QString capturedPrompt()
    {
        // A failed step returns a bracketed note such as <no overlay> instead of the prompt. The
        // caller's contains() check then fails and prints that note, with the end of the tray's
        // log where a request was awaited.
        m_server->reset(true);
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        if (!test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait))
            return QStringLiteral("<no overlay>");
        // Dragged from (600, 300) to (900, 460). QRect::bottomRight() would be (899, 459), one
        // pixel short each way.
        const QRect area(600, 300, 300, 160);
        if (!test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())))
            return QStringLiteral("<no drag>");
        if (!m_server->waitForRequests(1, kWait))
            return QStringLiteral("<no request>\n") + trayLog().right(2000);
        // The wait above ends at any request. This one holds out for a generate request with an
        // image, since the same path also serves text-only calls such as the form's assessment.
        if (!test::spinUntil([&] {
                for (const auto& request : m_server->requests(true))
                    if (request.path == "/v1/ai/generate" && !test::requestImages(request.json()).isEmpty())
                        return true;
                return false;
            }, kWait))
            return QStringLiteral("<no capture request>\n") + trayLog().right(2000);
        // Looks again with the same test as the wait, and returns the text of the first match.
        for (const auto& request : m_server->requests(true))
            if (request.path == "/v1/ai/generate" && !test::requestImages(request.json()).isEmpty())
                return requestText(request.json());
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Checked before anything is set up: sign-in needs the session bus for the keyring, and
        // the overlay needs a display.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        // The editor's assessment goes to the same loopback relay as the tray's captures.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_TOKEN", test::kRelayToken);
        // A token left in the shell that runs the tests would otherwise be inherited by this
        // process and the tray it starts.
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        // Must come before startTray, because the tray looks for the member's store while
        // starting.
        QVERIFY(test::signInTester(m_server->baseUrl()));

        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY(waitForInbox());
        // The tray binds the member's prompt store as it starts.
        QVERIFY2(test::spinUntil([] { return prompts::current_identity().is_object(); }, kWait),
                 qPrintable(trayLog().right(2000)));
    }

    void cleanupTestCase()
    {
        stopTray();
        // Assessments run in this process and talk to the loopback server, so the desktop is taken
        // down after the last one has ended.
        QTRY_COMPARE_WITH_TIMEOUT(CustomAutoDialog::assessments_running(), 0, qo::test::kWaitDeadlineMs);
        tearDownDesktop();
    }

    // Follows one prompt from the form's assessment through StoringParent into the store, and from
    // there into the tray's next request.
    void savedCustomAutoIsWhatTheTraySends()
    {
        QPointer<CustomAutoDialog> dialog = open_custom_auto_dialog(nullptr, m_parent);
        dialog->name_entry()->setText(QStringLiteral("표 정리"));
        dialog->request_box()->setPlainText(QStringLiteral("검사 결과만 표로, 저장은 등록번호 환자로"));
        // The scripted assessment: the request box also asks for saving under a patient number,
        // and the reply drops that part. The system and user texts given here, not the words
        // typed, are what must be stored and sent.
        const Json verdict{{"status", "adjusted"}, {"system", kSystem}, {"user", kUser},
                           {"reason", "저장은 앱이 합니다."}, {"change", "저장 지시를 뺐습니다."}};
        // The verdict travels as a string inside the text part, so it is JSON within JSON:
        // data.candidates[0].content.parts[0].text holds the dumped object.
        const Json parts = Json::array({Json{{"text", verdict.dump()}}});
        m_server->script(Json{{"path", "/v1/ai/generate"},
                              {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}});
        QTest::mouseClick(dialog->generate_button(), Qt::LeftButton);
        // Saving becomes possible once the assessment's reply is in; on a timeout the dialog's own
        // status text is printed.
        QTRY_VERIFY2_WITH_TIMEOUT(dialog->save_button()->isEnabled(), qPrintable(dialog->status_text()), kWait);
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        // The dialog is destroyed after a successful save, which turns the QPointer null.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);
        QVERIFY(m_parent.savedKey.startsWith(QLatin1String(prompts::CUSTOM_AUTO_PREFIX)));

        // StoringParent adds the Auto without choosing it, so the test selects it before
        // capturing.
        openStore().select_auto(m_parent.savedKey);
        const QString sent = capturedPrompt();
        QVERIFY2(sent.contains(QString::fromUtf8(kSystem)) && sent.contains(QString::fromUtf8(kUser)),
                 qPrintable(sent.left(1500)));
    }

    void savedCompositionIsWhatTheTraySends()
    {
        // The earlier test leaves its custom Auto selected, and a capture would go on using that
        // one.
        openStore().select_auto(QStringLiteral("default"));
        // Taken before the form changes anything. It both opens the form and serves as the base
        // for the expected text.
        const Json entry = openStore().snapshot()["effective"]["default"];
        QPointer<AutoPromptDialog> dialog = open_auto_prompt_dialog(nullptr, entry, &m_parent);
        dialog->set_checked(QStringLiteral("mast"), true);
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), qo::test::kWaitDeadlineMs);

        // The expected prompt is compiled here from the old entry, not read back from the store,
        // so a wrong save cannot confirm itself. One box was ticked, so pft and feno must have
        // been on already.
        const Json fields = prompts::compile_state(prompts::with_selection(
                                                       entry[prompts::AUTO_MODULES_KEY], {"pft", "mast", "feno"}))
                                .fields;
        const QString user = text(fields["user"]).trimmed();
        // Guards the next check: contains() is true for an empty string, so an empty compiled
        // prompt would match anything sent.
        QVERIFY(user.contains(QStringLiteral("### CASE 2")));
        const QString sent = capturedPrompt();
        QVERIFY2(sent.contains(user), qPrintable(sent.left(1500)));
        // Shows that the capture went back to the default and carries nothing of the custom Auto's
        // system text.
        QVERIFY(!sent.contains(QString::fromUtf8(kSystem)));
    }
};

QTEST_MAIN(TestPromptFormsE2e)
#include "test_prompt_forms_e2e.moc"
