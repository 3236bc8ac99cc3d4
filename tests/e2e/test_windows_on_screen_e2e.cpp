// Every window of the running program on a small screen: registered twice,
// on a 1366×768 screen and on a 1920×1080 screen at QT_SCALE_FACTOR=2. The
// real tray opens the main window (each page), the history window and the
// document picker; the data review, the service status and the first-run
// storage dialog start as the program starts them. Each must lie wholly on
// the screen with its primary and close buttons (found as an assistive
// technology finds them) on the screen and under the pointer when it is
// over them, and Escape must close it as it closes every other window. A
// tray host runs, so the main window offers its collapse into the tray.
#include "core/hub/hub_actions.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "accessible_desktop.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QProcess>
#include <QRect>
#include <QtTest>

using namespace qo;
using namespace qo::test::e2e;

namespace {

QString xdotool(const QStringList& arguments)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), arguments, &output, 10000);
    return QString::fromUtf8(output).trimmed();
}

QRect screenRect()
{
    const QStringList size = xdotool({"getdisplaygeometry"}).split(QLatin1Char(' '));
    return size.size() == 2 ? QRect(0, 0, size[0].toInt(), size[1].toInt()) : QRect();
}

// The window's rectangle on the root window, in device pixels.
QRect geometryOf(const QString& id)
{
    QMap<QString, int> g;
    for (const QString& line : xdotool({"getwindowgeometry", "--shell", id}).split(QLatin1Char('\n')))
        g[line.section(QLatin1Char('='), 0, 0)] = line.section(QLatin1Char('='), 1).toInt();
    return QRect(g.value("X"), g.value("Y"), g.value("WIDTH"), g.value("HEIGHT"));
}

// The visible top-level window whose title contains `title`, or empty.
QString visibleWindow(const QString& title)
{
    return xdotool({"search", "--onlyvisible", "--name", title}).section(QLatin1Char('\n'), 0, 0);
}

} // namespace

class TestWindowsOnScreenE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    std::unique_ptr<test::AccessibleDesktop> m_a11y;
    QRect m_screen;

    // "at x,y wxh on WxH" for a failure message.
    QString placement(const QRect& rect) const
    {
        return QStringLiteral("at %1,%2 %3x%4 on %5x%6")
            .arg(rect.x())
            .arg(rect.y())
            .arg(rect.width())
            .arg(rect.height())
            .arg(m_screen.width())
            .arg(m_screen.height());
    }

    // The window lies wholly on the screen.
    void verifyOnScreen(const QString& id, const QString& what)
    {
        const QRect rect = geometryOf(id);
        const QString where = what + u' ' + placement(rect);
        QVERIFY2(!rect.isEmpty() && m_screen.contains(rect), qPrintable(where));
    }

    // The window's showing push button called `name`.
    std::optional<test::AccessibleNode> showingButton(const test::AccessibleNode& window, const QString& name)
    {
        std::optional<test::AccessibleNode> button;
        for (const test::AccessibleNode& node : m_a11y->tree(window))
            if (node.role == test::AccessibleNode::PushButton && node.name == name && node.showing())
                button = node;
        return button;
    }

    // Each named button of the window lies wholly on the screen, and the
    // pointer over its centre is over this window: nothing covers it.
    void verifyButtons(const QString& id, const QString& title, const QStringList& names)
    {
        test::AccessibleNode window;
        QVERIFY2(test::spinUntil([&] { return !(window = m_a11y->window(title)).path.isEmpty(); }, kWait),
                 qPrintable(title + QStringLiteral(" among ") + m_a11y->tops().join(QStringLiteral("; "))));
        // The assistive view counts the program's own (scaled) pixels.
        const QRect device = geometryOf(id);
        const double scale = window.extents.width() > 0 ? double(device.width()) / window.extents.width() : 1.0;
        for (const QString& name : names) {
            std::optional<test::AccessibleNode> button;
            test::spinUntil([&] { return (button = showingButton(window, name)).has_value(); }, kWait);
            QVERIFY2(button, qPrintable(title + QStringLiteral(": no button ") + name));
            const QRect rect(qRound(button->extents.x() * scale), qRound(button->extents.y() * scale),
                             qRound(button->extents.width() * scale), qRound(button->extents.height() * scale));
            const QString where = QStringLiteral("%1 \"%2\" ").arg(title, name) + placement(rect);
            QVERIFY2(!rect.isEmpty() && m_screen.contains(rect) && device.contains(rect), qPrintable(where));
            const QPoint centre = rect.center();
            QString under;
            test::spinUntil([&] {
                // A notice that pops up over the window is no fault of its layout.
                m_notifications->closeAll();
                xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
                for (const QString& line : xdotool({"getmouselocation", "--shell"}).split(QLatin1Char('\n'))) {
                    if (line.startsWith(QLatin1String("WINDOW=")))
                        under = line.mid(7);
                }
                return under == id;
            }, 10000);
            QVERIFY2(under == id, qPrintable(where + QStringLiteral(": the pointer is over window ") + under));
        }
    }

    // The window's button `name` is showing and can be pressed.
    bool buttonEnabled(const QString& title, const QString& name)
    {
        const test::AccessibleNode window = m_a11y->window(title);
        if (window.path.isEmpty())
            return false;
        const std::optional<test::AccessibleNode> button = showingButton(window, name);
        return button && button->enabled();
    }

    // Escape closes the window the keyboard is in, as its close button
    // `closeName` does. While a window is busy (the data review's first scan)
    // both are off, so the key waits until the button can be pressed.
    void verifyEscapeCloses(const QString& id, const QString& title, const QString& closeName)
    {
        QVERIFY2(test::spinUntil([&] { return buttonEnabled(title, closeName); }, kWait),
                 qPrintable(title + QStringLiteral(": the button ") + closeName + QStringLiteral(" stays disabled")));
        // The key goes through XTEST to the window holding the focus, as a real key press does.
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "Escape"});
        QVERIFY2(test::spinUntil([&] { return visibleWindow(title).isEmpty(); }, kWait),
                 qPrintable(title + QStringLiteral(" stays open; the focus is on window ") +
                            xdotool({"getwindowfocus"}).trimmed() + QStringLiteral(", not ") + id +
                            QStringLiteral("; its close button can be pressed: ") +
                            (buttonEnabled(title, closeName) ? QStringLiteral("yes") : QStringLiteral("no"))));
    }

    QString waitForWindow(const QString& title)
    {
        QString id;
        test::spinUntil([&] { return !(id = visibleWindow(title)).isEmpty(); }, kWait);
        return id;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.trayHost = true}));
        // The windows show their widgets to assistive technologies.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        m_a11y = std::make_unique<test::AccessibleDesktop>();
        QVERIFY(m_a11y->connected());
        m_screen = screenRect();
        QVERIFY(m_screen.isValid());
        const QString screenPath = writeScreen(m_screen.size());
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY2(test::spinUntil(trayAnswers, kWait),
                 qPrintable(trayLog()));
    }

    void cleanupTestCase()
    {
        stopTray();
        m_a11y.reset();
        tearDownDesktop();
    }

    void mainWindowEveryPage()
    {
        for (const QString& page : hub::pages()) {
            QVERIFY(json::truthy(json::member(ask(Json{{"command", "show"}, {"page", page.toStdString()}}), "ok")));
            const QString id = waitForWindow(QStringLiteral("^Quillorbit$"));
            QVERIFY(!id.isEmpty());
            verifyOnScreen(id, QStringLiteral("main window, page ") + page);
            verifyButtons(id, QStringLiteral("^Quillorbit$"), {QStringLiteral("트레이로 접기")});
        }
        const QString id = visibleWindow(QStringLiteral("^Quillorbit$"));
        QVERIFY(!id.isEmpty());
        verifyEscapeCloses(id, QStringLiteral("^Quillorbit$"), QStringLiteral("트레이로 접기"));
    }

    void trayWindows_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons"); // the last one closes the window
        QTest::newRow("history") << "history" << "작업 기록" << QStringList{"복사", "닫기"};
        QTest::newRow("document picker") << "document" << "문서 작성" << QStringList{"닫기"};
    }

    void trayWindows()
    {
        QFETCH(QString, action);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        inbox::queue_streamdeck_command(action, inbox());
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(trayLog().right(3000)));
        verifyOnScreen(id, title);
        verifyButtons(id, title, buttons);
        verifyEscapeCloses(id, title, buttons.last());
    }

    void startedWindows_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons"); // the last one closes the window
        QTest::newRow("data review") << QStringList{"--internal-data-cleanup", "--source-app", "<prefix>"}
                                     << "데이터 검토" << QStringList{"선택 내용 최종 확인", "닫기"};
        // With the tray running the status opens as the main window's connection page.
        QTest::newRow("service status") << QStringList{"--internal-service-overview"} << "^Quillorbit$"
                                        << QStringList{"트레이로 접기"};
        QTest::newRow("first-run storage dialog")
            << QStringList{"--internal-specimen-setup-dialog", "--config-path", "<config>"} << "환자 기록 저장 설정"
            << QStringList{"저장", "나중에"};
    }

    void startedWindows()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        // The data review accepts only an installed tree of this very program.
        const QString prefix = m_home->path(QStringLiteral("prefix"));
        QDir().mkpath(prefix + QStringLiteral("/bin"));
        QFile::link(test::quillorbitExe(), prefix + QStringLiteral("/bin/quillorbit"));
        for (QString& argument : arguments) {
            argument.replace(QStringLiteral("<prefix>"), prefix);
            argument.replace(QStringLiteral("<config>"), m_home->baseDir() + QStringLiteral("/config.yaml"));
        }
        QProcess child;
        child.start(arguments.contains(prefix) ? prefix + QStringLiteral("/bin/quillorbit") : test::quillorbitExe(),
                    arguments);
        QVERIFY(child.waitForStarted(30000));
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), child.readAllStandardError().constData());
        verifyOnScreen(id, title);
        verifyButtons(id, title, buttons);
        verifyEscapeCloses(id, title, buttons.last());
        if (!child.waitForFinished(30000)) {
            child.kill();
            child.waitForFinished();
        }
    }
};

QTEST_GUILESS_MAIN(TestWindowsOnScreenE2e)
#include "test_windows_on_screen_e2e.moc"
