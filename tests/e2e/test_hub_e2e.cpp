// The hub in the running tray, on a real X server: a client on the tray's
// `main` socket reads the snapshot while a capture runs against the
// loopback relay and sees the live job counts rise and fall; the first start
// opens the main window once; `show`, `storage` and `quit` reach the tray,
// and the real main-window child follows the page requests and ends with it.
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "허브 테스트 판독\n이상 없음";

Json jobsNow() { return json::member(ask(Json{{"command", "snapshot"}}), "jobs"); }

} // namespace

class TestHubE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;

    QString hubLog() { return QString::fromUtf8(test::readFile(m_home->userDataDir() + QStringLiteral("/main_hub.log"))); }
    qint64 m_childPid = 0;

    static bool mappedWindow(qint64 pid)
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--pid"), QString::number(pid)});
        search.waitForFinished(30000);
        return !search.readAllStandardOutput().trimmed().isEmpty();
    }

    QString configText() { return QString::fromUtf8(test::readFile(m_home->baseDir() + QStringLiteral("/config.yaml"))); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});

        QProcessEnvironment environment = captureEnvironment(screenPath);
        // This test is about the first start.
        QFile::remove(test::e2e::firstRunMarker());
        QVERIFY(startTray(environment));
        QVERIFY2(test::spinUntil(trayAnswers, kWait),
                 qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // The first start opens the main window by itself and leaves the marker.
    void firstStartOpensTheMainWindow()
    {
        const QString marker = m_home->userDataDir() + QStringLiteral("/main_hub_seen_v1");
        QVERIFY(test::spinUntil([&] { return QFile::exists(marker); }, kWait));
        QCOMPARE(test::readFile(marker), QByteArray("1"));
        QVERIFY2(trayLog().contains(QStringLiteral("page=home hidden=False")), qPrintable(trayLog()));
        // The real window shows its home page (before any capture covers the screen).
        QVERIFY2(test::spinUntil([&] { return hubLog().contains(QStringLiteral("Main UI page ready: home")); }, kWait),
                 qPrintable(hubLog()));
        const Json child = ask(Json{{"command", "snapshot"}})["ui_pid"];
        QVERIFY(child.is_number_integer());
        QVERIFY(test::spinUntil([&] { return mappedWindow(child.get<qint64>()); }, kWait));
        const Json snapshot = ask(Json{{"command", "snapshot"}});
        QCOMPARE(snapshot["parent_pid"], Json(static_cast<qint64>(tray().processId())));
        QCOMPARE(snapshot["storage_available"], Json(true));
        QCOMPARE(snapshot["jobs"], Json::object());
    }

    void liveCountsDuringACapture()
    {
        // The relay holds its answer long enough to watch the AI call.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 6000}});
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait));
        QVERIFY2(test::spinUntil([] { return jobsNow() == Json{{"화면 선택", 1}, {"화면 캡처", 1}}; }, kWait),
                 jobsNow().dump().c_str());

        const QRect area(400, 300, 200, 120);
        QVERIFY(test::drag(area.topLeft(), area.bottomRight()));
        QVERIFY2(test::spinUntil([] { return jobsNow() == Json{{"AI 처리", 1}, {"화면 캡처", 1}}; }, kWait),
                 jobsNow().dump().c_str());
        // While work runs the storage settings stay as they are.
        const Json refused = ask(Json{{"command", "storage"}, {"changes", {{"save_specimen", false}}}});
        QCOMPARE(refused, (Json{{"ok", false}, {"error", "진행 중인 캡처·문서·저장 작업을 마친 뒤 변경하세요."}}));
        QCOMPARE(ask(Json{{"command", "cleanup_status"}})["jobs"], (Json{{"AI 처리", 1}, {"화면 캡처", 1}}));

        QVERIFY(m_server->waitForRequests(1, kWait));
        QVERIFY2(test::spinUntil([] { return jobsNow() == Json::object(); }, kWait), jobsNow().dump().c_str());
        // The finished capture is the newest recent row.
        QVERIFY(test::spinUntil(
            [] {
                const Json recent = json::member(ask(Json{{"command", "snapshot"}}), "recent");
                return recent.is_array() && !recent.empty() &&
                       QString::fromStdString(recent[0].value("preview", std::string())).contains(QStringLiteral("이상 없음"));
            },
            kWait));
    }

    void storageAndShowReachTheTray()
    {
        const Json saved = ask(Json{{"command", "storage"}, {"changes", {{"save_specimen", false}}}});
        QCOMPARE(saved, (Json{{"ok", true}}));
        QVERIFY(configText().contains(QStringLiteral("save_specimen: false")));
        // The main window the first start opened follows the request.
        QVERIFY(ask(Json{{"command", "show"}, {"page", "records"}})["ok"]);
        QVERIFY2(test::spinUntil([&] { return hubLog().contains(QStringLiteral("Main UI page ready: records")); }, kWait),
                 qPrintable(hubLog()));
        QCOMPARE(ask(Json{{"command", "snapshot"}})["page"], Json("records"));
        const Json child = ask(Json{{"command", "snapshot"}})["ui_pid"];
        QVERIFY(child.is_number_integer());
        m_childPid = child.get<qint64>();
        QVERIFY(mappedWindow(m_childPid));
        // Escape withdraws the window; the tray's show brings the same process back.
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--pid"), QString::number(m_childPid)});
        search.waitForFinished(30000);
        const QString window = QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).first().trimmed();
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Escape")});
        QVERIFY(test::spinUntil([&] { return !mappedWindow(m_childPid); }, kWait));
        QVERIFY(ask(Json{{"command", "show"}, {"page", "guide"}})["ok"]);
        if (!test::spinUntil([&] { return mappedWindow(m_childPid); }, kWait)) {
            qWarning().noquote() << hubLog() << "\n--- tray:\n" << trayLog().right(6000);
            QFAIL("the withdrawn main window did not come back");
        }
        QVERIFY2(test::spinUntil([&] { return hubLog().contains(QStringLiteral("Main UI page ready: guide")); }, kWait),
                 qPrintable(hubLog()));
        QCOMPARE(ask(Json{{"command", "snapshot"}})["ui_pid"], Json(m_childPid));
        QCOMPARE(ask(Json{{"command", "show"}, {"page", "records"}, {"x", 1}}),
                 (Json{{"ok", false}, {"error", "invalid_command"}}));
    }

    void quitCommandEndsTheTray()
    {
        const QString socket = hub_ipc::socket_path();
        QVERIFY(QFile::exists(socket));
        QCOMPARE(ask(Json{{"command", "quit"}}), (Json{{"ok", true}}));
        QVERIFY(tray().waitForFinished(30000));
        QCOMPARE(tray().exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray().exitCode(), 0);
        QVERIFY(!QFile::exists(socket));
        QVERIFY(!hub_ipc::show_page("home"));
        // The main window notices that its tray is gone and ends by itself.
        QVERIFY(m_childPid > 0);
        QVERIFY(test::spinUntil([&] { return ::kill(static_cast<pid_t>(m_childPid), 0) != 0; }, kWait));
    }
};

QTEST_MAIN(TestHubE2e)
#include "test_hub_e2e.moc"
