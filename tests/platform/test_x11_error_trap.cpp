// The one Xlib error handler of the X11 backends on a real X server: a
// trapped connection's errors are collected (on whatever thread Xlib reports
// them), every other connection's go on to the handler installed before.

#include "platform/linux/x11_error_trap.h"

#include <QtTest>

#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

using qo::platform::linux_backend::X11ErrorTrap;

namespace {

std::mutex g_mutex;
std::vector<std::pair<Display*, int>> g_passedOn;

int recordPassedOn(Display* display, XErrorEvent* event)
{
    std::lock_guard lock(g_mutex);
    g_passedOn.emplace_back(display, int(event->error_code));
    return 0;
}

std::vector<std::pair<Display*, int>> passedOn()
{
    std::lock_guard lock(g_mutex);
    return g_passedOn;
}

// A request that fails with BadWindow: no client owns this id.
void failRequest(Display* display) { XMapWindow(display, Window(0x1fffff0)); }

} // namespace

class TestX11ErrorTrap : public QObject {
    Q_OBJECT

    Display* m_trapped = nullptr;
    Display* m_other = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (run through ctest)");
        XInitThreads();
        // Stands for the handler some other part of the program installed first.
        XSetErrorHandler(recordPassedOn);
        m_trapped = XOpenDisplay(nullptr);
        m_other = XOpenDisplay(nullptr);
        QVERIFY(m_trapped && m_other);
    }

    void cleanupTestCase()
    {
        if (m_trapped)
            XCloseDisplay(m_trapped);
        if (m_other)
            XCloseDisplay(m_other);
    }

    void init()
    {
        std::lock_guard lock(g_mutex);
        g_passedOn.clear();
    }

    void trappedErrorsStayOthersPassOn()
    {
        X11ErrorTrap trap(m_trapped);
        QCOMPARE(trap.take(), 0);
        QVERIFY(!trap.failed());

        failRequest(m_trapped);
        failRequest(m_other);
        XSync(m_other, False);
        QCOMPARE(trap.take(), int(BadWindow));
        QCOMPARE(trap.take(), 0);  // taken once
        QVERIFY(trap.failed());    // but the trap still knows a request failed
        QCOMPARE(passedOn(), (std::vector<std::pair<Display*, int>>{{m_other, BadWindow}}));
    }

    void errorsAfterTheTrapPassOn()
    {
        {
            X11ErrorTrap trap(m_trapped);
            failRequest(m_trapped);
            QVERIFY(trap.failed());
        }
        failRequest(m_trapped);
        XSync(m_trapped, False);
        QCOMPARE(passedOn(), (std::vector<std::pair<Display*, int>>{{m_trapped, BadWindow}}));

        // A new trap on the same connection starts clean.
        X11ErrorTrap again(m_trapped);
        QVERIFY(!again.failed());
    }

    // Xlib reports an error on the thread that reads the reply, which need
    // not be the one that set the trap (the hotkey listener reads events on
    // its own thread).
    void errorReadOnAnotherThreadIsTrapped()
    {
        X11ErrorTrap trap(m_trapped);
        std::thread reader([this] {
            failRequest(m_trapped);
            XSync(m_trapped, False);
        });
        reader.join();
        QCOMPARE(trap.take(), int(BadWindow));
        QVERIFY(passedOn().empty());
    }

    void nestedTrapsShareTheConnection()
    {
        X11ErrorTrap outer(m_trapped);
        {
            X11ErrorTrap inner(m_trapped);
            failRequest(m_trapped);
            QCOMPARE(inner.take(), int(BadWindow));
        }
        // The outer trap still holds the connection after the inner one ends.
        failRequest(m_trapped);
        QCOMPARE(outer.take(), int(BadWindow));
        QVERIFY(passedOn().empty());
    }
};

QTEST_GUILESS_MAIN(TestX11ErrorTrap)
#include "test_x11_error_trap.moc"
