// A trial applied in the AI prompt assistant reaches the running tray: the
// member signs in and the tray binds the store; this process opens the
// assistant over a custom Auto as the prompt editor does, with a parent that
// saves what it applies into that store; the assistant revises, runs and
// grades against the loopback relay; the next capture the tray sends
// through the real overlay carries the applied prompt text.
#include "assistant_relay_replies.h"
#include "capture_flow_testing.h"
#include "core/assistant/prompt_trace.h"
#include "core/inbox/command_inbox.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "desktop_harness.h"
#include "member_tool_client.h"
#include "message_box_answer.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "ui/assistant/assistant_window.h"
#include "utils/yaml.h"
#include "wait_deadline.h"

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;
using namespace qo::test::assistant_relay;

namespace {

constexpr const char* kCustomKey = "auto_custom_0123456789abcdef";
// ASCII markers: the relay body may escape other characters.
constexpr const char* kSystemText = "Custom Auto system (test)";
constexpr const char* kInstalled = "INSTALLED-INSTRUCTION\n";
constexpr const char* kApplied = "INSTALLED-INSTRUCTION\nAPPLIED-TRIAL-RULE-5d2";

QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The prompt editor's side: saves what the clinician applies into the store
// captures read, and counts the saves.
class StoreHost : public ui::assistant::AssistantHost {
public:
    explicit StoreHost(int& saved) : m_saved(saved) {}
    void apply(const QString& mode, const assistant::PromptRevision& revision) override
    {
        prompts::PromptProfiles profiles;
        const Json snap = profiles.snapshot();
        Json pack = snap["effective"];
        pack[mode.toStdString()]["system"] = revision.system.toStdString();
        pack[mode.toStdString()]["user"] = revision.user.toStdString();
        profiles.save_personal(pack, text(snap["current"]), QStringLiteral("AI 프롬프트 수정 적용"));
        ++m_saved;
    }

private:
    int& m_saved;
};

} // namespace

class TestPromptAssistantE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        QVERIFY(setUpDesktop());
        Json pack = test::capturePromptPack();
        pack[kCustomKey] = {{"system", kSystemText}, {"user", kInstalled}, {"auto", {{"version", 1}, {"name", "검사 Auto"}}}};
        const QByteArray installed = yaml::dump(pack);
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("_defaults/prompts.yaml"), installed));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("prompts.yaml"), installed));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), storageFolder()));
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());

        // The assistant's calls go to the same loopback relay as the tray's captures.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_TOKEN", test::kRelayToken);
        qputenv(assistant::trace::TRACE_DIR_ENV, m_home->path(QStringLiteral("traces")).toUtf8());
        QVERIFY(test::signInTester(m_server->baseUrl()));

        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY2(test::spinUntil([] { return prompts::current_identity().is_object(); }, kWait), qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void theAppliedTrialTravelsWithTheNextCapture()
    {
        prompts::PromptProfiles store;
        store.select_auto(QString::fromLatin1(kCustomKey));
        const Json entry = store.snapshot()["effective"][kCustomKey];
        QCOMPARE(text(entry["user"]).trimmed(), QString::fromLatin1(kInstalled).trimmed());

        // Opened as the prompt editor opens it for a custom Auto; the parent
        // saves what the clinician applies into the store captures read.
        ui::assistant::AssistantOptions options;
        options.config = settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}});
        options.mode_id = QString::fromLatin1(kCustomKey);
        options.mode_name = QStringLiteral("검사 Auto");
        options.system = text(entry["system"]);
        options.user = text(entry["user"]);
        options.prompt_context = entry;
        options.prompt_context["user_editable_sections"] = Json::array({"system", "user"});
        options.base_dir = m_home->baseDir();
        int saved = 0;
        options.host = std::make_shared<StoreHost>(saved);
        auto parent = std::make_unique<QWidget>();
        parent->resize(400, 300);
        parent->show();
        QPointer<ui::assistant::AssistantWindow> window = ui::assistant::open_prompt_assistant(parent.get(), options);
        QVERIFY(QTest::qWaitForWindowExposed(window.data()));
        window->findChild<QPlainTextEdit*>(QStringLiteral("sourceText"))->setPlainText(QStringLiteral("2024.01.02 Hb 13"));
        window->instruction()->setPlainText(QStringLiteral("Write dates as YYYY-MM-DD"));

        m_server->reset(true);
        Json analysis = analysisReply();
        analysis["relevant_rules"] = Json::array({"INSTALLED-INSTRUCTION"});
        m_server->script(generated(analysis));
        m_server->script(generated(std::string("2024.01.02 Hb 13")));
        m_server->script(generated(revisionReply(QString::fromLatin1(kApplied), kCustomKey)));
        m_server->script(generated(std::string("2024-01-02 Hb 13")));
        m_server->script(generated(verdict(100)));
        window->send();
        QTRY_VERIFY2_WITH_TIMEOUT(!window->busy() && window->trial_count() == 1, qPrintable(window->chat_text()), kWait);
        QVERIFY2(window->gates().apply, qPrintable(window->status_text()));
        {
            // Every question the assistant asks answered with Yes or OK.
            test::BoxAnswer answers({QMessageBox::Yes, QMessageBox::Ok});
            window->apply();
            QTRY_COMPARE_WITH_TIMEOUT(saved, 1, kWait);
            QVERIFY(answers.texts.contains(QStringLiteral("프롬프트 수정안이 저장되었습니다.")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), qo::test::kWaitDeadlineMs);
        QCOMPARE(text(prompts::PromptProfiles().snapshot()["effective"][kCustomKey]["user"]).trimmed(),
                 QString::fromLatin1(kApplied));

        // The tray's next capture sends the applied text.
        m_server->reset(true);
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(QPoint(200, 200), QPoint(420, 360)));
        QList<test::RecordedRequest> generate;
        QVERIFY2(test::spinUntil(
                     [&] {
                         generate.clear();
                         for (const auto& r : m_server->requests())
                             if (r.path == "/v1/ai/generate")
                                 generate << r;
                         return !generate.isEmpty();
                     },
                     kWait),
                 qPrintable(trayLog()));
        QVERIFY2(generate.first().body.contains("APPLIED-TRIAL-RULE-5d2"), generate.first().body.left(3000).constData());
    }
};

QTEST_MAIN(TestPromptAssistantE2e)
#include "test_prompt_assistant_e2e.moc"
