// The whole capture road in the running tray, on a real X server: a known
// picture is "the screen", the tray's icon sits in a tray host (trayer), a
// capture starts from the global hotkey or from a command dropped into the
// command inbox, xdotool drags a rectangle over the real overlay child, the real AI
// worker child sends the crop to the loopback relay, and the answer must be
// on the X clipboard (xclip), in both history logs and in a completed job,
// with a notification on the real notification server (dunst). A relay
// error must leave a failed job and the clipboard as it was.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "send_signal.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "흉부 CT 판독 (테스트)\n결절 없음";

} // namespace

class TestCaptureE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    QImage m_screen;

    QString recordsRoot() const { return m_storage + QStringLiteral("/_history/work_records"); }

    // Every job file of the store: id → task.json.
    QMap<QString, Json> jobs()
    {
        QMap<QString, Json> found;
        QDirIterator it(recordsRoot(), {QStringLiteral("task.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const auto parsed = json::tryParse(test::readFile(path));
            if (parsed && parsed->is_object())
                found.insert(QFileInfo(path).dir().dirName(), *parsed);
        }
        return found;
    }

    // The one job that appeared since `before`, once it is no longer running.
    std::optional<Json> settledNewJob(const QMap<QString, Json>& before)
    {
        std::optional<Json> job;
        test::spinUntil(
            [&] {
                for (const auto& [id, data] : jobs().asKeyValueRange()) {
                    const QString status = QString::fromStdString(data.value("status", std::string()));
                    if (!before.contains(id) && status != QLatin1String("running")) {
                        job = data;
                        return true;
                    }
                }
                return false;
            },
            kWait);
        return job;
    }

    QString historyText(const char* name)
    {
        const QString path = m_storage + QStringLiteral("/_history/") + QString::fromLatin1(name);
        return QFile::exists(path) ? QString::fromUtf8(test::readFile(path)) : QString();
    }

    std::optional<test::NotifyCall> waitForNotice(const QString& summary)
    {
        std::optional<test::NotifyCall> found;
        test::spinUntil(
            [&] {
                for (const auto& call : m_notifications->calls())
                    if (call.summary == summary) {
                        found = call;
                        return true;
                    }
                return false;
            },
            kWait);
        return found;
    }

    // Drops the capture command and waits for the overlay.
    void openOverlay()
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        // The tray's console is read only on a failure: a case may read it afterwards.
        if (!test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait))
            QFAIL(qPrintable(QStringLiteral("no overlay; the tray's console:\n") +
                             QString::fromUtf8(tray().readAllStandardError())));
    }

    // Opens the overlay and drags over `area`.
    void captureArea(const QRect& area)
    {
        openOverlay();
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
    }

    // One request went to the relay with exactly the pixels of `area`, and
    // the answer reached the clipboard.
    void answeredWithTheArea(const QRect& area)
    {
        QVERIFY(m_server->waitForRequests(1, kWait));
        const auto sent = m_server->requests(true);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().path, QByteArray("/v1/ai/generate"));
        const QList<QImage> images = test::requestImages(sent.first().json());
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.first().size(), area.size());
        QVERIFY(test::samePixels(images.first(), m_screen.copy(area)));

        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.trayHost = true}));
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY(waitForInbox());
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void init()
    {
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
    }

    void capturedTextReachesTheClipboard()
    {
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        const QMap<QString, Json> before = jobs();
        const QRect area(613, 287, 341, 173);
        captureArea(area);

        answeredWithTheArea(area);
        if (QTest::currentTestFailed())
            return;

        const std::optional<Json> job = settledNewJob(before);
        QVERIFY(job);
        QCOMPARE((*job)["status"], Json("completed"));
        QCOMPARE((*job)["text"], Json(kAnswer));
        const QString id = QString::fromStdString((*job)["id"].get<std::string>());

        QVERIFY(test::spinUntil([&] { return historyText("history.log").contains(QStringLiteral("결절 없음")); }, kWait));
        QVERIFY(historyText("history.log").contains(id));
        QVERIFY(historyText("input_history.log").contains(QStringLiteral("공통 시스템 규칙 (테스트).")));

        const auto notice = waitForNotice(QStringLiteral("Auto (자동 감지)"));
        QVERIFY(notice);
        QVERIFY(notice->body.contains(QStringLiteral("결절 없음")));
        QCOMPARE(test::halfWrittenFiles(m_home->root()), QStringList());
    }

    // The clinician's road: the icon is in the tray, the default capture
    // chord opens the overlay, a drag puts the answer on the clipboard.
    void hotkeyCaptureFromTheTray()
    {
        const std::optional<QRect> icon = m_trayHost->waitForIcon(QStringLiteral("quillorbit"), kWait);
        QVERIFY2(icon, qPrintable(trayLog()));
        QVERIFY(icon->width() >= 16 && icon->height() >= 16);
        // The keys are sent only once the grabs are in place.
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("<ctrl>+<alt>+<shift>+c → capture")); },
                                 kWait),
                 qPrintable(trayLog()));

        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        const QMap<QString, Json> before = jobs();
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+c"}));
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        const QRect area(1010, 520, 257, 190);
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));

        answeredWithTheArea(area);
        if (QTest::currentTestFailed())
            return;
        const std::optional<Json> job = settledNewJob(before);
        QVERIFY(job);
        QCOMPARE((*job)["status"], Json("completed"));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
    }

    // Escape, or a click without a drag: the overlay closes and nothing
    // else happens (no request, no job, the clipboard as it was).
    void cancelledSelectionLeavesNothing_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("escape") << true;
        QTest::newRow("click without drag") << false;
    }
    void cancelledSelectionLeavesNothing()
    {
        QFETCH(bool, escape);
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        const QMap<QString, Json> before = jobs();
        const int cancels = trayLog().count(QStringLiteral("Capture cancelled by user"));
        openOverlay();
        if (escape)
            QVERIFY(test::xdotool({"key", "Escape"}));
        else
            QVERIFY(test::drag(QPoint(400, 400), QPoint(400, 400)));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
        // The capture thread has ended once it logged the cancel.
        QVERIFY(test::spinUntil(
            [&] { return trayLog().count(QStringLiteral("Capture cancelled by user")) > cancels; }, kWait));
        QCOMPARE(m_server->requests(false).size(), 0);
        QCOMPARE(jobs().keys(), before.keys());
        QCOMPARE(clipboardText(), QStringLiteral("이전 클립보드"));
    }

    // The overlay child killed while it shows: the press ends with the notice
    // "캡처 시작 실패" in Korean words, never silently, and nothing is sent.
    void killedOverlayIsReported()
    {
        const QMap<QString, Json> before = jobs();
        openOverlay();
        QByteArray pidText;
        QVERIFY(test::runTool(QStringLiteral("xdotool"), {"getwindowpid", overlayWindows().first()}, &pidText, 10000));
        const qint64 overlayPid = pidText.trimmed().toLongLong();
        QVERIFY(overlayPid > 0);
        QCOMPARE(test::sendSignal(overlayPid, SIGKILL), 0);
        const std::optional<test::NotifyCall> notice = waitForNotice(QStringLiteral("캡처 시작 실패"));
        QVERIFY2(notice, qPrintable(trayLog().right(2000)));
        QCOMPARE(notice->body, QStringLiteral("화면 선택 창이 중간에 끝나 캡처하지 못했습니다. 다시 캡처하세요."));
        QCOMPARE(m_server->requests(false).size(), 0);
        QCOMPARE(jobs().keys(), before.keys());
        // The next press still opens an overlay.
        openOverlay();
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
    }

    // Without a storage folder the answer reaches the clipboard, but the
    // tray's console (the system journal, for a tray started from its
    // desktop entry) never carries it.
    void storageOffKeepsTheAnswerOffTheConsole()
    {
        QVERIFY(test::writeCaptureSettings(m_home->baseDir(), m_storage));
        const QString config = QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml"));
        const QByteArray withStorage = test::readFile(config);
        test::writeFile(config, "show_notification: true\n");
        const auto restore = qScopeGuard([&] { test::writeFile(config, withStorage); });
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        tray().readAllStandardError(); // what earlier cases printed
        const int notices = m_notifications->calls().size();

        captureArea(QRect(700, 300, 180, 120));
        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        // The result notice comes last in the delivery and never repeats the answer.
        QVERIFY(test::spinUntil([&] {
            const auto calls = m_notifications->calls();
            for (qsizetype i = notices; i < calls.size(); ++i)
                if (calls[i].body.section(u'\n', 0, 0) == QStringLiteral("결과를 클립보드에 복사했습니다.")
                    && !calls[i].body.contains(QStringLiteral("결절 없음")))
                    return true;
            return false;
        }, kWait));

        const QString out = QString::fromUtf8(tray().readAllStandardError());
        QVERIFY2(out.contains(QStringLiteral("Content omitted (storage disabled)")), qPrintable(out));
        QVERIFY2(!out.contains(QStringLiteral("결절 없음")) && !out.contains(QStringLiteral("흉부 CT")), qPrintable(out));
    }

    void relayErrorLeavesAFailedJob()
    {
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"json", {{"error", "invalid_request"}}}});
        const QMap<QString, Json> before = jobs();
        const QString history = historyText("history.log");
        captureArea(QRect(100, 600, 200, 120));

        QVERIFY(m_server->waitForRequests(1, kWait));
        const std::optional<Json> job = settledNewJob(before);
        QVERIFY(job);
        QCOMPARE((*job)["status"], Json("failed"));
        QCOMPARE((*job)["text"], Json(""));
        QVERIFY(waitForNotice(QStringLiteral("AI 추출 실패")));
        const auto retry = waitForNotice(QStringLiteral("작업 기록에서 다시 시도할 수 있습니다."));
        QVERIFY(retry);
        QCOMPARE(retry->body, QStringLiteral("실패 작업과 원본을 보관했습니다."));
        QCOMPARE(clipboardText(), QStringLiteral("이전 클립보드"));
        QCOMPARE(historyText("history.log"), history);
        QCOMPARE(test::halfWrittenFiles(m_home->root()), QStringList());
    }
};

QTEST_MAIN(TestCaptureE2e)
#include "test_capture_e2e.moc"
