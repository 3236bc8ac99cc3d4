// The tray's resident-window controllers against real children: the
// resident picker of the built executable (a row clicked with xdotool) and a
// windowless history child. Crashes, stale endpoints, stops, back-off and
// repeated spawn/stop cycles.

#include "base/errors.h"
#include "client_geometry.h"
#include "core/hub/hub_ipc.h"
#include "core/residents/resident_controllers.h"
#include "core/residents/resident_hosts.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "platform/resident_child.h"
#include "send_signal.h"
#include "temp_home.h"
#include "window_manager.h"
#include "wait_deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace qo;
using namespace qo::residents;

namespace {

constexpr const char* kPickerTitle = "Quillorbit - 문서 작성";
constexpr const char* kHistoryTitle = "Quillorbit - 작업 기록";

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

bool hasZombieChildren()
{
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid != 0;
}

QStringList visibleWindows(const char* title)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(title)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList visiblePickers() { return visibleWindows(kPickerTitle); }

// The state letter of a process (/proc/<pid>/stat): 'T' while it is stopped.
char processState(long long pid)
{
    const QByteArray stat = test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

long long windowPid(const QString& window)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"getwindowpid", window}, &output, 5000);
    return output.trimmed().toLongLong();
}

QString activeWindow()
{
    QByteArray active;
    test::runTool(QStringLiteral("xdotool"), {"getactivewindow"}, &active, 5000);
    return QString::fromLatin1(active.trimmed());
}

ChildCommand pickerCommand(const test::TempHome& home)
{
    ChildCommand command;
    command.program = test::quillorbitExe();
    command.leading = {QStringLiteral("--internal-document-picker")};
    command.baseDir = home.baseDir();
    return command;
}

// The built executable's own resident history window.
ChildCommand realHistoryCommand(const test::TempHome& home)
{
    ChildCommand command;
    command.program = test::quillorbitExe();
    command.leading = {QStringLiteral("--internal-history-dialog")};
    command.baseDir = home.baseDir();
    return command;
}

ChildCommand historyCommand(const test::TempHome& home)
{
    ChildCommand command;
    command.program = QStringLiteral(QO_HISTORY_STUB);
    command.baseDir = home.baseDir();
    return command;
}

template <typename F>
QString failureOf(F&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// A child the keeper tests script: alive or not, each prewarm counted and
// answered as told.
struct ScriptedChild : KeptChild {
    bool running = false;
    bool succeed = false;
    std::atomic<int> attempts{0};
    bool alive() override { return running; }
    bool prewarm() override
    {
        ++attempts;
        return succeed;
    }
};

// A prewarm that waits for the gate and then fails by throwing.
struct BlockedChild : ScriptedChild {
    std::shared_future<void> gate;
    bool prewarm() override
    {
        ++attempts;
        gate.wait();
        throw std::runtime_error("boom"); // counts as a failure
    }
};

// The picker controller kept by a keeper.
struct KeptPicker : KeptChild {
    DocumentPickerProcess& picker;
    explicit KeptPicker(DocumentPickerProcess& p) : picker(p) {}
    bool alive() override { return picker.alive(); }
    bool prewarm() override { return picker.prewarm(); }
};

class TestResidentControllers : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    QString orderFile() const { return m_home->path(QStringLiteral("data/document_order.json")); }

private Q_SLOTS:
    void init() { m_home = std::make_unique<test::TempHome>(); }
    void cleanup()
    {
        m_home.reset();
        QVERIFY(!hasZombieChildren());
    }

    // First, with a window manager for this test only.
    void shownPickerIsActiveAndTakesKeys()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            QSKIP("openbox is not installed");
        QVERIFY(test::xdotool({"mousemove", "5", "5"}));
        QProcess wm;
        QVERIFY(test::startOpenbox(wm));
        QTRY_VERIFY_WITH_TIMEOUT(test::windowManagerReady(), qo::test::kWaitDeadlineMs);
        DocumentPickerProcess picker(pickerCommand(*m_home), orderFile());
        QVERIFY(picker.prewarm());
        // Something else has the focus before the key press.
        QProcess other;
        other.start(QStringLiteral("xterm"), {QStringLiteral("-T"), QStringLiteral("other window")});
        QString otherId;
        QVERIFY(test::spinUntil(
            [&] {
                otherId = visibleWindows("other window").value(0);
                return !otherId.isEmpty();
            },
            15000));
        // The window manager has handed the focus over before the picker is
        // asked for: a late focus change would otherwise close the picker.
        QVERIFY(test::spinUntil([&] { return activeWindow() == otherId; }, 10000));
        auto choice = std::async(std::launch::async, [&] { return picker.choose(monotonic_seconds()); });
        if (!test::spinUntil([] { return !visiblePickers().isEmpty(); }, 10000)) {
            const QString failure = choice.wait_for(std::chrono::seconds(1)) == std::future_status::ready
                                        ? failureOf([&] { throw Error(QStringLiteral("returned '") + choice.get() + QLatin1Char('\'')); })
                                        : QStringLiteral("still waiting");
            QFAIL(qPrintable(QStringLiteral("picker not shown: ") + failure + QLatin1Char(' ') +
                             QString::fromUtf8(test::readFile(QDir(m_home->baseDir()).filePath(
                                 QStringLiteral("logs/document-picker-startup.log"))))));
        }
        const QStringList pickers = visiblePickers();
        QVERIFY2(!pickers.isEmpty(), test::readFile(QDir(m_home->baseDir()).filePath(
                                                        QStringLiteral("logs/document-picker-startup.log")))
                                         .constData());
        const QString shown = pickers.first();
        QVERIFY(test::spinUntil(
            [&] {
                QByteArray active;
                test::runTool(QStringLiteral("xdotool"), {"getactivewindow"}, &active, 5000);
                return QString::fromLatin1(active.trimmed()) == shown;
            },
            10000));
        // A key sent to whatever has the focus reaches the picker: Escape closes it.
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(choice.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        QCOMPARE(choice.get(), QString());
        picker.stop();

        // The resident history window the same way: shown active above the
        // other window, a key reaches it (Escape hides it), shown again from
        // the same child.
        QVERIFY(test::xdotool({"windowactivate", "--sync", otherId}));
        QVERIFY(test::spinUntil([&] { return activeWindow() == otherId; }, 10000));
        HistoryProcess history(realHistoryCommand(*m_home));
        QVERIFY2(history.show(), test::readFile(QDir(m_home->baseDir()).filePath(QStringLiteral("logs/history-startup.log")))
                                     .constData());
        const long long historyPid = history.pid();
        QString historyWindow;
        QVERIFY(test::spinUntil([&] {
            historyWindow = visibleWindows(kHistoryTitle).value(0);
            return !historyWindow.isEmpty();
        }, 15000));
        QVERIFY(test::spinUntil([&] { return activeWindow() == historyWindow; }, 10000));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([&] { return visibleWindows(kHistoryTitle).isEmpty(); }, 10000));
        QVERIFY(history.alive());
        QVERIFY(history.show());
        QCOMPARE(history.pid(), historyPid);
        // A show may give the window a new X window: the active one is this child's.
        QVERIFY(test::spinUntil([&] {
            const QString active = activeWindow();
            return visibleWindows(kHistoryTitle).contains(active) && windowPid(active) == historyPid;
        }, 10000));
        history.stop();
        QVERIFY(!platform::open_process_wait_handle(historyPid));

        other.kill();
        other.waitForFinished();
        wm.terminate();
        wm.waitForFinished(3000);
    }

    // ---- keeper ----

    void keeperBacksOffAfterFailure()
    {
        double now = 100;
        ScriptedChild child;
        ResidentPrewarm keeper(child, [&] { return now; });
        keeper.maintain();
        QVERIFY(keeper.wait_idle(2000));
        QCOMPARE(child.attempts.load(), 1);
        QCOMPARE(keeper.retry_at(), 130.0);
        now = 105; // the next 5 s pass: still backing off
        keeper.maintain();
        QVERIFY(keeper.wait_idle(2000));
        QCOMPARE(child.attempts.load(), 1);
        now = 130.5;
        child.succeed = true;
        keeper.maintain();
        QVERIFY(keeper.wait_idle(2000));
        QCOMPARE(child.attempts.load(), 2);
        QCOMPARE(keeper.retry_at(), 0.0);
        child.running = true; // a running child is left alone
        keeper.maintain();
        QVERIFY(keeper.wait_idle(2000));
        QCOMPARE(child.attempts.load(), 2);
    }

    // A child that keeps failing to start is not started again and again in
    // the background; once one runs (an open request started it), the keeper
    // counts again.
    void keeperStopsAfterFailuresInARow()
    {
        double now = 100;
        ScriptedChild child;
        ResidentPrewarm keeper(child, [&] { return now; });
        for (int pass = 0; pass < 40; ++pass, now += 5) {
            keeper.maintain();
            QVERIFY(keeper.wait_idle(2000));
        }
        QCOMPARE(child.attempts.load(), ResidentPrewarm::GIVE_UP_AFTER);
        QVERIFY(keeper.given_up());
        QCOMPARE(keeper.failures(), ResidentPrewarm::GIVE_UP_AFTER);
        child.running = true;
        keeper.maintain();
        QVERIFY(!keeper.given_up());
        child.running = false; // it ended: started again in the background
        keeper.maintain();
        QVERIFY(keeper.wait_idle(2000));
        QCOMPARE(child.attempts.load(), ResidentPrewarm::GIVE_UP_AFTER + 1);
    }

    void keeperRunsOneAttemptAtATime()
    {
        std::promise<void> release;
        BlockedChild child;
        child.gate = release.get_future().share();
        ResidentPrewarm keeper(child);
        keeper.maintain();
        keeper.maintain();
        keeper.maintain();
        QVERIFY(keeper.attempting());
        release.set_value();
        QVERIFY(keeper.wait_idle(2000));
        QCOMPARE(child.attempts.load(), 1);
        QVERIFY(keeper.retry_at() > monotonic_seconds() + 29);
    }

    // ---- picker ----

    void chooseReturnsClickedRow()
    {
        DocumentPickerProcess picker(pickerCommand(*m_home), orderFile());
        QVERIFY(!picker.alive());
        // No child yet: choose spawns one and waits for it.
        auto choice = std::async(std::launch::async, [&] { return picker.choose(monotonic_seconds()); });
        QVERIFY(test::spinUntil([] { return !visiblePickers().isEmpty(); }, 30000));
        const QRect frame = test::clientGeometry(visiblePickers().first());
        // The first row of the default order (no saved order, no user purposes).
        QVERIFY(test::xdotool({"mousemove", QString::number(frame.x() + 300), QString::number(frame.y() + 192)}));
        QVERIFY(test::xdotool({"click", "1"}));
        QVERIFY(choice.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(choice.get(), QStringLiteral("document_referral_upper"));
        QVERIFY(test::spinUntil([] { return visiblePickers().isEmpty(); }, 60000));
        const long long first = picker.pid();
        QVERIFY(picker.alive());

        // The same child serves the next session; focus raises only an open one.
        auto again = std::async(std::launch::async, [&] { return picker.choose(monotonic_seconds()); });
        QVERIFY(test::spinUntil([] { return !visiblePickers().isEmpty(); }, 10000));
        QCOMPARE(picker.pid(), first);
        QVERIFY(picker.focus());
        // A second choose while the session is open: busy; the session goes on.
        QCOMPARE(failureOf([&] { picker.choose(monotonic_seconds()); }), QStringLiteral("Document picker is busy"));
        QVERIFY(!visiblePickers().isEmpty());
        QVERIFY(test::xdotool({"key", "--window", visiblePickers().first(), "Escape"}));
        QVERIFY(again.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(again.get(), QString());

        picker.stop();
        QVERIFY(!picker.alive());
        QVERIFY(!QFile::exists(hub_ipc::socket_path(picker.suffix())));
        QVERIFY(!platform::open_process_wait_handle(first)); // ended and reaped
        QVERIFY(!picker.prewarm());
        QCOMPARE(failureOf([&] { picker.choose(monotonic_seconds()); }),
                 QStringLiteral("Document picker is shutting down"));
    }

    void killedChildFailsChooseAndIsRespawned()
    {
        DocumentPickerProcess picker(pickerCommand(*m_home), orderFile());
        KeptPicker kept(picker);
        ResidentPrewarm keeper(kept);
        keeper.maintain();
        QVERIFY(keeper.wait_idle(30000));
        const long long first = picker.pid();
        QVERIFY(first > 0);
        auto choice = std::async(std::launch::async,
                                 [&] { return failureOf([&] { picker.choose(monotonic_seconds()); }); });
        QVERIFY(test::spinUntil([] { return !visiblePickers().isEmpty(); }, 10000));
        test::sendSignal(first, SIGKILL);
        // Told by the child's end, long before the selection's own time runs out.
        QVERIFY(choice.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        QCOMPARE(choice.get(), QStringLiteral("Document picker closed unexpectedly"));
        // The next maintenance pass starts a new child.
        QVERIFY(!picker.alive());
        QElapsedTimer respawn;
        respawn.start();
        keeper.maintain();
        QVERIFY(keeper.wait_idle(30000));
        QVERIFY(picker.alive());
        QVERIFY(picker.pid() != first);
        QVERIFY2(respawn.elapsed() < 5000, qPrintable(QString::number(respawn.elapsed())));
    }

    // A child held still (as a loaded machine holds it) leaves the tray's
    // short requests unanswered: the session goes on once it answers again,
    // and only a child that stays silent past the answer time fails it.
    void heldPickerKeepsItsSession_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::addColumn<double>("selectionSeconds");
        QTest::addColumn<double>("answerSeconds");
        QTest::addColumn<QString>("failure");
        QTest::newRow("held while shown") << true << 300.0 << 20.0 << QString();
        QTest::newRow("silent for good") << false << 300.0 << 2.0 << QStringLiteral("Document picker stopped answering");
        // The final cancel goes unanswered too: the hung child is ended.
        QTest::newRow("silent at the time limit")
            << false << 10.0 << 12.0 << QStringLiteral("Document picker selection timed out");
    }

    void heldPickerKeepsItsSession()
    {
        QFETCH(bool, resumed);
        QFETCH(double, selectionSeconds);
        QFETCH(double, answerSeconds);
        QFETCH(QString, failure);
        DocumentPickerProcess picker(pickerCommand(*m_home), orderFile(), 20.0, selectionSeconds, answerSeconds);
        QVERIFY(picker.prewarm());
        const long long pid = picker.pid();
        const auto resume = qScopeGuard([pid] { test::sendSignal(pid, SIGCONT); });
        auto choice = std::async(std::launch::async, [&]() -> QString {
            try {
                return picker.choose(monotonic_seconds());
            } catch (const std::exception& e) {
                return QStringLiteral("failed: ") + QString::fromUtf8(e.what());
            }
        });
        QVERIFY(test::spinUntil([] { return !visiblePickers().isEmpty(); }, qo::test::kWaitDeadlineMs));
        test::sendSignal(pid, SIGSTOP);
        if (!resumed) {
            QVERIFY(choice.wait_for(std::chrono::milliseconds(qo::test::kWaitDeadlineMs)) ==
                    std::future_status::ready);
            QCOMPARE(choice.get(), QStringLiteral("failed: ") + failure);
            // The hung child was ended: no stale picker, and the next press starts a new one.
            QVERIFY(!picker.alive());
            QVERIFY(test::spinUntil([] { return visiblePickers().isEmpty(); }, qo::test::kWaitDeadlineMs));
            QVERIFY(picker.prewarm());
            QVERIFY(picker.pid() != pid);
            return;
        }
        // Several polls (0.3 s each) go unanswered meanwhile.
        QVERIFY(choice.wait_for(std::chrono::milliseconds(1500)) == std::future_status::timeout);
        test::sendSignal(pid, SIGCONT);
        QVERIFY(test::spinUntil([] { return !visiblePickers().isEmpty(); }, qo::test::kWaitDeadlineMs));
        const QString window = visiblePickers().first();
        QVERIFY(test::spinUntil([&] { return test::clientGeometry(window).isValid(); }, qo::test::kWaitDeadlineMs));
        const QRect frame = test::clientGeometry(window);
        QVERIFY(test::xdotool({"mousemove", QString::number(frame.x() + 300), QString::number(frame.y() + 192)}));
        QVERIFY(test::xdotool({"click", "1"}));
        QVERIFY(choice.wait_for(std::chrono::milliseconds(qo::test::kWaitDeadlineMs)) == std::future_status::ready);
        QCOMPARE(choice.get(), QStringLiteral("document_referral_upper"));
        QCOMPARE(picker.pid(), pid);
    }

    // The open's answer comes after the request's 0.3 s: whether the child
    // took it is read from its status, which names the session it holds.
    void lostOpenAnswerIsReadFromStatus_data()
    {
        // other: the session the endpoint holds when it does not take ours.
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("expected");
        QTest::newRow("open taken, answer late") << true << QString() << QStringLiteral("document_referral_upper");
        // The child answers, so it is kept; the open's own failure is told.
        QTest::newRow("open never taken") << false << QString()
                                          << QStringLiteral("failed: [Errno 110] Connection timed out: receive");
        QTest::newRow("another session open") << false << QStringLiteral("0123456789abcdef0123456789abcdef")
                                              << QStringLiteral("failed: Document picker is busy");
    }

    void lostOpenAnswerIsReadFromStatus()
    {
        QFETCH(bool, taken);
        QFETCH(QString, other);
        QFETCH(QString, expected);
        ChildCommand command;
        command.program = QStringLiteral("/bin/sh");
        command.leading = {QStringLiteral("-c"), QStringLiteral("sleep 60"), QStringLiteral("sh")};
        command.baseDir = m_home->baseDir();
        DocumentPickerProcess picker(command, orderFile(), 20.0, 300.0, taken ? 20.0 : 2.0);
        // The endpoint answers for the child: ready at once, slow to answer an
        // open, and (when it takes it) a choice made at once.
        std::mutex lock;
        const bool open = !other.isEmpty(); // the other session still waits for a choice
        Json held = open ? Json(other.toStdString()) : Json(nullptr);
        auto endpoint = std::make_unique<hub_ipc::PipeServer>(
            [&](const Json& request) -> Json {
                if (request["command"] == "open") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                    if (taken) {
                        std::lock_guard guard(lock);
                        held = request["session"];
                    }
                    return Json{{"ok", true}};
                }
                std::lock_guard guard(lock);
                return Json{{"ok", true},      {"ready", true}, {"pid", picker.pid()}, {"session", held},
                            {"done", held.is_null() || !open}, {"mode", "document_referral_upper"}};
            },
            picker_suffix(::getpid()));
        endpoint->start();
        const auto stopped = qScopeGuard([&] { endpoint->stop(); });
        const QString result = [&]() -> QString {
            try {
                return picker.choose(monotonic_seconds());
            } catch (const std::exception& e) {
                return QStringLiteral("failed: ") + QString::fromUtf8(e.what());
            }
        }();
        QCOMPARE(result, expected);
        QVERIFY(picker.alive());
    }

    void staleEndpointIsNotOurChild()
    {
        // Another process answers on the picker endpoint with its own pid.
        auto stale = std::make_unique<hub_ipc::PipeServer>(
            [](const Json&) { return Json{{"ok", true}, {"ready", true}, {"pid", 1}}; }, picker_suffix(::getpid()));
        stale->start();
        ChildCommand command;
        command.program = QStringLiteral("/bin/sh");
        command.leading = {QStringLiteral("-c"), QStringLiteral("sleep 30"), QStringLiteral("sh")};
        command.baseDir = m_home->baseDir();
        DocumentPickerProcess picker(command, orderFile(), 1.0);
        QCOMPARE(failureOf([&] { picker.ensure_ready(); }), QStringLiteral("Document picker startup timed out"));
        QVERIFY(!picker.alive()); // the child was ended
        stale->stop();
    }

    void childEndingDuringStartup()
    {
        ChildCommand command;
        command.program = QStringLiteral("/bin/sh");
        command.leading = {QStringLiteral("-c"), QStringLiteral("echo broken >&2; exit 3"), QStringLiteral("sh")};
        command.baseDir = m_home->baseDir();
        DocumentPickerProcess picker(command, orderFile());
        QCOMPARE(failureOf([&] { picker.ensure_ready(); }),
                 QStringLiteral("Document picker exited during startup (3)"));
        QVERIFY(!picker.prewarm());
        // Its error output went to the start-up log.
        QVERIFY(test::readFile(QDir(m_home->baseDir()).filePath(QStringLiteral("logs/document-picker-startup.log")))
                    .contains("broken"));
    }

    void trayGoneEndsPickerWithZero()
    {
        // A stand-in tray whose death the picker must notice.
        platform::ChildProcess::Options trayOptions;
        trayOptions.program = QStringLiteral("/bin/sleep");
        trayOptions.arguments = {QStringLiteral("60")};
        platform::ChildProcess tray(trayOptions);
        platform::ChildProcess::Options options;
        options.program = test::quillorbitExe();
        options.arguments = {QStringLiteral("--internal-document-picker"), QStringLiteral("--resident"),
                             QStringLiteral("--parent-pid"), QString::number(tray.pid()),
                             QStringLiteral("--order-file"), orderFile()};
        platform::ChildProcess picker(options);
        const QString socket = hub_ipc::socket_path(picker_suffix(tray.pid()));
        QVERIFY(test::spinUntil([&] { return QFile::exists(socket); }, 30000));
        tray.stop(0);
        QVERIFY(picker.wait(3000));
        QCOMPARE(*picker.exit_code(), 0);
        QVERIFY(!QFile::exists(socket));
    }

    void spawnStopCyclesLeakNothing()
    {
        // One warm-up so that lazily opened descriptors of this process are counted.
        { DocumentPickerProcess(pickerCommand(*m_home), orderFile()).ensure_ready(); }
        const int before = openDescriptorCount();
        for (int i = 0; i < 50; ++i) {
            DocumentPickerProcess picker(pickerCommand(*m_home), orderFile());
            picker.ensure_ready();
            picker.stop();
        }
        QCOMPARE(openDescriptorCount(), before);
        QVERIFY(!hasZombieChildren());
        QVERIFY(!QFile::exists(hub_ipc::socket_path(picker_suffix(::getpid()))));
    }

    // ---- history ----

    void historySequencesGrowAcrossRespawns()
    {
        HistoryProcess history(historyCommand(*m_home));
        QVERIFY(history.prewarm());
        const long long first = history.pid();
        const QString firstSuffix = history.suffix();
        QVERIFY(firstSuffix.startsWith(QStringLiteral("history-%1-").arg(::getpid())));
        QCOMPARE(firstSuffix.size(), QStringLiteral("history-%1-").arg(::getpid()).size() + 8);
        QVERIFY(history.show());
        QVERIFY(history.show());
        QCOMPARE(history.sequence(), 2LL);
        test::sendSignal(first, SIGKILL);
        QVERIFY(test::spinUntil([&] { return !history.alive(); }, 60000));
        // The next show starts a fresh child on a fresh endpoint; the count goes on.
        QVERIFY(history.show());
        QCOMPARE(history.sequence(), 3LL);
        QVERIFY(history.pid() != first);
        QVERIFY(history.suffix() != firstSuffix);
        QVERIFY(!QFile::exists(hub_ipc::socket_path(firstSuffix)));
    }

    void historyOwnerPipeClosedEndsChild()
    {
        HistoryProcess history(historyCommand(*m_home));
        QVERIFY(history.prewarm());
        const long long pid = history.pid();
        const QString suffix = history.suffix();
        QElapsedTimer timer;
        timer.start();
        history.stop(); // closes the owner pipe; the child ends by itself
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!platform::open_process_wait_handle(pid));
        QVERIFY(!QFile::exists(hub_ipc::socket_path(suffix)));
        QVERIFY(!history.prewarm());
        QCOMPARE(failureOf([&] { history.show(); }), QStringLiteral("History is shutting down"));
    }

    // The built executable's history window: built hidden, shown by the
    // controller, hidden by Escape and shown again from the same child.
    void realHistoryChildIsReused()
    {
        HistoryProcess history(realHistoryCommand(*m_home));
        QVERIFY(history.prewarm());
        QVERIFY(visibleWindows(kHistoryTitle).isEmpty()); // ready, still hidden
        const long long pid = history.pid();
        // An Escape still held from an earlier key press of this display
        // would hide the window the moment it takes the focus.
        test::xdotool({"keyup", "Escape"});
        QString window;
        QVERIFY2(test::spinUntil([&] {
            if (!history.show())
                return false;
            return test::spinUntil([&] {
                window = visibleWindows(kHistoryTitle).value(0);
                return !window.isEmpty();
            }, 3000);
        }, 15000), test::readFile(QDir(m_home->baseDir()).filePath(QStringLiteral("logs/history-startup.log"))).constData());
        QCOMPARE(windowPid(window), pid);
        // Escape typed into it (no window manager: the focus is set here) hides it.
        QVERIFY(test::spinUntil(
            [&] {
                test::xdotool({"windowfocus", "--sync", window});
                test::xdotool({"key", "Escape"});
                return test::spinUntil([&] { return visibleWindows(kHistoryTitle).isEmpty(); }, 1000);
            },
            15000));
        QVERIFY(history.alive());
        const long long before = history.sequence();
        QVERIFY(history.show());
        QVERIFY(history.show());
        QCOMPARE(history.pid(), pid);
        QCOMPARE(history.sequence(), before + 2);
        // One window on screen, the same child's.
        QVERIFY(test::spinUntil([&] {
            const QStringList shown = visibleWindows(kHistoryTitle);
            return shown.size() == 1 && windowPid(shown.first()) == pid;
        }, 15000));
        const QString suffix = history.suffix();
        history.stop();
        QVERIFY(!platform::open_process_wait_handle(pid));
        QVERIFY(!QFile::exists(hub_ipc::socket_path(suffix)));
    }

    // A resident window's standard error is its start-up log on disk, kept for
    // the line that says why it did not come up: the program's log lines go
    // to the rotated log files only, never there.
    void startupLogsHoldNoLogLines_data()
    {
        QTest::addColumn<bool>("history");
        QTest::newRow("document picker") << false;
        QTest::newRow("history") << true;
    }
    void startupLogsHoldNoLogLines()
    {
        QFETCH(bool, history);
        if (history) {
            HistoryProcess child(realHistoryCommand(*m_home));
            QVERIFY(child.prewarm());
            child.stop();
        } else {
            DocumentPickerProcess child(pickerCommand(*m_home), orderFile());
            QVERIFY(child.prewarm());
            child.stop();
        }
        const QDir logs(QDir(m_home->baseDir()).filePath(QStringLiteral("logs")));
        const QString startup = logs.filePath(history ? QStringLiteral("history-startup.log")
                                                      : QStringLiteral("document-picker-startup.log"));
        QVERIFY(QFile::exists(startup));
        const QString written = QString::fromUtf8(test::readFile(startup));
        // The console's short form: "12:00:00 - INFO - …".
        QVERIFY2(!QRegularExpression(QStringLiteral("(^|\\n)\\d\\d:\\d\\d:\\d\\d - [A-Z]+ - ")).match(written).hasMatch(),
                 qPrintable(written));
        // The child did log (its lines are masked while storing is off).
        QVERIFY(test::readFile(logs.filePath(QStringLiteral("quillorbit.log"))).contains(" - Quillorbit - INFO - ["));
    }

    // Closing the owner pipe ends the real history child by itself, with 0
    // and nothing on its start-up log.
    void realHistoryChildEndsWithZeroOnOwnerClose()
    {
        const QString suffix = QStringLiteral("history-%1-0badc0de").arg(::getpid());
        platform::ChildProcess::Options options;
        options.program = test::quillorbitExe();
        options.arguments = {QStringLiteral("--internal-history-dialog"), QStringLiteral("--resident"),
                             QStringLiteral("--parent-pid"), QString::number(::getpid()),
                             QStringLiteral("--ipc-token"), suffix, QStringLiteral("--owner-fd"), QStringLiteral("3")};
        options.workingDirectory = m_home->baseDir();
        const QString log = QDir(m_home->baseDir()).filePath(QStringLiteral("logs/history-startup.log"));
        options.stderrLog = log;
        options.ownerPipe = true;
        platform::ChildProcess child(options);
        QVERIFY(test::spinUntil([&] {
            try {
                const Json state = hub_ipc::request(Json{{"command", "status"}}, suffix, 0.3);
                return state.value("ready", false) == true && state.value("pid", 0LL) == child.pid();
            } catch (const std::exception&) {
                return false;
            }
        }, 15000));
        QElapsedTimer timer;
        timer.start();
        child.close_owner();
        QVERIFY(child.wait(3000));
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(child.exit_code(), std::optional<int>(0));
        QVERIFY(!QFile::exists(hub_ipc::socket_path(suffix)));
        QVERIFY2(!test::readFile(log).contains("failure"), test::readFile(log).constData());
    }

    // A failure nobody caught reaches the start-up log as its type and place
    // only while storing is off (the endpoint cannot be served here: its
    // socket path is too long), with its text once storing is set up.
    void realHistoryChildFailureIsContentSafe_data()
    {
        QTest::addColumn<bool>("storing");
        QTest::newRow("storing off") << false;
        QTest::newRow("storing on") << true;
    }
    void realHistoryChildFailureIsContentSafe()
    {
        QFETCH(bool, storing);
        if (storing) {
            const QString storage = m_home->path(QStringLiteral("records"));
            QVERIFY(QDir().mkpath(storage));
            test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")),
                            QStringLiteral("specimen_dir: \"%1\"\n").arg(storage).toUtf8());
        }
        const QString token = QStringLiteral("history-") + QString(200, QLatin1Char('q'));
        platform::ChildProcess::Options options;
        options.program = test::quillorbitExe();
        options.arguments = {QStringLiteral("--internal-history-dialog"), QStringLiteral("--resident"),
                             QStringLiteral("--parent-pid"), QString::number(::getpid()),
                             QStringLiteral("--ipc-token"), token, QStringLiteral("--owner-fd"), QStringLiteral("3")};
        options.workingDirectory = m_home->baseDir();
        const QString log = QDir(m_home->baseDir()).filePath(QStringLiteral("logs/history-startup.log"));
        options.stderrLog = log;
        options.ownerPipe = true;
        platform::ChildProcess child(options);
        QVERIFY(child.wait(30000));
        QCOMPARE(child.exit_code(), std::optional<int>(1));
        const QString written = QString::fromUtf8(test::readFile(log));
        QVERIFY2(written.contains(QStringLiteral("History window failure in start-up: ")), qPrintable(written));
        // "<type>" alone, or "<type>: <message>" once content may be stored.
        const QString line = written.section(QStringLiteral("History window failure in start-up: "), 1).section(u'\n', 0, 0);
        QVERIFY2(!line.isEmpty(), qPrintable(written));
        QCOMPARE(line.contains(QStringLiteral(": ")), storing);
    }

    void historyUnconfirmedShowFails()
    {
        qputenv("QO_STUB_NO_CONFIRM", "1");
        HistoryProcess history(historyCommand(*m_home), 8.0, 0.5);
        const QString failure = failureOf([&] { history.show(); });
        qunsetenv("QO_STUB_NO_CONFIRM");
        QCOMPARE(failure, QStringLiteral("History not shown"));
        QVERIFY(!history.alive()); // cleaned up for a fresh start
        QCOMPARE(history.failure_reason(), QStringLiteral("창이 0.5초 안에 표시되지 않았습니다."));
        QVERIFY(history.show());
        QCOMPARE(history.failure_reason(), QString()); // a success clears it
    }

    // The history child held still (as a loaded machine holds it) right as it
    // takes the show: the show is confirmed once it answers again; a child
    // that stays silent is told as not answering.
    void heldHistoryChildStillShows_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("held, then answers") << true;
        QTest::newRow("silent for good") << false;
    }

    void heldHistoryChildStillShows()
    {
        QFETCH(bool, resumed);
        ChildCommand command = historyCommand(*m_home);
        command.leading = {QStringLiteral("--hold-on-show")};
        HistoryProcess history(command, 8.0, resumed ? 60.0 : 5.0);
        QVERIFY(history.prewarm());
        const long long pid = history.pid();
        const auto resume = qScopeGuard([pid] { test::sendSignal(pid, SIGCONT); });
        auto shown = std::async(std::launch::async, [&] { return failureOf([&] { history.show(); }); });
        if (!resumed) {
            QVERIFY(shown.wait_for(std::chrono::milliseconds(qo::test::kWaitDeadlineMs)) == std::future_status::ready);
            QCOMPARE(shown.get(), QStringLiteral("History not shown"));
            QCOMPARE(history.failure_reason(), QStringLiteral("창 프로그램이 응답하지 않았습니다."));
            QVERIFY(!history.alive());
            return;
        }
        QVERIFY(test::spinUntil([pid] { return processState(pid) == 'T'; }, qo::test::kWaitDeadlineMs));
        // Several status requests (0.3 s each) go unanswered meanwhile.
        QVERIFY(shown.wait_for(std::chrono::milliseconds(1500)) == std::future_status::timeout);
        test::sendSignal(pid, SIGCONT);
        QVERIFY(shown.wait_for(std::chrono::milliseconds(qo::test::kWaitDeadlineMs)) == std::future_status::ready);
        QCOMPARE(shown.get(), QString());
        QCOMPARE(history.pid(), pid);
        QCOMPARE(history.failure_reason(), QString());
    }

    // The clinician's notice is written from the reason after the failed
    // open returned: the next attempt (the maintenance pass's prewarm or
    // another open) keeps it while it runs and when it does not succeed.
    void historyFailureKeptWhileNextAttemptRuns_data()
    {
        QTest::addColumn<bool>("showing");
        QTest::newRow("prewarm") << false;
        QTest::newRow("show") << true;
    }

    void historyFailureKeptWhileNextAttemptRuns()
    {
        QFETCH(bool, showing);
        const QString waits = m_home->path(QStringLiteral("waits"));
        ChildCommand command;
        command.program = QStringLiteral("/bin/sh");
        // Ends at once; once told to wait, it is never ready and ends with the owner pipe.
        command.leading = {QStringLiteral("-c"),
                           QStringLiteral("if [ -e \"$0\" ]; then exec cat <&3 >/dev/null; fi; exit 3"), waits};
        command.baseDir = m_home->baseDir();
        HistoryProcess history(command, 120.0);
        QVERIFY(!history.prewarm());
        const QString reason = history.failure_reason();
        QCOMPARE(reason, QStringLiteral("창 프로그램이 준비 중에 종료되었습니다."));
        test::writeFile(waits, QByteArray());
        auto attempt = std::async(std::launch::async, [&] {
            return showing ? failureOf([&] { history.show(); }) : QString::number(history.prewarm());
        });
        const auto ended = qScopeGuard([&] { history.stop(); }); // the attempt ends before it is waited for
        QVERIFY(test::spinUntil([&] { return history.alive(); }, 10000));
        QCOMPARE(history.failure_reason(), reason);
        history.stop();
        QVERIFY(attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(attempt.get(), showing ? QStringLiteral("History is shutting down") : QStringLiteral("0"));
        QCOMPARE(history.failure_reason(), reason);
    }

};

QTEST_MAIN(TestResidentControllers)
#include "test_resident_controllers.moc"
