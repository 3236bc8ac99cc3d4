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
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "ui/assistant/assistant_window.h"
#include "utils/yaml.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTimer>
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

// Answers every message box the assistant asks with Yes or OK.
class BoxAnswers {
public:
    BoxAnswers()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    texts << box->text();
                    QAbstractButton* button = box->button(QMessageBox::Yes);
                    if (!button)
                        button = box->button(QMessageBox::Ok);
                    if (button)
                        button->click();
                }
        });
        m_timer.start();
    }
    QStringList texts;

private:
    QTimer m_timer;
};

} // namespace

class TestPromptAssistantE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    std::unique_ptr<test::NotificationDaemon> m_notifications;

    QString trayLog() { return test::e2e::trayLog(m_home->baseDir()); }

    Json memberTool(const Json& request)
    {
        QProcess tool;
        tool.start(QStringLiteral(QO_MEMBER_TOOL_EXE), QStringList());
        if (!tool.waitForStarted(30000))
            return Json();
        tool.write(json::dumpsBytes(request, json::compact(false)));
        tool.closeWriteChannel();
        tool.waitForFinished(60000);
        const QByteArray output = tool.readAllStandardOutput().trimmed();
        const auto answer = json::tryParse(output.mid(output.lastIndexOf('\n') + 1));
        return answer && answer->is_object() ? *answer : Json::object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        m_notifications = std::make_unique<test::NotificationDaemon>();
        QVERIFY(m_notifications->waitReady());
        Json pack = test::capturePromptPack();
        pack[kCustomKey] = {{"system", kSystemText}, {"user", kInstalled}, {"auto", {{"version", 1}, {"name", "검사 Auto"}}}};
        const QByteArray installed = yaml::dump(pack);
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("_defaults/prompts.yaml"), installed));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("prompts.yaml"), installed));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_home->path(QStringLiteral("records"))));
        const QImage screen = test::patternImage(QSize(1920, 1080));
        const QString screenPath = m_home->path(QStringLiteral("screen.png"));
        QVERIFY(screen.save(screenPath, "PNG"));

        // The assistant's calls go to the same loopback relay as the tray's captures.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_TOKEN", test::kRelayToken);
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_DEV_PROMPT_SYNC", "1");
        qputenv(assistant::trace::TRACE_DIR_ENV, m_home->path(QStringLiteral("traces")).toUtf8());
        const Json answer = memberTool({{"action", "login"}, {"username", "tester"}, {"password", "correct-horse-battery"}});
        QCOMPARE(answer["ok"], Json(true));

        QVERIFY(startTray(trayEnvironment(screenPath, m_server->baseUrl())));
        QVERIFY2(test::spinUntil([] { return prompts::current_identity().is_object(); }, kWait), qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        stopTray();
        m_notifications.reset();
        m_server.reset();
        m_home.reset();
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
        options.apply = [&saved](const QString& mode, const QString& system, const QString& user) {
            prompts::PromptProfiles profiles;
            const Json snap = profiles.snapshot();
            Json pack = snap["effective"];
            pack[mode.toStdString()]["system"] = system.toStdString();
            pack[mode.toStdString()]["user"] = user.toStdString();
            profiles.save_personal(pack, text(snap["current"]), QStringLiteral("AI 프롬프트 수정 적용"));
            ++saved;
        };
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
            BoxAnswers answers;
            window->apply();
            QTRY_COMPARE_WITH_TIMEOUT(saved, 1, kWait);
            QVERIFY(answers.texts.contains(QStringLiteral("프롬프트 수정안이 저장되었습니다.")));
        }
        QTRY_VERIFY(window.isNull());
        QCOMPARE(text(prompts::PromptProfiles().snapshot()["effective"][kCustomKey]["user"]).trimmed(),
                 QString::fromLatin1(kApplied));

        // The tray's next capture sends the applied text.
        m_server->reset(true);
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inboxFolder(m_home->baseDir()));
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
