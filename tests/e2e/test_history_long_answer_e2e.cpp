// An entry appended to the history log while the window of the running tray
// is open is listed in it. One very long answer in that window, on a real
// X server: the loopback relay answers a capture with one line of 3,000,000
// characters, which the tray keeps. The history hotkey then shows the window
// with that record, in the same tray and in one started afresh; the window
// keeps answering (a click on the record, the whole text copied from the
// detail exactly as it came), and the resident history child of the new
// tray is ready as it always is. A history child that cannot start is not
// started again and again, and the hotkey then says why.
#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "core/inbox/command_inbox.h"
#include "core/jobs/history_append.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "settled_frame.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <functional>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr qsizetype kLength = 3000000;

// No white space and no line break anywhere.
QString longAnswer()
{
    QString text(kLength, u'가');
    for (qsizetype i = 7; i < kLength; i += 11)
        text[i] = u'x';
    text[0] = u'A'; // its start and end are told apart from the rest
    text[kLength - 1] = u'Z';
    return text;
}

} // namespace

class TestHistoryLongAnswerE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    QString m_screenPath;
    QString m_answer;

    // The tray's log since `from` (a restarted tray writes on in the same file).
    QString logSince(qsizetype from) const { return trayLog().mid(from); }

    [[nodiscard]] bool waitForLogSince(qsizetype from, const QString& text, int timeoutMs = kWait) const
    {
        if (test::spinUntil([&] { return logSince(from).contains(text); }, timeoutMs))
            return true;
        qWarning("The tray did not log \"%s\"; its log ends:\n%s", qPrintable(text), qPrintable(logSince(from).right(4000)));
        return false;
    }

    // Started and its history hotkey registered.
    [[nodiscard]] bool startTrayAgain(qsizetype* from)
    {
        stopTray();
        *from = trayLog().size();
        return startTray(captureEnvironment(m_screenPath))
               && waitForLogSince(*from, QStringLiteral("<ctrl>+<alt>+<shift>+s → history"));
    }

    // The history hotkey, and the window it shows: its X id, or empty.
    QString pressHistoryHotkey(qint64* elapsedMs)
    {
        QElapsedTimer clock;
        clock.start();
        if (!test::xdotool({"key", "ctrl+alt+shift+s"}))
            return {};
        QString window;
        test::spinUntil(
            [&] {
                const QStringList shown = visibleHistoryWindows();
                window = shown.size() == 1 ? shown.first() : QString();
                return !window.isEmpty();
            },
            kWait);
        if (window.isEmpty() || !test::waitForSettledFrame(window, kWait))
            return {};
        *elapsedMs = clock.elapsed();
        return window;
    }

    // Clicks at a share of the window's width and height.
    static bool clickAt(const QString& window, double x, double y)
    {
        const QRect frame = test::clientGeometry(window);
        const QPoint at(frame.x() + int(frame.width() * x), frame.y() + int(frame.height() * y));
        return test::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }

    // The window answers and gives the whole record back: a click on the
    // record's card (the newest, at the top of the list), then Ctrl+C copies
    // it; a click into the detail, select all and Ctrl+C copy it from the view.
    void copiesTheWholeRecord(const QString& window)
    {
        // Under load the list or the detail may still be filling when the
        // first click lands; the click and keys are sent again until the
        // copy arrives.
        const auto copiedAfter = [](const std::function<bool()>& act, const std::function<bool()>& copied) {
            for (int round = 0; round < 6; ++round) {
                if (!setClipboardText(QStringLiteral("이전 클립보드")) || !act())
                    return false;
                if (test::spinUntil(copied, kWait / 6))
                    return true;
            }
            return false;
        };
        QVERIFY2(copiedAfter([&] { return clickAt(window, 0.2, 0.42) && test::xdotool({"key", "ctrl+c"}); },
                             [&] { return clipboardText() == m_answer + u'\n'; }),
                 qPrintable(clipboardText().left(200)));
        // The job's attempts follow the answer in the detail.
        QVERIFY2(copiedAfter(
                     [&] {
                         return clickAt(window, 0.7, 0.75) && test::xdotool({"key", "ctrl+a"})
                                && test::xdotool({"key", "ctrl+c"});
                     },
                     [&] { return clipboardText().startsWith(m_answer + QStringLiteral("\n\n시도 내역\n")); }),
                 qPrintable(QString::number(clipboardText().size()) + QStringLiteral(" vs ") + QString::number(m_answer.size()) + QStringLiteral(" tail: ") + clipboardText().right(300)));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return visibleHistoryWindows().isEmpty(); }, kWait));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        m_screenPath = writeScreen();
        QVERIFY(!m_screenPath.isEmpty());
        m_answer = longAnswer();
        qsizetype from = 0;
        QVERIFY(startTrayAgain(&from));
        QVERIFY(waitForInbox());
    }

    void cleanupTestCase() { tearDownDesktop(); }

    // An entry another process appends to the history log (as the tray does
    // when it delivers, with no job behind it here) while the window is
    // open is listed in the open window.
    void anEntryAppendedWhileTheWindowIsOpenIsListed()
    {
        qint64 elapsed = 0;
        const QString window = pressHistoryHotkey(&elapsed);
        QVERIFY2(!window.isEmpty(), qPrintable(trayLog()));
        const QString text = QStringLiteral("열린 창에 새로 보일 기록");
        jobs::HistoryMetadata metadata;
        metadata.label = QStringLiteral("Auto (자동 감지)");
        QDir().mkpath(m_storage + QStringLiteral("/_history"));
        jobs::append_history_block(m_storage + QStringLiteral("/_history/history.log"),
                                   jobs::history_block(jobs::history_timestamp(), metadata, text), m_storage);
        // Only the newest card holds the new entry: its copy is the proof.
        bool copied = false;
        for (int round = 0; round < 6 && !copied; ++round) {
            QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
            QVERIFY(clickAt(window, 0.2, 0.42) && test::xdotool({"key", "ctrl+c"}));
            copied = test::spinUntil([&] { return clipboardText() == text + u'\n'; }, kWait / 6);
        }
        QVERIFY2(copied, qPrintable(clipboardText().left(200)));
        QCOMPARE(visibleHistoryWindows(), QStringList{window}); // still the window opened before
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return visibleHistoryWindows().isEmpty(); }, kWait));
    }

    void longAnswerInTheSameTray()
    {
        m_server->patchState(Json{{"relay", {{"text", toStd(m_answer)}}}});
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return overlayOpen(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(QPoint(500, 300), QPoint(800, 500)));
        // Kept: the clipboard and the history log have the whole answer.
        QVERIFY2(test::spinUntil([&] { return clipboardText() == m_answer + u'\n'; }, kWait), qPrintable(trayLog()));
        const QString log = m_storage + QStringLiteral("/_history/history.log");
        QVERIFY(test::spinUntil([&] { return QFileInfo(log).size() > kLength; }, kWait));

        qint64 elapsed = 0;
        const QString window = pressHistoryHotkey(&elapsed);
        QVERIFY2(!window.isEmpty(), qPrintable(trayLog()));
        qInfo("same tray: history hotkey to the window painted with the record: %lld ms", elapsed);
        copiesTheWholeRecord(window);
    }

    void longAnswerAfterARestart()
    {
        qsizetype from = 0;
        QVERIFY(startTrayAgain(&from));
        // The resident child is started by the tray as always.
        QVERIFY(waitForLogSince(from, QStringLiteral("History prewarm started PID=")));
        qint64 elapsed = 0;
        const QString window = pressHistoryHotkey(&elapsed);
        QVERIFY2(!window.isEmpty(), qPrintable(logSince(from)));
        qInfo("fresh tray: history hotkey to the window painted with the record: %lld ms", elapsed);
        QVERIFY2(!logSince(from).contains(QStringLiteral("History prewarm failed")), qPrintable(logSince(from)));
        copiesTheWholeRecord(window);
    }

    // The child cannot be started at all (its start-up log cannot be
    // opened): the tray stops starting it after a few failures in a row, and
    // the hotkey says why instead of showing nothing.
    void failingHistoryChildIsNotRestartedForeverAndTheHotkeySaysWhy()
    {
        stopTray();
        const QString startupLog = m_home->baseDir() + QStringLiteral("/logs/history-startup.log");
        QFile::remove(startupLog);
        QVERIFY(QDir().mkpath(startupLog)); // a folder where the file belongs
        qsizetype from = 0;
        QVERIFY(startTrayAgain(&from));
        const auto newLog = [&] { return logSince(from); };
        // Three failures, 30 s apart; then no more starts.
        QVERIFY2(test::spinUntil([&] { return newLog().contains(QStringLiteral("failed to start 3 times in a row")); },
                                 kWait + 30000),
                 qPrintable(newLog()));
        const int failed = int(newLog().count(QStringLiteral("History prewarm failed;")));
        QCOMPARE(failed, 3);

        m_notifications->closeAll();
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+s"}));
        std::optional<test::NotifyCall> notice;
        QVERIFY(test::spinUntil(
            [&] {
                for (const test::NotifyCall& call : m_notifications->calls())
                    if (call.summary == QStringLiteral("작업 기록 열기 실패"))
                        notice = call;
                return notice.has_value();
            },
            kWait));
        QVERIFY2(notice->body.contains(QStringLiteral("작업 기록 창을 열 수 없습니다.")), qPrintable(notice->body));
        QVERIFY2(notice->body.contains(QStringLiteral("창 프로그램을 실행하지 못했습니다.")), qPrintable(notice->body));
        QVERIFY2(notice->body.contains(QStringLiteral("연속 3번 시작하지 못해")), qPrintable(notice->body));
        QVERIFY2(notice->body.contains(QStringLiteral("history-startup.log")), qPrintable(notice->body));
        QVERIFY(visibleHistoryWindows().isEmpty());
        // The hotkey's own attempt did not restart the background starts.
        QCOMPARE(int(newLog().count(QStringLiteral("History prewarm failed;"))), failed);
        QVERIFY(QDir(startupLog).removeRecursively());
    }
};

QTEST_MAIN(TestHistoryLongAnswerE2e)
#include "test_history_long_answer_e2e.moc"
