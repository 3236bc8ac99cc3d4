// A conflict choice made in the comparison window reaches the running tray:
// the member signs in, the tray binds the store; this process (as the main
// window would) edits a custom Auto, the comparison window checks the
// loopback server's official pack, which changed the same prompt, and the
// user takes the official side; the next capture the tray sends carries the
// chosen prompt text.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "core/prompt_compare/comparison_model.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "ui/prompts/prompt_comparison_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/yaml.h"

#include <QApplication>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kCustomKey = "auto_custom_0123456789abcdef";
// ASCII markers: the relay body may escape other characters.
constexpr const char* kInstalled = "INSTALLED-INSTRUCTION";
constexpr const char* kMine = "MINE-INSTRUCTION-2ab";
constexpr const char* kOfficial = "OFFICIAL-INSTRUCTION-7f3";

Json withCustomAuto(Json pack, const char* user)
{
    pack[kCustomKey] = {{"system", "Custom Auto system (test)"}, {"user", user}, {"auto", {{"version", 1}, {"name", "흉부 Auto"}}}};
    return pack;
}

} // namespace

class TestPromptCompareE2e : public QObject {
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
        const QByteArray installed = yaml::dump(withCustomAuto(test::capturePromptPack(), kInstalled));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("_defaults/prompts.yaml"), installed));
        QVERIFY(test::writeBytes(QDir(m_home->baseDir()).filePath("prompts.yaml"), installed));
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_home->path(QStringLiteral("records"))));
        const QImage screen = test::patternImage(QSize(1920, 1080));
        const QString screenPath = m_home->path(QStringLiteral("screen.png"));
        QVERIFY(screen.save(screenPath, "PNG"));

        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_DEV_PROMPT_SYNC", "1");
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

    void theChosenPromptTravelsWithTheNextCapture()
    {
        // The store captures read: the signed-in account's in a packaged
        // build, the one store of a run from source here.
        auto store = std::make_shared<prompts::PromptProfiles>();
        // This PC edits the custom Auto and captures with it.
        Json mine = store->snapshot()["effective"];
        mine[kCustomKey]["user"] = kMine;
        store->save_personal(mine);
        store->select_auto(QString::fromLatin1(kCustomKey));

        // The official pack changes the same prompt.
        const Json official = withCustomAuto(test::capturePromptPack(), kOfficial);
        m_server->patchState(Json {{"prompts", {{"official", {{"schema_version", 1},
                                                              {"min_app_version", "0.0.1"},
                                                              {"id", prompts::official_revision_id(official).toStdString()},
                                                              {"prompts", official},
                                                              {"sequence", 3}}}}}});

        // Opened as the prompt editor opens it: the window finds the store itself.
        ui::prompts::PromptComparisonDialog* dialog = ui::prompts::open_prompt_comparison(nullptr, {});
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->check_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->pending() == 0, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!prompts::all_conflicts(dialog->last_snapshot()).isEmpty(), 10000);
        dialog->set_axis(prompts::Axis::Official);
        dialog->select_row(QString::fromLatin1(kCustomKey));
        dialog->choose(QStringLiteral("official"));
        QVERIFY(dialog->apply_button()->isEnabled());
        dialog->apply_button()->click();
        QCOMPARE(store->snapshot()["effective"][kCustomKey]["user"], Json(kOfficial));
        dialog->close();
        const Json pinned = store->capture_auto_snapshot();
        QVERIFY2(pinned["key"] == Json(kCustomKey), pinned.dump().c_str());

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
        QVERIFY2(generate.first().body.contains(kOfficial), generate.first().body.left(3000).constData());
        QVERIFY(!generate.first().body.contains(kMine));
    }
};

QTEST_MAIN(TestPromptCompareE2e)
#include "test_prompt_compare_e2e.moc"
