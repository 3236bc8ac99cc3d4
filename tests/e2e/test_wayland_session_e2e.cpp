// The tray in a Wayland session with an X server at its side (XWayland; here
// the Xvfb server): the executable chooses the X11 platform before any
// application object exists, its children inherit the choice, and the
// clinician is told once why the hotkeys and the capture need it.
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "platform/display.h"
#include "temp_home.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

// The environment a process started with (what it inherited).
QByteArrayList startEnvironment(const QString& pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\0') : QByteArrayList();
}

// The processes the given one started.
QStringList childrenOf(qint64 pid)
{
    QStringList children;
    for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task));
        if (file.open(QIODevice::ReadOnly))
            children << QString::fromLatin1(file.readAll()).split(u' ', Qt::SkipEmptyParts);
    }
    return children;
}

} // namespace

class TestWaylandSessionE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void x11Selection_data()
    {
        QTest::addColumn<QByteArray>("session");
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("platform");
        QTest::addColumn<bool>("selected");
        QTest::newRow("wayland with an X server") << QByteArray("wayland") << QByteArray(":0") << QByteArray() << true;
        QTest::newRow("letter case and spaces") << QByteArray(" Wayland\n") << QByteArray(":1") << QByteArray(" ") << true;
        QTest::newRow("wayland without an X server") << QByteArray("wayland") << QByteArray() << QByteArray() << false;
        QTest::newRow("the user's wayland platform")
            << QByteArray("wayland") << QByteArray(":0") << QByteArray("wayland") << false;
        QTest::newRow("the user's offscreen platform")
            << QByteArray("wayland") << QByteArray(":0") << QByteArray("offscreen") << false;
        QTest::newRow("x11 session") << QByteArray("x11") << QByteArray(":0") << QByteArray() << false;
        QTest::newRow("no session type") << QByteArray() << QByteArray(":0") << QByteArray() << false;
    }

    void x11Selection()
    {
        QFETCH(QByteArray, session);
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, platform);
        QFETCH(bool, selected);
        QCOMPARE(platform::x11_needs_selecting(session, display, platform), selected);
    }

    void trayRunsOnX11AndSaysWhy()
    {
        QVERIFY(setUpDesktop({.relay = false}));
        QVERIFY(writeCaptureHome());
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());

        QProcessEnvironment environment = trayEnvironment(screenPath, QStringLiteral("http://127.0.0.1:9"));
        environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QVERIFY(!environment.value(QStringLiteral("DISPLAY")).isEmpty());
        QVERIFY(startTray(environment));

        QVERIFY2(test::spinUntil(
                     [&] {
                         return trayLog().contains(QStringLiteral("Wayland session: the windows run on the xcb platform"));
                     },
                     kWait),
                 qPrintable(trayLog().right(3000) + QString::fromUtf8(tray().readAllStandardError())));
        const auto notices = [&] {
            int count = 0;
            for (const test::NotifyCall& call : m_notifications->calls())
                count += call.body.startsWith(QStringLiteral("전역 단축키와 화면 캡처에는 X11 방식(XWayland)이 필요합니다. "
                                                             "그래서 X11 방식으로 실행했습니다."));
            return count;
        };
        QVERIFY2(test::spinUntil([&] { return notices() == 1; }, kWait), qPrintable(trayLog().right(3000)));

        // The children it starts (the prewarmed capture overlay among them)
        // inherit the platform.
        QVERIFY2(test::spinUntil(
                     [&] {
                         for (const QString& child : childrenOf(tray().processId()))
                             if (startEnvironment(child).contains("QT_QPA_PLATFORM=xcb"))
                                 return true;
                         return false;
                     },
                     kWait),
                 qPrintable(childrenOf(tray().processId()).join(u' ')));
        // Told once: by now the start-up has gone on, with no second notice.
        QCOMPARE(notices(), 1);
    }
};

QTEST_MAIN(TestWaylandSessionE2e)
#include "test_wayland_session_e2e.moc"
