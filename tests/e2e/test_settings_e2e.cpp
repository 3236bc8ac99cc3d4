// Editing config.yaml under the running tray on a real X server: a key that
// applies live (the capture hotkey) takes effect while the tray runs, and a
// key read once at start (the multi-capture time-out), changed in the same
// edit, stays as it was until the tray starts again.
#include "capture_flow_testing.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

class TestSettingsE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_screenPath;

    QString configPath() const { return m_home->baseDir() + QStringLiteral("/config.yaml"); }

    void startTray()
    {
        QVERIFY(test::e2e::startTray(captureEnvironment(m_screenPath)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop());
        QVERIFY(writeCaptureHome("hotkey: ctrl+alt+shift+c\nmulti_timeout_seconds: 2\n"));
        m_screenPath = writeScreen(QSize(1280, 800));
        QVERIFY(!m_screenPath.isEmpty());
        startTray();
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("multi timeout: 2s")); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("<ctrl>+<alt>+<shift>+x → multi")); },
                                 kWait),
                 qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void liveKeyAppliesAtStartKeyWaits()
    {
        // One edit of both keys, as a hand edit would make it.
        QByteArray text = test::readFile(configPath());
        text.replace("hotkey: ctrl+alt+shift+c\n", "hotkey: ctrl+alt+shift+k\n");
        text.replace("multi_timeout_seconds: 2\n", "multi_timeout_seconds: 600\n");
        test::writeFile(configPath(), text);

        // Live: the new capture hotkey is registered and opens the overlay.
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("<ctrl>+<alt>+<shift>+k → capture")); },
                                 kWait),
                 qPrintable(trayLog()));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+k"}));
        QVERIFY2(test::spinUntil([] { return overlayOpen(); }, kWait), qPrintable(trayLog()));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return !overlayOpen(); }, kWait));

        // At start: the running tray keeps the time-out it started with.
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+x"}));
        QVERIFY2(test::spinUntil([] { return overlayOpen(); }, kWait), qPrintable(trayLog()));
        QVERIFY2(test::spinUntil(
                     [&] { return trayLog().contains(QStringLiteral("Multi-capture timed out after 2s")); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(test::xdotool({"key", "Escape"}));
        QVERIFY(test::spinUntil([] { return !overlayOpen(); }, kWait));

        // The next start reads it.
        test::e2e::stopTray();
        QCOMPARE(test::e2e::tray().exitCode(), 0);
        startTray();
        QVERIFY2(test::spinUntil([&] { return trayLog().contains(QStringLiteral("multi timeout: 600s")); }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(trayLog().contains(QStringLiteral("capture: ctrl+alt+shift+k")));
    }
};

QTEST_MAIN(TestSettingsE2e)
#include "test_settings_e2e.moc"
