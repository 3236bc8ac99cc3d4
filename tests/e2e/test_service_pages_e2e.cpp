// The service pages in the running tray, on a real X server: the main window
// the tray starts reads the account from the loopback account server, and
// `--internal-service-overview` hands its request to the tray (status 0, no
// window of its own); without the administrator role the main window shows
// the updates page instead of the diagnostics page.
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

bool received(test::TestServerProcess& server, const QByteArray& path)
{
    for (const auto& r : server.requests(false))
        if (r.path == path)
            return true;
    return false;
}

} // namespace

class TestServicePagesE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString mainLog()
    {
        const QString path = QDir(m_home->userDataDir()).filePath(QStringLiteral("main_hub.log"));
        return QFile::exists(path) ? QString::fromUtf8(test::readFile(path)) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        // A storage folder, so that the main window's log keeps its page lines.
        QVERIFY(writeCaptureHome());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLORBIT_RELAY_ENDPOINT"), m_server->baseUrl());
        environment.insert(QStringLiteral("QUILLORBIT_ACCOUNT_ENDPOINT"), m_server->baseUrl());
        QVERIFY(startTray(environment));
        QVERIFY(test::spinUntil(trayAnswers, kWait));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void mainWindowReadsTheAccount()
    {
        // The first start opens the main window; its first snapshot reads the account.
        QVERIFY2(test::spinUntil([&] { return received(*m_server, "/v1/account/public"); }, kWait), qPrintable(mainLog()));
    }

    void serviceOverviewHandsOverToTheTray()
    {
        QProcess overview;
        overview.start(test::quillorbitExe(), {QStringLiteral("--internal-service-overview")});
        QVERIFY(overview.waitForFinished(30000));
        QCOMPARE(overview.exitStatus(), QProcess::NormalExit);
        QCOMPARE(overview.exitCode(), 0);
        // The tray takes a page request on its main thread, a moment after it answers.
        QVERIFY(test::spinUntil([] { return ask(Json{{"command", "snapshot"}})["page"] == Json("connection"); }, kWait));
        // Not an administrator: the settings button's updates page.
        QVERIFY2(test::spinUntil([&] { return mainLog().contains(QStringLiteral("Main UI page ready: updates")); }, kWait),
                 qPrintable(mainLog()));
        QVERIFY(!mainLog().contains(QStringLiteral("Main UI page ready: connection")));
        // No stand-alone status window was opened.
        QByteArray windows;
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--name", "Quillorbit - 연결 상태"});
        search.waitForFinished(10000);
        QVERIFY(search.readAllStandardOutput().trimmed().isEmpty());
    }
};

QTEST_MAIN(TestServicePagesE2e)
#include "test_service_pages_e2e.moc"
