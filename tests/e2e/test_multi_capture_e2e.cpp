// Multi-capture in the running tray on a real X server: the toggle hotkey
// starts the batch and opens the (prewarmed) overlay, the capture hotkey
// adds a second region, the toggle again sends both crops to the loopback
// relay in one request and the answer lands on the clipboard. The capture
// badge child shows on screen while the window the user works in keeps the
// keyboard focus; every badge is logged in logs/badge.log; the tray's end
// takes the prewarmed overlay child with it.
#include "capture_flow_testing.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <signal.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "검사 결과 표 (두 화면)\n정상 범위";
constexpr const char* kBadgeTitle = "Quillorbit 캡처 배지";

QStringList visibleWindows(const char* title)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(title)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

quint64 focusedWindow()
{
    QByteArray output;
    if (!test::runTool(QStringLiteral("xdotool"), {"getwindowfocus"}, &output, 10000))
        return 0;
    return output.trimmed().toULongLong();
}

} // namespace

class TestMultiCaptureE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QImage m_screen;

    QString badgeLog()
    {
        const QString path = QDir(m_home->baseDir()).filePath(QStringLiteral("logs/badge.log"));
        return QFile::exists(path) ? QString::fromUtf8(test::readFile(path)) : QString();
    }
    // The pids of the prewarmed overlay children the tray announced.
    QList<qint64> prewarmedPids()
    {
        QList<qint64> pids;
        static const QRegularExpression line(QStringLiteral("Capture overlay prewarmed \\(pid=(\\d+)\\)"));
        for (auto it = line.globalMatch(trayLog()); it.hasNext();)
            pids << it.next().captured(1).toLongLong();
        return pids;
    }

    // The tray's log lines about its overlay pool (short enough for a failure message).
    QString poolLines()
    {
        QStringList lines;
        for (const QString& line : trayLog().split(u'\n'))
            if (line.contains(QStringLiteral("prewarm"), Qt::CaseInsensitive))
                lines << line.section(QStringLiteral(" - "), -1);
        return lines.join(u'\n').right(900);
    }

    void dragOnce(const QRect& area, int bufferedAfter)
    {
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
        QVERIFY2(test::spinUntil(
                     [&] {
                         return trayLog().contains(QStringLiteral("Multi-capture: buffered image #%1").arg(bufferedAfter));
                     },
                     kWait),
                 qPrintable(trayLog()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome("multi_badge_backend: subprocess\n"));
        m_screen = test::patternImage(displaySize());
        const QString screenPath = writeScreen(m_screen);
        QVERIFY(!screenPath.isEmpty());
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});

        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY(waitForLog(QStringLiteral("<ctrl>+<alt>+<shift>+x → multi")));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void twoRegionsGoOutAsOneRequest()
    {
        // The pool has a child ready before the first press.
        QVERIFY2(test::spinUntil([&] { return !prewarmedPids().isEmpty(); }, kWait), qPrintable(poolLines()));
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        test::PasteTarget editor(QStringLiteral("진료 기록"));
        QVERIFY(editor.waitReady());

        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+x"}));
        const QRect first(300, 200, 240, 130);
        dragOnce(first, 1);
        if (QTest::currentTestFailed())
            return;
        // The pool rebuilds its child after each capture; on a busy machine the
        // second press could otherwise come first and open a cold overlay.
        QVERIFY2(test::spinUntil([&] { return prewarmedPids().size() >= 2; }, kWait), qPrintable(poolLines()));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+c"}));
        const QRect second(1000, 560, 310, 150);
        dragOnce(second, 2);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_server->requests(false).size(), 0);

        // The clinician is back in the editor when ending the batch.
        QVERIFY(test::xdotool({"windowfocus", "--sync", QString::number(editor.window())}));
        const quint64 before = focusedWindow();
        QCOMPARE(before, editor.window());
        // The relay holds its answer for a while: the badge shows while the
        // request is out, and a child started on a loaded machine must not
        // miss an answer that came back before its window was up.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 20000}});
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+x"}));

        // The badge shows, and the editor keeps the focus the whole time.
        QVERIFY2(test::spinUntil([] { return !visibleWindows(kBadgeTitle).isEmpty(); }, kWait), qPrintable(badgeLog()));
        // A quick answer may take the badge away at once: the focus is looked
        // at right after the badge was seen, then for as long as it stays.
        int looks = 0;
        do {
            QCOMPARE(focusedWindow(), before);
            ++looks;
            QTest::qWait(50); // deliberate: the focus is sampled while the badge stays
        } while (!visibleWindows(kBadgeTitle).isEmpty() && looks < 20);

        // Both crops in one request, in capture order; the answer on the clipboard.
        QVERIFY(m_server->waitForRequests(1, kWait));
        const auto sent = m_server->requests(true);
        QCOMPARE(sent.size(), 1);
        const QList<QImage> images = test::requestImages(sent.first().json());
        QCOMPARE(images.size(), 2);
        QVERIFY(test::samePixels(images[0], m_screen.copy(first)));
        QVERIFY(test::samePixels(images[1], m_screen.copy(second)));
        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));

        const QString badges = badgeLog();
        QVERIFY2(badges.contains(QStringLiteral("launch state=add count=1 document=\n")), qPrintable(badges));
        QVERIFY2(badges.contains(QStringLiteral("launch state=add count=2 document=\n")), qPrintable(badges));
        QVERIFY2(badges.contains(QStringLiteral("launch state=send count=2 document=\n")), qPrintable(badges));
        // Each capture took a prewarmed child and the pool built the next one.
        QVERIFY2(test::spinUntil([&] { return prewarmedPids().size() >= 3; }, kWait), qPrintable(poolLines()));
    }

    // The tray's end takes the waiting prewarmed overlay with it.
    void shutdownEndsThePrewarmedChild()
    {
        QVERIFY(test::spinUntil([&] { return !prewarmedPids().isEmpty(); }, kWait));
        const qint64 waiting = prewarmedPids().last();
        QCOMPARE(::kill(static_cast<pid_t>(waiting), 0), 0);
        stopTray();
        QCOMPARE(tray().exitCode(), 0);
        QVERIFY(test::spinUntil([&] { return ::kill(static_cast<pid_t>(waiting), 0) != 0; }, 10000));
    }
};

QTEST_MAIN(TestMultiCaptureE2e)
#include "test_multi_capture_e2e.moc"
