// Every window of the running program on a small screen: registered twice,
// on a 1366×768 screen and on a 1920×1080 screen at QT_SCALE_FACTOR=2, and
// each time run through once on the bare X server and once under openbox,
// whose title bar and borders count as part of the window. The real tray
// opens the main window (each page and the prompt windows of its prompts
// page: the comparison and its sync settings, the prompt management, the
// new Auto, purpose and Auto composition forms), the history window, the
// document picker, the dose viewer and the dictation window; the data
// review, the service status, the one-shot dose viewer, the stand-alone help
// window and the first-run storage dialog start as the program starts them.
// Each must lie wholly on the screen, frame included, with its buttons
// (found as an assistive technology finds them) inside it and under the
// pointer when it is over them, and Escape must close it as it closes every
// other window. A tray host runs, so the main window offers its collapse
// into the tray. The dictation window comes back on the screen after Escape
// hid it, and its stand-alone voice settings close on Escape too.
#include "core/hub/hub_actions.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "accessible_desktop.h"
#include "client_geometry.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"
#include "window_manager.h"

#include <QDir>
#include <QProcess>
#include <QRect>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xlib.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

const QString kDoseFixture = QStringLiteral(QO_RENAL_FIXTURE);

QString runText(const QString& program, const QStringList& arguments)
{
    QByteArray output;
    test::runTool(program, arguments, &output, 10000);
    return QString::fromUtf8(output).trimmed();
}

QString xdotool(const QStringList& arguments) { return runText(QStringLiteral("xdotool"), arguments); }

// The frame the window manager stated around the window (left, top, right, bottom), if it has.
std::optional<QMargins> frameExtents(const QString& id)
{
    const QString line = runText(QStringLiteral("xprop"), {"-id", id, "_NET_FRAME_EXTENTS"});
    const qsizetype at = line.indexOf(QLatin1String(" = "));
    if (at < 0)
        return std::nullopt;
    const QStringList values = line.mid(at + 3).split(QLatin1Char(','));
    if (values.size() != 4)
        return std::nullopt;
    return QMargins(values[0].trimmed().toInt(), values[2].trimmed().toInt(), values[1].trimmed().toInt(),
                    values[3].trimmed().toInt());
}

// The whole window as the user sees it, in device pixels: the client area
// and, under a window manager, the frame it draws around it (nothing until
// the manager has framed the window).
std::optional<QRect> frameOf(const QString& id, bool managed)
{
    const QRect client = test::clientGeometry(id);
    if (client.isEmpty())
        return std::nullopt;
    if (!managed)
        return client;
    const std::optional<QMargins> frame = frameExtents(id);
    return frame ? std::optional<QRect>(client.marginsAdded(*frame)) : std::nullopt;
}

// The window and the windows holding it up to the root (under a manager,
// its frame), as decimal ids.
QStringList selfAndFrame(const QString& id)
{
    // "  Root window id: 0x1e1 (the root window) ..." and "  Parent window id: 0x400007 ..."
    auto idAfter = [](const QString& tree, QLatin1String label) {
        const qsizetype at = tree.indexOf(label);
        bool ok = false;
        const qulonglong value =
            at < 0 ? 0 : tree.mid(at + label.size()).section(QLatin1Char(' '), 0, 0).toULongLong(&ok, 16);
        return ok ? QString::number(value) : QString();
    };
    QStringList chain{id};
    for (int depth = 0; depth < 8; ++depth) {
        const QString tree = runText(QStringLiteral("xwininfo"), {"-tree", "-id", chain.last()});
        const QString parent = idAfter(tree, QLatin1String("Parent window id: "));
        if (parent.isEmpty() || parent == idAfter(tree, QLatin1String("Root window id: ")))
            break;
        chain << parent;
    }
    return chain;
}

// The visible top-level window whose title contains `title`, or empty.
QString visibleWindow(const QString& title)
{
    return xdotool({"search", "--onlyvisible", "--name", title}).section(QLatin1Char('\n'), 0, 0);
}

// Asks the window to close as its close box does (WM_DELETE_WINDOW).
bool closeWindow(const QString& id)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(id.toULongLong());
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XCloseDisplay(display);
    return sent != 0;
}

} // namespace

class TestWindowsOnScreenE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    std::unique_ptr<test::AccessibleDesktop> m_a11y;
    QRect m_screen;
    std::unique_ptr<QProcess> m_manager;
    bool m_managed = false;
    // A window manager that the session started before this test (a user's
    // desktop): it stays, and only the rows under a manager apply.
    bool m_sessionManager = false;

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

    [[nodiscard]] bool startManager()
    {
        if (!m_manager) {
            m_manager = std::make_unique<QProcess>();
            m_manager->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            test::forgetClientList();
            m_manager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
            if (!m_manager->waitForStarted(10000))
                return false;
        }
        return test::spinUntil(test::windowManagerReady, 20000);
    }

    [[nodiscard]] bool stopManager()
    {
        if (m_manager) {
            m_manager->terminate();
            if (!m_manager->waitForFinished(10000)) {
                m_manager->kill();
                m_manager->waitForFinished(5000);
            }
            m_manager.reset();
        }
        return test::spinUntil([] { return !test::windowManagerNamed(); }, 20000);
    }

    // The window lies wholly on the screen, its frame included; what it
    // takes up then is printed.
    void verifyOnScreen(const QString& id, const QString& what)
    {
        std::optional<QRect> frame;
        // A window is placed again once the manager has said how large its frame is.
        test::spinUntil([&] { return (frame = frameOf(id, m_managed)) && m_screen.contains(*frame); }, 15000);
        const QString where =
            what + (frame ? QStringLiteral(": frame ") + placement(*frame) : QStringLiteral(": no frame yet")) +
            QStringLiteral(", client ") + placement(test::clientGeometry(id));
        QVERIFY2(frame && !frame->isEmpty() && m_screen.contains(*frame), qPrintable(where));
        qInfo("%s", qPrintable(where));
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

    // Where `node` of `window` (X window `id`) lies in device pixels: the
    // assistive view counts the program's own (scaled) pixels.
    static QRect onScreen(const QString& id, const test::AccessibleNode& window, const test::AccessibleNode& node)
    {
        const QRect device = test::clientGeometry(id);
        const double scale = window.extents.width() > 0 ? double(device.width()) / window.extents.width() : 1.0;
        return QRect(qRound(node.extents.x() * scale), qRound(node.extents.y() * scale),
                     qRound(node.extents.width() * scale), qRound(node.extents.height() * scale));
    }

    // Clicks the showing object called `name` of the window, as a user does.
    [[nodiscard]] bool clickOn(const QString& title, const QString& name)
    {
        const QString id = waitForWindow(title);
        const test::AccessibleNode window = accessibleWindow(title);
        if (id.isEmpty() || window.path.isEmpty())
            return false;
        std::optional<test::AccessibleNode> target;
        test::spinUntil(
            [&] {
                for (const test::AccessibleNode& node : m_a11y->tree(window))
                    if (node.name == name && node.showing())
                        target = node;
                return target.has_value();
            },
            kWait);
        if (!target)
            return false;
        const QPoint centre = onScreen(id, window, *target).center();
        xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
        xdotool({"click", "1"});
        return true;
    }

    test::AccessibleNode accessibleWindow(const QString& title)
    {
        test::AccessibleNode window;
        test::spinUntil([&] { return !(window = m_a11y->window(title)).path.isEmpty(); }, kWait);
        return window;
    }

    // The window's showing push buttons called `name` (each card of a window may have one).
    QList<test::AccessibleNode> showingButtons(const test::AccessibleNode& window, const QString& name)
    {
        QList<test::AccessibleNode> buttons;
        for (const test::AccessibleNode& node : m_a11y->tree(window))
            if (node.role == test::AccessibleNode::PushButton && node.name == name && node.showing())
                buttons << node;
        return buttons;
    }

    // Every showing button called so of the window lies wholly on the
    // screen, inside the window and in view (not scrolled out of a
    // scrolling area nor cut by the edge of the part holding it), and the
    // pointer over its centre is over this window: nothing covers it.
    void verifyButtons(const QString& id, const QString& title, const QStringList& names)
    {
        const test::AccessibleNode window = accessibleWindow(title);
        QVERIFY2(!window.path.isEmpty(), qPrintable(title + QStringLiteral(" among ") + m_a11y->tops().join(QStringLiteral("; "))));
        for (const QString& name : names) {
            QList<test::AccessibleNode> buttons;
            test::spinUntil([&] { return !(buttons = showingButtons(window, name)).isEmpty(); }, kWait);
            QVERIFY2(!buttons.isEmpty(), qPrintable(title + QStringLiteral(": no button ") + name));
            for (const test::AccessibleNode& button : buttons) {
                verifyInView(id, window, button, title);
                if (QTest::currentTestFailed())
                    return;
            }
        }
    }

    // Every showing object called `name` of the window (a label, a text box) lies wholly in view.
    void verifyObjectsInView(const QString& id, const QString& title, const QString& name)
    {
        const test::AccessibleNode window = accessibleWindow(title);
        QList<test::AccessibleNode> found;
        test::spinUntil(
            [&] {
                found.clear();
                for (const test::AccessibleNode& node : m_a11y->tree(window))
                    if (node.name == name && node.showing())
                        found << node;
                return !found.isEmpty();
            },
            kWait);
        QVERIFY2(!found.isEmpty(), qPrintable(title + QStringLiteral(": nothing called ") + name));
        for (const test::AccessibleNode& node : found) {
            verifyInView(id, window, node, title);
            if (QTest::currentTestFailed())
                return;
        }
    }

    void verifyInView(const QString& id, const test::AccessibleNode& window, const test::AccessibleNode& node,
                      const QString& title)
    {
        const QRect rect = onScreen(id, window, node);
        const QString where = QStringLiteral("%1 \"%2\" ").arg(title, node.name) + placement(rect);
        QVERIFY2(!rect.isEmpty() && m_screen.contains(rect) && test::clientGeometry(id).contains(rect), qPrintable(where));
        // A logical pixel of slack: each object's extents are rounded on their own at a fractional scale.
        QVERIFY2(node.clip.adjusted(-1, -1, 1, 1).contains(node.extents),
                 qPrintable(where + QStringLiteral(": out of view, %1,%2 %3x%4 of it shown in the window's pixels")
                                        .arg(node.clip.intersected(node.extents).x())
                                        .arg(node.clip.intersected(node.extents).y())
                                        .arg(node.clip.intersected(node.extents).width())
                                        .arg(node.clip.intersected(node.extents).height())));
        const QPoint centre = rect.center();
        // The pointer lands on the window or, under a manager, on the frame holding it.
        const QStringList ours = selfAndFrame(id);
        QString under;
        test::spinUntil([&] {
            // A notice that pops up over the window is no fault of its layout.
            m_notifications->closeAll();
            xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
            for (const QString& line : xdotool({"getmouselocation", "--shell"}).split(QLatin1Char('\n'))) {
                if (line.startsWith(QLatin1String("WINDOW=")))
                    under = line.mid(7);
            }
            return ours.contains(under);
        }, 10000);
        QVERIFY2(ours.contains(under), qPrintable(where + QStringLiteral(": the pointer is over window ") + under));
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
        if (m_managed)
            xdotool({"windowactivate", "--sync", id});
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "Escape"});
        QVERIFY2(test::spinUntil([&] { return visibleWindow(title).isEmpty(); }, kWait),
                 qPrintable(title + QStringLiteral(" stays open; the focus is on window ") +
                            xdotool({"getwindowfocus"}).trimmed() + QStringLiteral(", not ") + id +
                            QStringLiteral("; its close button can be pressed: ") +
                            (buttonEnabled(title, closeName) ? QStringLiteral("yes") : QStringLiteral("no"))));
    }

    // The whole check of one shown window; `closing` (the last button) is
    // what Escape stands for, none where Escape does not close the window.
    void verifyWindow(const QString& id, const QString& title, const QStringList& buttons, const QString& closing)
    {
        verifyOnScreen(id, title);
        verifyButtons(id, title, buttons);
        if (!closing.isEmpty())
            verifyEscapeCloses(id, title, closing);
    }

    // A label of the window reads `text`.
    bool waitForLabel(const QString& title, const QString& text)
    {
        return test::spinUntil(
            [&] {
                const test::AccessibleNode window = m_a11y->window(title);
                if (window.path.isEmpty())
                    return false;
                for (const test::AccessibleNode& node : m_a11y->tree(window))
                    if (node.name == text && node.showing())
                        return true;
                return false;
            },
            kWait);
    }

    QString waitForWindow(const QString& title)
    {
        QString id;
        test::spinUntil([&] { return !(id = visibleWindow(title)).isEmpty(); }, kWait);
        return id;
    }

    // Presses the window's showing button `name` as an assistive technology does.
    [[nodiscard]] bool press(const QString& title, const QString& name)
    {
        const test::AccessibleNode window = accessibleWindow(title);
        std::optional<test::AccessibleNode> button;
        test::spinUntil([&] { return (button = showingButton(window, name)).has_value(); }, kWait);
        return button && m_a11y->press(*button);
    }

private Q_SLOTS:
    void initTestCase_data()
    {
        QTest::addColumn<bool>("managed");
        QTest::newRow("no window manager") << false;
        QTest::newRow("openbox") << true;
    }

    void initTestCase()
    {
        m_sessionManager = test::windowManagerNamed();
        QVERIFY(setUpDesktop({.trayHost = true}));
        // The windows show their widgets to assistive technologies.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        m_a11y = std::make_unique<test::AccessibleDesktop>();
        QVERIFY(m_a11y->connected());
        m_screen = QRect(QPoint(0, 0), displaySize());
        QVERIFY(m_screen.isValid());
        for (const char* name : {"renal_dosing.yaml", "antibiotic_mixing.yaml"}) {
            test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name)),
                            test::readFile(QDir(kDoseFixture).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name))));
        }
        // The dose reference heads the picker's rows.
        test::writeFile(QDir(m_home->userDataDir()).filePath(QStringLiteral("document_order.json")),
                        "{\"version\": 2, \"order\": [\"renal_dose_reference\"]}\n");
        // The prompt windows compare and edit the installed prompts.
        QVERIFY(test::installPromptPack(m_home->baseDir()));
        const QString screenPath = writeScreen(m_screen.size());
        QVERIFY(!screenPath.isEmpty());
        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY2(test::spinUntil(trayAnswers, kWait),
                 qPrintable(trayLog()));
    }

    // Each case runs on the bare server and again under openbox, started
    // and stopped between them while the tray and its windows live on.
    void init()
    {
        QFETCH_GLOBAL(bool, managed);
        if (m_sessionManager) {
            if (!managed)
                QSKIP("the session's own window manager holds the display");
            m_managed = true;
            return;
        }
        if (managed && QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            QSKIP("openbox is not installed");
        QVERIFY(managed ? startManager() : stopManager());
        m_managed = managed;
    }

    void cleanupTestCase()
    {
        stopTray();
        if (!m_sessionManager)
            QVERIFY(stopManager());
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

    // The windows the prompts page of the main window opens.
    void promptWindows_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons"); // the last one closes the window
        QTest::newRow("comparison") << "공식본 비교 · 계정" << "공식본과 비교"
                                    << QStringList{"공식 업데이트 확인", "동기화 설정", "버전 정보 복사", "닫기"};
        QTest::newRow("prompt management") << "내 개인 프롬프트 관리" << "Quillorbit · 내 개인 프롬프트 관리"
                                           << QStringList{"새로 확인", "닫기"};
        // The forms keep their action row in view below the scrolling form.
        QTest::newRow("new Auto") << "+ 새 Auto" << "새 Auto"
                                  << QStringList{"저장 환경 확인", "확인한 내용으로 저장", "닫기"};
        QTest::newRow("purpose") << "+ 용처 추가" << "용처 추가" << QStringList{"AI로 작성", "취소"};
        QTest::newRow("Auto composition") << "구성 · AI 수정" << "Auto 구성 · AI 수정"
                                          << QStringList{"선택 항목 AI 수정", "닫기"};
    }

    void promptWindows()
    {
        QFETCH(QString, opener);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        QVERIFY(json::truthy(json::member(ask(Json{{"command", "show"}, {"page", "prompts"}}), "ok")));
        QVERIFY(!waitForWindow(QStringLiteral("^Quillorbit$")).isEmpty());
        QVERIFY2(press(QStringLiteral("^Quillorbit$"), opener), qPrintable(opener));
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(title + QStringLiteral(" did not open")));
        verifyWindow(id, title, buttons, buttons.last());
        const QString mainId = visibleWindow(QStringLiteral("^Quillorbit$"));
        if (!mainId.isEmpty())
            verifyEscapeCloses(mainId, QStringLiteral("^Quillorbit$"), QStringLiteral("트레이로 접기"));
    }

    // The assistant the Auto composition window opens for its checked items:
    // the request box and its start button in view without scrolling, as
    // the step area below the settings has room for them.
    void compositionAssistant()
    {
        QVERIFY(json::truthy(json::member(ask(Json{{"command", "show"}, {"page", "prompts"}}), "ok")));
        QVERIFY(!waitForWindow(QStringLiteral("^Quillorbit$")).isEmpty());
        QVERIFY(press(QStringLiteral("^Quillorbit$"), QStringLiteral("구성 · AI 수정")));
        QVERIFY(!waitForWindow(QStringLiteral("Auto 구성 · AI 수정")).isEmpty());
        QVERIFY(test::spinUntil([&] { return buttonEnabled(QStringLiteral("Auto 구성 · AI 수정"), QStringLiteral("선택 항목 AI 수정")); },
                                kWait));
        QVERIFY(press(QStringLiteral("Auto 구성 · AI 수정"), QStringLiteral("선택 항목 AI 수정")));
        const QString title = QStringLiteral("AI 프롬프트 도우미");
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(title + QStringLiteral(" did not open\n") + trayLog().right(3000)));
        verifyOnScreen(id, title);
        verifyButtons(id, title, {QStringLiteral("수정안 만들기  ↑"), QStringLiteral("닫기")});
        verifyObjectsInView(id, title, QStringLiteral("어떻게 바꾸면 좋을까요?"));
        verifyEscapeCloses(id, title, QStringLiteral("닫기"));
        const QString mainId = visibleWindow(QStringLiteral("^Quillorbit$"));
        if (!mainId.isEmpty())
            verifyEscapeCloses(mainId, QStringLiteral("^Quillorbit$"), QStringLiteral("트레이로 접기"));
    }

    // The capture overlay covers the screen exactly, not a device pixel past
    // it, and Escape ends it.
    void captureOverlay()
    {
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QStringList overlays;
        QVERIFY2(test::spinUntil([&] { return !(overlays = overlayWindows()).isEmpty(); }, kWait),
                 qPrintable(trayLog().right(3000)));
        const QString id = overlays.first();
        QRect client;
        QVERIFY2(test::spinUntil([&] { return (client = test::clientGeometry(id)) == m_screen; }, kWait),
                 qPrintable(QStringLiteral("capture overlay ") + placement(client)));
        xdotool({"key", "Escape"});
        QVERIFY2(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait), "Escape left the overlay open");
    }

    // The comparison window's sync settings, a window of that window.
    void syncSettings()
    {
        QVERIFY(json::truthy(json::member(ask(Json{{"command", "show"}, {"page", "prompts"}}), "ok")));
        QVERIFY(!waitForWindow(QStringLiteral("^Quillorbit$")).isEmpty());
        QVERIFY(press(QStringLiteral("^Quillorbit$"), QStringLiteral("공식본 비교 · 계정")));
        const QString comparison = waitForWindow(QStringLiteral("공식본과 비교"));
        QVERIFY(!comparison.isEmpty());
        QVERIFY(press(QStringLiteral("공식본과 비교"), QStringLiteral("동기화 설정")));
        const QString title = QStringLiteral("동기화 설정");
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(title + QStringLiteral(" did not open")));
        verifyWindow(id, title, {QStringLiteral("계정 확인"), QStringLiteral("개인 설정 동기화"), QStringLiteral("닫기")},
                     QStringLiteral("닫기"));
        verifyEscapeCloses(comparison, QStringLiteral("공식본과 비교"), QStringLiteral("닫기"));
        const QString mainId = visibleWindow(QStringLiteral("^Quillorbit$"));
        if (!mainId.isEmpty())
            verifyEscapeCloses(mainId, QStringLiteral("^Quillorbit$"), QStringLiteral("트레이로 접기"));
    }

    // Windows the tray shows: through the command inbox, the hub's actions
    // or, for the dose viewer it keeps ready, the document picker's row.
    void trayWindows_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("closing"); // what Escape stands for; empty: the close box closes it
        QTest::newRow("history") << "inbox:history" << "작업 기록" << QStringList{"복사", "닫기"} << "닫기";
        QTest::newRow("document picker") << "inbox:document" << "문서 작성" << QStringList{"닫기"} << "닫기";
        // The dose viewer kept ready, from the picker's row.
        QTest::newRow("dose viewer") << "picker:항생제 용량표" << "신기능별 항균제 용량"
                                     << QStringList{"닫기", "내용 복사"} << "닫기";
        // Each card's buttons too: the last card's, as the grid puts them in one row.
        QTest::newRow("dictation") << "action:speech" << "음성 받아쓰기"
                                   << QStringList{"음성 설정", "녹음 시작", "결과 복사", "확정 내용 복사", "전체 전사 재시도"}
                                   << QString();
    }

    void trayWindows()
    {
        QFETCH(QString, action);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        QFETCH(QString, closing);
        if (action.startsWith(QLatin1String("inbox:")))
            inbox::queue_streamdeck_command(action.mid(6), inbox());
        else if (action.startsWith(QLatin1String("action:")))
            QVERIFY(json::truthy(json::member(ask(Json{{"command", "action"}, {"action", action.mid(7).toStdString()}}), "ok")));
        else if (action.startsWith(QLatin1String("picker:"))) {
            inbox::queue_streamdeck_command(QStringLiteral("document"), inbox());
            QVERIFY2(clickOn(QStringLiteral("문서 작성"), action.mid(7)), qPrintable(trayLog().right(3000)));
        }
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(trayLog().right(3000)));
        verifyWindow(id, title, buttons, closing);
        if (closing.isEmpty()) {
            // Its close box hides it, as the window manager's close does.
            QVERIFY(closeWindow(id));
            QVERIFY2(test::spinUntil([&] { return visibleWindow(title).isEmpty(); }, kWait), qPrintable(title));
        }
    }

    // The dictation window hidden with Escape and brought back by the tray
    // lies on the screen again, title bar included; a card's copy
    // buttons can be pressed and say that there is nothing to copy.
    void dictationComesBackOnScreen()
    {
        const QString title = QStringLiteral("음성 받아쓰기");
        QVERIFY(json::truthy(json::member(ask(Json{{"command", "action"}, {"action", "speech"}}), "ok")));
        QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(trayLog().right(3000)));
        verifyOnScreen(id, title);
        QVERIFY(clickOn(title, QStringLiteral("결과 복사")));
        QVERIFY(waitForLabel(title, QStringLiteral("이 모델에 복사할 텍스트가 없습니다.")));
        QVERIFY(clickOn(title, QStringLiteral("확정 내용 복사")));
        QVERIFY(waitForLabel(title, QStringLiteral("복사할 실시간 확정 내용이 없습니다.")));
        if (m_managed)
            xdotool({"windowactivate", "--sync", id});
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "Escape"});
        QVERIFY2(test::spinUntil([&] { return visibleWindow(title).isEmpty(); }, kWait), "Escape left it open");
        // The tray shows the kept window again, as for its hotkey.
        QVERIFY(json::truthy(json::member(ask(Json{{"command", "action"}, {"action", "speech"}}), "ok")));
        id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), qPrintable(trayLog().right(3000)));
        verifyOnScreen(id, title + QStringLiteral(" shown again"));
        QVERIFY(closeWindow(id));
        QVERIFY2(test::spinUntil([&] { return visibleWindow(title).isEmpty(); }, kWait), qPrintable(title));
    }

    // The stand-alone voice settings, opened where no tray shows the main
    // window's voice page: on the screen, and Escape closes it as its close
    // box does.
    void standaloneVoiceSettings()
    {
        QProcess child;
        QTemporaryDir elsewhere;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), elsewhere.path());
        child.setProcessEnvironment(environment);
        child.start(test::quillorbitExe(), {"--internal-speech-dialog", "--command", "SETTINGS"});
        QVERIFY(child.waitForStarted(30000));
        const auto end = qScopeGuard([&child] {
            child.kill();
            child.waitForFinished(10000);
        });
        const QString title = QStringLiteral("음성 설정$");
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), child.readAllStandardError().constData());
        verifyWindow(id, title, {QStringLiteral("저장")}, QStringLiteral("저장"));
        // Its dictation window stays.
        QVERIFY(!visibleWindow(QStringLiteral("음성 받아쓰기")).isEmpty());
    }

    void startedWindows_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons"); // the last one closes the window
        QTest::addColumn<bool>("alone");          // started where no tray answers
        QTest::newRow("data review") << QStringList{"--internal-data-cleanup", "--source-app", "<prefix>"}
                                     << "데이터 검토" << QStringList{"선택 내용 최종 확인", "닫기"} << false;
        // With the tray running the status opens as the main window's connection page.
        QTest::newRow("service status") << QStringList{"--internal-service-overview"} << "^Quillorbit$"
                                        << QStringList{"트레이로 접기"} << false;
        QTest::newRow("service status window") << QStringList{"--internal-service-overview"} << "연결 상태"
                                               << QStringList{"연결 확인", "닫기"} << true;
        QTest::newRow("one-shot dose viewer") << QStringList{"--internal-renal-dose-viewer"} << "신기능별 항균제 용량"
                                              << QStringList{"닫기", "내용 복사"} << false;
        QTest::newRow("help window") << QStringList{"--internal-help-dialog", "--hotkey", "ctrl+alt+shift+c",
                                                    "--mode-key", "default"}
                                     << "도움말 및 상태" << QStringList{"전체 복사", "닫기"} << false;
        QTest::newRow("first-run storage dialog")
            << QStringList{"--internal-specimen-setup-dialog", "--config-path", "<config>"} << "환자 기록 저장 설정"
            << QStringList{"저장", "나중에"} << false;
    }

    void startedWindows()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        QFETCH(bool, alone);
        // The data review accepts only an installed tree of this very program.
        const QString prefix = m_home->path(QStringLiteral("prefix"));
        QDir().mkpath(prefix + QStringLiteral("/bin"));
        QFile::link(test::quillorbitExe(), prefix + QStringLiteral("/bin/quillorbit"));
        for (QString& argument : arguments) {
            argument.replace(QStringLiteral("<prefix>"), prefix);
            argument.replace(QStringLiteral("<config>"), m_home->baseDir() + QStringLiteral("/config.yaml"));
        }
        QProcess child;
        QTemporaryDir elsewhere;
        if (alone) {
            // No tray's endpoint in this runtime folder.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), elsewhere.path());
            child.setProcessEnvironment(environment);
        }
        child.start(arguments.contains(prefix) ? prefix + QStringLiteral("/bin/quillorbit") : test::quillorbitExe(),
                    arguments);
        QVERIFY(child.waitForStarted(30000));
        const QString id = waitForWindow(title);
        QVERIFY2(!id.isEmpty(), child.readAllStandardError().constData());
        verifyWindow(id, title, buttons, buttons.last());
        if (!child.waitForFinished(30000)) {
            child.kill();
            child.waitForFinished();
        }
    }
};

QTEST_GUILESS_MAIN(TestWindowsOnScreenE2e)
#include "test_windows_on_screen_e2e.moc"
