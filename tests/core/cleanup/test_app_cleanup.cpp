// Closing the installed program before its data moves: real child processes
// of a prefix's executable (a copy of the shell, so that a child can ignore
// SIGTERM), and the scripted tray endpoint.

#include "core/cleanup/app_cleanup.h"
#include "main_test_server.h"
#include "send_signal.h"
#include "temp_home.h"
#include "wait_deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <csignal>

using namespace qo;
using namespace qo::cleanup;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// A prefix whose bin/quillorbit is a copy of the shell.
QString shellPrefix(const qo::test::TempHome& home)
{
    const QString prefix = home.path("prefix");
    QDir().mkpath(prefix + "/bin");
    const QString exe = prefix + "/bin/quillorbit";
    if (!QFile::exists(exe)) {
        QFile::copy(QStringLiteral("/bin/sh"), exe);
        QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return prefix;
}

struct Children {
    std::vector<std::unique_ptr<QProcess>> list;
    QProcess* start(const QString& prefix, const QString& script, const QStringList& extra = {})
    {
        auto p = std::make_unique<QProcess>();
        p->start(main_executable(prefix), QStringList{"-c", script, "quillorbit"} + extra);
        if (!p->waitForStarted())
            return nullptr;
        list.push_back(std::move(p));
        return list.back().get();
    }
    ~Children()
    {
        for (auto& p : list) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
};

// Each child waits on its standard input (kept open by QProcess) inside the
// shell itself: a loop around an external sleep would fork a copy of the
// prefix's executable every turn, and a busy machine catches that copy
// before its exec as a second process of the prefix.
const char* kLoop = "read -r line";
const char* kStubborn = "trap '' TERM; read -r line";

Json idleState()
{
    return Json{{"ok", true}, {"jobs", Json::object()}, {"multi_active", false}, {"document_active", false},
                {"document_retry_pending", false}};
}

} // namespace

class TestAppCleanup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void validatesOnlyThisProgramsPrefix();
    void nothingRunningSucceedsWithoutATray();
    void refusals_data();
    void refusals();
    void quitIgnoredEndsWithSigterm();
    void quitHonouredEndsAtOnce();
    void bothIgnoredRefusesAfterTheWaits();
};

void TestAppCleanup::validatesOnlyThisProgramsPrefix()
{
    qo::test::TempHome home;
    const QString ours = home.path("ours");
    QDir().mkpath(ours + "/bin");
    QVERIFY(QFile::link(QFileInfo("/proc/self/exe").canonicalFilePath(), ours + "/bin/quillorbit"));
    QCOMPARE(validate_app(ours + "/"), ours);

    try {
        validate_app(shellPrefix(home));
        QFAIL("another program's prefix must be refused");
    } catch (const CleanupError& e) {
        QCOMPARE(e.message(), u(MSG_NOT_OURS));
    }
    QVERIFY(QFile::link(ours, home.path("linked")));
    for (const QString& path : {home.path("linked"), home.path("missing"), home.root(), QString()}) {
        try {
            validate_app(path);
            QFAIL(qPrintable("must be refused: " + path));
        } catch (const CleanupError& e) {
            QCOMPARE(e.message(), u(MSG_APP_PATH));
        }
    }
}

void TestAppCleanup::nothingRunningSucceedsWithoutATray()
{
    qo::test::TempHome home;
    const QString prefix = shellPrefix(home);
    QVERIFY(processes(prefix).isEmpty());
    stop_app(prefix); // no tray answers and none is needed
}

void TestAppCleanup::refusals_data()
{
    QTest::addColumn<QString>("tray");   // "none", "busy", "multi", "document", "retry", "broken"
    QTest::addColumn<bool>("speech");
    QTest::addColumn<QString>("message");
    QTest::newRow("running capture") << "busy" << false << u(MSG_WORK_RUNNING);
    QTest::newRow("multi-capture") << "multi" << false << u(MSG_WORK_RUNNING);
    QTest::newRow("document session") << "document" << false << u(MSG_WORK_RUNNING);
    QTest::newRow("work retry") << "retry" << false << u(MSG_WORK_RUNNING);
    QTest::newRow("no tray") << "none" << false << u(MSG_STATE_UNKNOWN);
    QTest::newRow("unusable answer") << "broken" << false << u(MSG_STATE_UNKNOWN);
    QTest::newRow("dictation window") << "idle" << true << u(MSG_SPEECH_OPEN);
}

void TestAppCleanup::refusals()
{
    QFETCH(QString, tray);
    QFETCH(bool, speech);
    QFETCH(QString, message);
    qo::test::TempHome home;
    const QString prefix = shellPrefix(home);
    std::unique_ptr<qo::test::MainTestServer> server;
    if (tray != "none") {
        server = std::make_unique<qo::test::MainTestServer>();
        Json state = idleState();
        if (tray == "busy")
            state["jobs"] = Json{{"AI 처리", 1}};
        else if (tray == "multi")
            state["multi_active"] = true;
        else if (tray == "document")
            state["document_active"] = true;
        else if (tray == "retry")
            state["document_retry_pending"] = true;
        else if (tray == "broken")
            state = Json{{"ok", true}};
        server->reply("cleanup_status", state);
        server->reply("quit", Json{{"ok", true}});
    }
    Children children;
    QProcess* child = children.start(prefix, kLoop, speech ? QStringList{"--internal-speech-dialog"} : QStringList{});
    QVERIFY(child);
    QTRY_COMPARE_WITH_TIMEOUT(processes(prefix).size(), 1, qo::test::kWaitDeadlineMs);
    try {
        stop_app(prefix);
        QFAIL("stop_app must refuse");
    } catch (const CleanupError& e) {
        QCOMPARE(e.message(), message);
    }
    // Nothing was closed and the tray was never asked to quit.
    QCOMPARE(child->state(), QProcess::Running);
    if (server)
        QCOMPARE(server->requests("quit").size(), 0);
}

void TestAppCleanup::quitIgnoredEndsWithSigterm()
{
    qo::test::TempHome home;
    const QString prefix = shellPrefix(home);
    qo::test::MainTestServer server;
    server.reply("cleanup_status", idleState());
    server.reply("quit", Json{{"ok", true}});
    Children children;
    QProcess* first = children.start(prefix, kLoop);
    QProcess* second = children.start(prefix, kLoop);
    QVERIFY(first && second);
    QTRY_COMPARE_WITH_TIMEOUT(processes(prefix).size(), 2, qo::test::kWaitDeadlineMs);
    QElapsedTimer clock;
    clock.start();
    stop_app(prefix);
    QVERIFY(clock.elapsed() >= 4900); // the whole grace after quit first
    QCOMPARE(server.requests("quit").size(), 1);
    QVERIFY(first->waitForFinished(60000));
    QCOMPARE(first->exitStatus(), QProcess::CrashExit);
    QVERIFY(processes(prefix).isEmpty());
}

void TestAppCleanup::quitHonouredEndsAtOnce()
{
    qo::test::TempHome home;
    const QString prefix = shellPrefix(home);
    Children children;
    QProcess* tray = children.start(prefix, kStubborn);
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    qo::test::MainTestServer server;
    server.reply("cleanup_status", idleState());
    server.on("quit", [pid](const Json&) {
        test::sendSignal(pid, SIGKILL); // the tray's own quit
        return Json{{"ok", true}};
    });
    QTRY_COMPARE_WITH_TIMEOUT(processes(prefix).size(), 1, qo::test::kWaitDeadlineMs);
    QElapsedTimer clock;
    clock.start();
    stop_app(prefix);
    QVERIFY(clock.elapsed() < 4000);
    QVERIFY(processes(prefix).isEmpty());
}

void TestAppCleanup::bothIgnoredRefusesAfterTheWaits()
{
    qo::test::TempHome home;
    const QString prefix = shellPrefix(home);
    qo::test::MainTestServer server;
    server.reply("cleanup_status", idleState());
    server.reply("quit", Json{{"ok", true}});
    Children children;
    QProcess* stubborn = children.start(prefix, kStubborn);
    QVERIFY(stubborn);
    QTRY_COMPARE_WITH_TIMEOUT(processes(prefix).size(), 1, qo::test::kWaitDeadlineMs);
    QElapsedTimer clock;
    clock.start();
    try {
        stop_app(prefix);
        QFAIL("a process that outlives quit and SIGTERM must be reported");
    } catch (const CleanupError& e) {
        QCOMPARE(e.message(), u(MSG_STILL_RUNNING));
    }
    const qint64 took = clock.elapsed();
    // Both waits ran in full; the upper bound only catches a wait that never
    // ends, with room for a machine busy with the rest of the suite.
    QVERIFY2(took >= 7900 && took < 60000, qPrintable(QString::number(took)));
    QCOMPARE(stubborn->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestAppCleanup)
#include "test_app_cleanup.moc"
