// Sign-in seen from the running tray, with the real Secret Service
// (gnome-keyring in this test's private D-Bus session) and the loopback
// account and relay server. The sign-in itself runs in a separate process
// (qo_member_tool, the account page's stand-in) and the tray picks the token
// up from the keyring: before sign-in a capture reports the missing
// registration; after it the capture reaches the relay with the update token
// the account server handed out; sign-out removes the member token and keeps
// the installation registered. A marker password must appear in no log file
// and on no process's command line. Finally the installer's exit request
// ends this tray, and a copy of the executable elsewhere may not.
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "member_tool_client.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

// What the tray and the member tool sent: the main window's own account
// reads (GET /me, /public, the administrator check) run beside them.
QList<test::RecordedRequest> posted(test::TestServerProcess& server, bool withBodies = false)
{
    QList<test::RecordedRequest> sent;
    for (const auto& request : server.requests(withBodies))
        if (request.method == "POST")
            sent << request;
    return sent;
}

constexpr const char* kAnswer = "흉부 CT 판독 (테스트)\n결절 없음";
constexpr const char* kPassword = "MARKER-pw-7f3a9c1e-비밀";
constexpr const char* kMember = "member-token-tester-0123456789abcdef";
constexpr const char* kUpdate = "update-token-tester-0123456789abcdef";

QString secretToolLookup(const QString& target)
{
    QProcess p;
    p.start("secret-tool", {"lookup", "server", target, "user", "device-token"});
    if (!p.waitForFinished(20000))
        return "<secret-tool hung>";
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Every process whose command line holds the marker.
QStringList commandLinesWithMarker()
{
    QStringList hits;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(QByteArray(kPassword)))
            hits << pid;
    }
    return hits;
}

QStringList filesWithMarker(const QString& root)
{
    QStringList hits;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(kPassword)))
            hits << path;
    }
    return hits;
}

} // namespace

class TestAccountE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QImage m_screen;
    QStringList m_markerSeen; // command lines with the marker, collected while processes ran

    // Runs the account page's stand-in with one request on stdin, watching
    // the command lines while it runs.
    Json memberTool(const Json& request)
    {
        return test::memberTool(request, [&] { m_markerSeen << commandLinesWithMarker(); });
    }

    std::optional<test::NotifyCall> waitForNotice(const std::function<bool(const test::NotifyCall&)>& match)
    {
        std::optional<test::NotifyCall> found;
        test::spinUntil(
            [&] {
                for (const auto& call : m_notifications->calls())
                    if (match(call)) {
                        found = call;
                        return true;
                    }
                return false;
            },
            kWait);
        return found;
    }

    void captureArea(const QRect& area)
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        m_markerSeen << commandLinesWithMarker(); // the overlay child is running now
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
    }

    // A capture reaches the relay with the update token and its answer the clipboard.
    void captureAnsweredWithToken(const QRect& area)
    {
        m_server->reset(true);
        captureArea(area);
        QVERIFY(m_server->waitForRequests(1, kWait));
        const auto sent = posted(*m_server);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].path, QByteArray("/v1/ai/generate"));
        QCOMPARE(sent[0].header("Authorization"), QByteArray("Bearer ") + kUpdate);
        QVERIFY(waitForNotice([](const test::NotifyCall& c) { return c.body.contains(QStringLiteral("결절 없음")); }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs desktop_session.sh and keyring_session.sh");
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_UPDATE_ADMIN_TOKEN");
        QVERIFY(setUpDesktop());

        // The marker is the tester's password; the relay takes only the
        // update token the account server hands out.
        Json users = m_server->state()["account"]["users"];
        users[0]["password"] = kPassword;
        m_server->patchState(Json{{"account", {{"users", users}}},
                                  {"relay", {{"text", kAnswer}, {"tokens", Json::array({kUpdate})}}}});

        QVERIFY(writeCaptureHome());
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());

        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLORBIT_TEST_SCREEN_IMAGE"), screenPath);
        // No main window opening by itself over the capture overlay.
        test::writeFile(test::e2e::firstRunMarker(), "1");
        QVERIFY(startTray(environment));
        QVERIFY(waitForInbox());
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void beforeSignInACaptureAsksForRegistration()
    {
        QCOMPARE(secretToolLookup("Quillorbit/Updater"), QString());
        m_server->reset(true);
        captureArea(QRect(300, 200, 240, 160));
        const auto notice = waitForNotice(
            [](const test::NotifyCall& c) { return c.body.contains(QStringLiteral("Quillorbit 이용 등록을 확인하세요")); });
        QVERIFY2(notice, qPrintable(trayLog()));
        QCOMPARE(posted(*m_server).size(), 0);
    }

    void signInStoresTheTokensInTheKeyring()
    {
        m_server->reset(true);
        // Held for a moment, so the command lines are looked at while the sign-in runs.
        m_server->script(Json{{"path", "/v1/account/login"}, {"delay_ms", 1500}, {"default", true}});
        const Json answer = memberTool({{"action", "login"}, {"username", "tester"}, {"password", kPassword}});
        QCOMPARE(answer["ok"], Json(true));
        QCOMPARE(secretToolLookup("Quillorbit/Member"), QString(kMember));
        QCOMPARE(secretToolLookup("Quillorbit/Updater"), QString(kUpdate));
        const auto sent = posted(*m_server, true);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].json()["password"], Json(kPassword)); // it did travel, in the body only
    }

    void signedInCaptureUsesTheHandedOutToken() { captureAnsweredWithToken(QRect(640, 360, 300, 200)); }

    void signOutRemovesTheMemberToken()
    {
        m_server->reset(true);
        const Json answer = memberTool({{"action", "logout"}});
        QCOMPARE(answer["ok"], Json(true));
        QCOMPARE(secretToolLookup("Quillorbit/Member"), QString());
        // The installation stays registered for the relay and updates.
        QCOMPARE(secretToolLookup("Quillorbit/Updater"), QString(kUpdate));
        QCOMPARE(posted(*m_server).size(), 1);
        QCOMPARE(posted(*m_server)[0].header("Authorization"), QByteArray("Bearer ") + kMember);

        const Json snapshot = memberTool({{"action", "snapshot"}});
        QCOMPARE(snapshot["snapshot"]["logged_out"], Json(true));
        QCOMPARE(snapshot["snapshot"]["access"], (Json{{"allowed", false}, {"status", "login_required"}}));
    }

    void afterSignOutTheInstallationStillCaptures() { captureAnsweredWithToken(QRect(100, 600, 220, 150)); }

    void thePasswordLeftNoTrace()
    {
        m_markerSeen << commandLinesWithMarker();
        QCOMPARE(m_markerSeen, QStringList());
        // The log files were written (the sign-in's own event is in them) and hold no password.
        QVERIFY(trayLog().contains(QStringLiteral("Member login completed")));
        QCOMPARE(filesWithMarker(m_home->root()), QStringList());
    }

    // The page opener hands the account page to the running tray's hub,
    // which starts the main window at that page; no second tray starts.
    void accountPageOpenerHandsThePageToTheTray()
    {
        QProcess opener;
        opener.start(test::quillorbitExe(), {"--internal-member-dialog"});
        QVERIFY(opener.waitForFinished(60000));
        QCOMPARE(opener.exitCode(), 0);
        // The main window the first start opened is still running: it is asked
        // for the account page (a window that had ended is started at it).
        const auto accountShown = [&] {
            if (trayLog().contains(QStringLiteral("page=account hidden=False")))
                return true;
            try {
                const Json state = hub_ipc::request(Json{{"command", "snapshot"}});
                const Json& child = json::member(state, "ui_pid");
                return json::member(state, "page") == Json("account") && child.is_number_integer() &&
                       ::kill(static_cast<pid_t>(child.get<qint64>()), 0) == 0;
            } catch (const std::exception&) {
                return false;
            }
        };
        QVERIFY2(test::spinUntil(accountShown, 30000), qPrintable(trayLog()));
        QVERIFY(!trayLog().contains(QStringLiteral("Another instance of Quillorbit is already running!")));
        QCOMPARE(tray().state(), QProcess::Running);
    }

    void exitRequestEndsOnlyThisInstallationsTray()
    {
        // The same program in another folder is another installation.
        const QString copy = m_home->path(QStringLiteral("other-install/quillorbit"));
        QDir().mkpath(QFileInfo(copy).absolutePath());
        QVERIFY(QFile::copy(test::quillorbitExe(), copy));
        QCOMPARE(QProcess::execute(copy, {"--internal-request-exit"}), 1);
        QTest::qWait(1000); // deliberate: time for a wrongly sent quit to end the tray
        QCOMPARE(tray().state(), QProcess::Running);

        QCOMPARE(QProcess::execute(test::quillorbitExe(), {"--internal-request-exit"}), 0);
        QVERIFY(tray().waitForFinished(30000));
        QCOMPARE(tray().exitStatus(), QProcess::NormalExit);
        // Nothing is running any more: the request is answered as done.
        QCOMPARE(QProcess::execute(test::quillorbitExe(), {"--internal-request-exit"}), 0);
    }
};

QTEST_MAIN(TestAccountE2e)
#include "test_account_e2e.moc"
