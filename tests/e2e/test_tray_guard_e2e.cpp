// A slot that throws inside the running tray under Xvfb: the tray logs it,
// tells the user once, and its capture hotkey still puts an answer on the
// clipboard. The throwing slot comes from a library preloaded into the tray
// (throwing_slot_preload.cpp), so the program runs as it ships.
#include "capture_flow_testing.h"
#include "desktop_harness.h"
#include "preload.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

constexpr const char* kAnswer = "흉부 CT 판독 (테스트)\n결절 없음";
constexpr const char* kFailureLine = "Tray callback failed";
constexpr const char* kNotice = "오류로 중단";

} // namespace

class TestTrayGuardE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_trigger;

    int notices() const
    {
        int count = 0;
        for (const test::NotifyCall& call : m_notifications->calls())
            count += call.body.contains(QString::fromUtf8(kNotice)) ? 1 : 0;
        return count;
    }

    // Lets the preloaded slot throw once and waits until the tray logged it.
    void throwInTheTray()
    {
        const qsizetype before = trayLog().count(QString::fromLatin1(kFailureLine));
        test::writeFile(m_trigger, "1");
        QVERIFY2(test::spinUntil([&] { return trayLog().count(QString::fromLatin1(kFailureLine)) > before; }, kWait),
                 qPrintable(trayLog()));
        QVERIFY(!QFile::exists(m_trigger));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.trayHost = true}));
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());

        m_trigger = m_home->path(QStringLiteral("throw-now"));
        QProcessEnvironment environment = captureEnvironment(screenPath);
        test::preloadLibrary(environment, QStringLiteral(QO_THROWING_SLOT_PRELOAD));
        environment.insert(QStringLiteral("QO_TEST_THROW_TRIGGER"), m_trigger);
        QVERIFY(startTray(environment));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    // Two throws a moment apart: both logged with the exception, one notice.
    void aThrowingSlotIsLoggedAndToldOnce()
    {
        throwInTheTray();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(test::spinUntil([&] { return notices() == 1; }, kWait), qPrintable(trayLog()));
        QVERIFY(trayLog().contains(QStringLiteral("thrown by the test's slot")));
        throwInTheTray();
        QCOMPARE(tray().state(), QProcess::Running);
        QCOMPARE(notices(), 1);
    }

    // After the throws, the clinician's road still works: chord, drag, answer.
    void theHotkeyStillCaptures()
    {
        QVERIFY(m_trayHost->waitForIcon(QStringLiteral("quillorbit"), kWait).has_value());
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", kAnswer}}}});
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+c"}));
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        const QRect area(613, 287, 341, 173);
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
        QVERIFY(m_server->waitForRequests(1, kWait));
        const QString expected = QString::fromUtf8(kAnswer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        QCOMPARE(tray().state(), QProcess::Running);
    }
};

QTEST_MAIN(TestTrayGuardE2e)
#include "test_tray_guard_e2e.moc"
