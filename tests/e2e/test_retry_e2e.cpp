// Retry from the notice in the running tray, on a real X server: a capture
// fails at the loopback relay, the retry offer appears on the real
// notification server (dunst), its button "작업 기록 열기" opens the history
// window at the failed job, the retry is asked for as the window's button
// asks it, the tray asks the relay about the failed request and sends it
// again, and the
// answer lands on the X clipboard with one history entry and a completed
// job, which the hub's `tasks` command also lists. The history window is
// the tray's resident child: Escape hides it, the history key and the inbox
// command show the same process again, the tray's exit ends it. Leftovers of
// a writer killed in an earlier run are gone once the tray has started.
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ctime>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "재시도 판독 (테스트)\n폐렴 소견 없음";
constexpr const char* kStaleId = "0123456789abcdef0123456789abcdef";
constexpr const char* kFreshId = "fedcba9876543210fedcba9876543210";

// Files and folders alike.
void backdate(const QString& path, int hours)
{
    const struct timespec when[2] = {{::time(nullptr) - 3600 * hours, 0}, {::time(nullptr) - 3600 * hours, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), when, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

class TestRetryE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;

    QString records() const { return m_storage + QStringLiteral("/_history/work_records"); }

    std::optional<Json> jobFile(const QString& id)
    {
        const auto parsed = json::tryParse(test::readFile(records() + u'/' + id + QStringLiteral("/task.json")));
        return parsed && parsed->is_object() ? parsed : std::nullopt;
    }

    bool noticeShown(const QString& summary, const QString& body = {})
    {
        for (const auto& call : m_notifications->calls())
            if (call.summary == summary && (body.isEmpty() || call.body == body))
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});

        // What a writer killed an hour ago left behind, and what it did not.
        QVERIFY(QDir().mkpath(records() + QStringLiteral("/.pending-") + kStaleId));
        QVERIFY(test::writeBytes(records() + QStringLiteral("/.pending-") + kStaleId + QStringLiteral("/capture_p1.png"), "x"));
        backdate(records() + QStringLiteral("/.pending-") + kStaleId, 2);
        QVERIFY(QDir().mkpath(records() + QStringLiteral("/.pending-") + kFreshId));
        QVERIFY(QDir().mkpath(records() + u'/' + kFreshId));
        QVERIFY(test::writeBytes(records() + u'/' + kFreshId + QStringLiteral("/task.json.aB3dE9"), "{"));
        backdate(records() + u'/' + kFreshId + QStringLiteral("/task.json.aB3dE9"), 2);
        QVERIFY(test::writeBytes(records() + u'/' + kFreshId + QStringLiteral("/notes.txt"), "mine"));
        backdate(records() + u'/' + kFreshId + QStringLiteral("/notes.txt"), 2);

        QProcessEnvironment environment = captureEnvironment(screenPath);
        QVERIFY(startTray(environment));
        QVERIFY2(test::spinUntil(trayAnswers, kWait),
                 qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        stopTray();
        // The tray's exit stopped its resident history child.
        if (m_historyPid > 0)
            QVERIFY(test::spinUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(m_historyPid)); }, 60000));
        tearDownDesktop();
    }

    // The tray's first housekeeping removes only the old staging folder and
    // the old temporary sibling.
    void leftoversOfAKilledWriterAreSwept()
    {
        // The sweep runs on the hub's refresher thread while the tray starts.
        QVERIFY2(test::spinUntil([&] {
            return !QFileInfo::exists(records() + QStringLiteral("/.pending-") + kStaleId)
                   && !QFileInfo::exists(records() + u'/' + kFreshId + QStringLiteral("/task.json.aB3dE9"));
        }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(QFileInfo(records() + QStringLiteral("/.pending-") + kFreshId).isDir());
        QVERIFY(QFileInfo::exists(records() + u'/' + kFreshId + QStringLiteral("/notes.txt")));
    }

    void failedCaptureIsRetriedFromTheNotice()
    {
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        // The relay fails the first request and remembers it failed.
        m_server->script(Json{{"path", "/v1/ai/generate"},
                              {"status", 503},
                              {"json", {{"error", "provider_busy"}}},
                              {"request_status", "failed"}});
        QVERIFY(m_notifications->closeAll());
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(QPoint(400, 300), QPoint(700, 520)));

        QVERIFY(test::spinUntil([&] {
            return noticeShown(QStringLiteral("작업 기록에서 다시 시도할 수 있습니다."),
                               QStringLiteral("실패 작업과 원본을 보관했습니다."));
        }, kWait));
        const Json listed = ask(Json{{"command", "tasks"}, {"action", "list"}});
        QCOMPARE(listed["ok"], Json(true));
        QCOMPARE(listed["jobs"].size(), size_t(1));
        const QString id = QString::fromStdString(listed["jobs"][0]["id"].get<std::string>());
        QCOMPARE(listed["jobs"][0]["status"], Json("failed"));
        QCOMPARE(clipboardText(), QStringLiteral("이전 클립보드"));
        const QString failedRequest = QString::fromStdString(listed["jobs"][0]["attempts"][0]["request_id"].get<std::string>());

        // The clinician chooses the notice's button: the history window opens
        // at the failed job; the relay now answers.
        m_server->reset(true);
        QVERIFY(m_notifications->choose(QStringLiteral("작업 기록 열기")));
        QString windowId;
        QVERIFY2(test::spinUntil([&] {
            QProcess search;
            search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--name"), QStringLiteral("Quillorbit - 작업 기록")});
            search.waitForFinished(30000);
            windowId = QString::fromLatin1(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
            return !windowId.isEmpty();
        }, kWait),
                 qPrintable(trayLog()));
        const Json selection = ask(Json{{"command", "selection"}});
        QCOMPARE(selection["record"], Json(toStd(id)));
        // The window's "다시 시도" sends this request (the window itself is tested on its own).
        QCOMPARE(ask(Json{{"command", "tasks"}, {"action", "retry"}, {"id", toStd(id)}})["ok"], Json(true));

        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait),
                 qPrintable(clipboardText() + u'\n' + trayLog()));
        QVERIFY(test::spinUntil([&] {
            const auto job = jobFile(id);
            return job && (*job)["status"] == Json("completed");
        }, kWait));
        QVERIFY(test::spinUntil([&] { return noticeShown(QStringLiteral("재시도 완료")); }, kWait));

        // First the relay was asked about the failed request, then it was sent again.
        const auto sent = m_server->requests(false);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].path, QByteArray("/v1/requests/") + failedRequest.toLatin1());
        QCOMPARE(sent[1].path, QByteArray("/v1/ai/generate"));

        const QString history = QString::fromUtf8(test::readFile(m_storage + QStringLiteral("/_history/history.log")));
        QCOMPARE(history.count(QStringLiteral("record=")), 1);
        QVERIFY(history.contains(QStringLiteral("record=") + id));
        const Json after = ask(Json{{"command", "tasks"}, {"action", "list"}});
        QCOMPARE(after["jobs"][0]["status"], Json("completed"));
        QCOMPARE(ask(Json{{"command", "tasks"}, {"action", "text"}, {"id", toStd(id)}})["text"], Json(kAnswer));
        QCOMPARE(test::halfWrittenFiles(records()), QStringList{records() + QStringLiteral("/.pending-") + kFreshId});

        // The window is the tray's resident history child, started hidden
        // with the tray: the notice only showed it.
        const qint64 windowPid = residentHistoryPid();
        QVERIFY2(windowPid > 0, qPrintable(trayLog()));
        QVERIFY(trayLog().contains(QStringLiteral("History displayed PID=%1 ").arg(windowPid)));
        QVERIFY(!trayLog().contains(QStringLiteral("Could not open extraction history dialog")));
        QVERIFY(!trayLog().contains(QStringLiteral("History window started PID=")));
        QVERIFY(test::spinUntil([&] { return windowPidOf(visibleHistoryWindows().value(0)) == windowPid; }, 10000));

        // Escape only hides it; the history key and the inbox's history
        // command (the tray menu's path) show the same process again.
        QVERIFY(escapeHides(visibleHistoryWindows().value(0)));
        QVERIFY(QFileInfo::exists(QStringLiteral("/proc/%1").arg(windowPid)));
        const auto displayed = [&] { return trayLog().count(QStringLiteral("History displayed PID=%1 ").arg(windowPid)); };
        const qsizetype shownBefore = displayed();
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+s"}));
        QVERIFY2(test::spinUntil([&] { return displayed() == shownBefore + 1; }, kWait), qPrintable(trayLog()));
        QVERIFY(test::spinUntil([] { return visibleHistoryWindows().size() == 1; }, kWait));
        // The same child's window, shown again (a show may give it a new X window).
        QVERIFY(test::spinUntil([&] { return windowPidOf(visibleHistoryWindows().value(0)) == windowPid; }, 10000));
        QVERIFY(escapeHides(visibleHistoryWindows().first()));
        inbox::queue_streamdeck_command(QStringLiteral("history"), inbox());
        QVERIFY2(test::spinUntil([&] { return displayed() == shownBefore + 2; }, kWait), qPrintable(trayLog()));
        QVERIFY(test::spinUntil([] { return visibleHistoryWindows().size() == 1; }, kWait));
        QCOMPARE(trayLog().count(QStringLiteral("History prewarm started PID=")), 1);
        m_historyPid = windowPid;
    }

private:
    qint64 m_historyPid = 0;

    // The child the tray started for the history window (its log names it).
    qint64 residentHistoryPid()
    {
        const QRegularExpression started(QStringLiteral("History prewarm started PID=(\\d+)"));
        qint64 pid = 0;
        for (auto it = started.globalMatch(trayLog()); it.hasNext();)
            pid = it.next().captured(1).toLongLong();
        return pid;
    }

    // Escape typed into the window (given the keyboard focus first: no
    // window manager hands it over here) hides it.
    static bool escapeHides(const QString& window)
    {
        return test::spinUntil(
            [&] {
                test::xdotool({"windowfocus", "--sync", window});
                test::xdotool({"key", "Escape"});
                return test::spinUntil([] { return visibleHistoryWindows().isEmpty(); }, 1000);
            },
            kWait);
    }

    static qint64 windowPidOf(const QString& window)
    {
        QByteArray output;
        test::runTool(QStringLiteral("xdotool"), {"getwindowpid", window}, &output, 10000);
        return output.trimmed().toLongLong();
    }
};

QTEST_MAIN(TestRetryE2e)
#include "test_retry_e2e.moc"
