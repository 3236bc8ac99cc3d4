// Captures pressed while the tray is still building its prewarmed overlay
// child, in the running tray on a real X server: every press opens an
// overlay (the ready child or a fresh one), every Escape ends its capture,
// and the press after it is never refused as "already open". A last drag
// still puts the relay's answer on the clipboard.
#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "흉부 CT 판독 (연속 캡처)\n결절 없음";
constexpr const char* kRefused = "Capture ignored: the capture overlay is already open";
constexpr const char* kCancelled = "Capture cancelled by user";

} // namespace

class TestCaptureOverlayTurnE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QProcessEnvironment m_environment;

    // Presses capture and waits for the overlay on screen.
    bool pressAndSeeOverlay()
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        return test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait);
    }

    // Escape ends the capture: the overlay goes and the cancel is logged.
    bool escapeAndSeeEnd(int cancelsBefore)
    {
        if (!test::xdotool({"key", "Escape"}))
            return false;
        return test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait) &&
               test::spinUntil([&] { return trayLog().count(QString::fromLatin1(kCancelled)) > cancelsBefore; },
                               kWait);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome());
        m_environment = captureEnvironment(QString());
        // The real screen, as a clinician's tray reads it: a fresh overlay
        // then reads the desktop while it starts.
        m_environment.remove(QStringLiteral("QUILLORBIT_TEST_SCREEN_IMAGE"));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // The first press lands while the tray builds its first prewarmed child;
    // each later one lands while the child for the next capture is built.
    void pressesDuringPrewarmAlwaysEnd_data()
    {
        QTest::addColumn<int>("presses");
        QTest::newRow("fresh tray") << 4;
        QTest::newRow("fresh tray again") << 4;
    }
    void pressesDuringPrewarmAlwaysEnd()
    {
        QFETCH(int, presses);
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        const qsizetype refusedBefore = trayLog().count(QString::fromLatin1(kRefused));
        QVERIFY(startTray(m_environment));
        QVERIFY(test::spinUntil([&] { return QFileInfo(inbox()).isDir(); }, kWait));

        for (int press = 0; press < presses; ++press) {
            const int cancels = trayLog().count(QString::fromLatin1(kCancelled));
            QVERIFY2(pressAndSeeOverlay(), qPrintable(QStringLiteral("press %1:\n").arg(press) + trayLog()));
            QVERIFY2(escapeAndSeeEnd(cancels), qPrintable(QStringLiteral("press %1:\n").arg(press) + trayLog()));
        }

        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        QVERIFY2(pressAndSeeOverlay(), qPrintable(trayLog()));
        const QRect area(613, 287, 341, 173);
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
        QVERIFY2(m_server->waitForRequests(1, kWait), qPrintable(trayLog()));
        const QList<QImage> images = test::requestImages(m_server->requests(true).first().json());
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.first().size(), area.size());
        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        QCOMPARE(trayLog().count(QString::fromLatin1(kRefused)), refusedBefore);
        stopTray();
    }
};

QTEST_MAIN(TestCaptureOverlayTurnE2e)
#include "test_capture_overlay_turn_e2e.moc"
