// Foreground-window memory, the paste-back of a history selection and the
// remote-desktop focus pulse, on the fake desktop.
#include "fake_desktop_session.h"
#include "utils/background_tasks.h"
#include "utils/window_memory.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace qo;
using platform::System;
using platform::WindowSnapshot;
using platform::WindowState;

namespace {

// Baseline window for the tests: visible, pid 777, thread 12, class EMRMain, with the minimized
// flag left at its default. Tests alter one field of it at a time, so these numbers are tied to
// literals further down, such as the expected pid 777 and the "other process" value 778.
WindowState editorWindow(const QString& title = QStringLiteral("진료기록 - 홍길동"))
{
    WindowState s;
    s.visible = true;
    s.pid = 777;
    s.threadId = 12;
    s.className = QStringLiteral("EMRMain");
    s.title = title;
    return s;
}

// Describes an application the way the macOS tests need it: a pid and a name, with no window
// handle, class or title filled in.
WindowSnapshot app(qint64 pid, const QString& name)
{
    WindowSnapshot s;
    s.pid = pid;
    s.name = name;
    return s;
}

// Builds the settings through settings::parse, so the tests see the defaults and number handling
// of real parsing. A null ms leaves the key out altogether instead of writing null, which is how
// the default hold of 80 ms is reached.
settings::Settings pulseSettings(const Json& ms = Json(), bool sync = true, bool pulse = true)
{
    Json s = Json::object();
    s["remote_clipboard_sync"] = sync;
    s["remote_clipboard_sync_focus_pulse"] = pulse;
    if (!ms.is_null())
        s["remote_clipboard_sync_focus_pulse_ms"] = ms;
    return settings::parse(s);
}

// The modifier encloses the V press and is released last; any other order would type a plain "v"
// or leave Ctrl held.
const QStringList kCtrlV = {"down:ctrl", "down:v", "up:v", "up:ctrl"};

} // namespace

// Every slot starts from a fresh fake desktop and an empty window memory. The memory belongs to
// the window_memory functions and not to the session, so both have to be reset separately.
class TestWindowMemory : public QObject {
    Q_OBJECT

private:
    // Rebuilt by init() and dropped by cleanup(), so it is null between tests and while a _data()
    // function runs.
    std::unique_ptr<test::FakeDesktopSession> m_session;

    // Valid only while the current session exists; do not call it from a _data() function or keep
    // the reference past cleanup().
    platform::fake::FakeFocus& focus() { return *m_session->desktop.focus; }

    // Switches the fake platform from windows to applications as focus targets. Call it before the
    // window_memory calls under test; the next init() builds a new session, so the switch lasts
    // for one test.
    void useMac()
    {
        m_session->platformFake->systemValue = System::MacOS;
    }

private Q_SLOTS:
    // QtTest runs this before each test function and again for each data row, so a handle 42
    // remembered in one row cannot satisfy the next.
    void init()
    {
        m_session = std::make_unique<test::FakeDesktopSession>();
        window_memory::reset_for_tests();
    }

    void cleanup()
    {
        // Scheduled pulses run in the background and use the fake desktop, so they must finish
        // before the session is destroyed below.
        QVERIFY(background::wait_idle(10000));
        window_memory::reset_for_tests();
        m_session.reset();
    }

    void remembersTheVisibleForegroundWindow()
    {
        focus().addWindow(42, editorWindow());
        focus().setForeground(42);
        const auto taken = window_memory::remember_foreground_window(QStringLiteral("capture"));
        QVERIFY(taken);
        QCOMPARE(taken->handle, quint64(42));
        QCOMPARE(taken->pid, qint64(777));
        QCOMPARE(taken->className, QStringLiteral("EMRMain"));
        // The snapshot handed to the caller and the one kept in memory must be equal.
        QCOMPARE(window_memory::last_foreground_window(), taken);

        // Nothing in front, or a hidden window: nothing taken, the memory stays.
        focus().setForeground(0);
        QVERIFY(!window_memory::remember_foreground_window(QStringLiteral("capture")));
        WindowState hidden = editorWindow();
        hidden.visible = false;
        // Window 43 differs from 42 only in handle and visibility, so the refusal below can only
        // come from its being hidden.
        focus().addWindow(43, hidden);
        focus().setForeground(43);
        QVERIFY(!window_memory::remember_foreground_window(QStringLiteral("capture")));
        QCOMPARE(window_memory::last_foreground_window()->handle, quint64(42));
    }

    // On macOS the memory holds the frontmost application by pid. Seeing this process itself in
    // front must yield nothing and leave the earlier pid 900 in place, otherwise a paste would
    // later go to our own window.
    void macKeepsThePreviousAppWhenItsOwnWindowIsInFront()
    {
        useMac();
        focus().frontmostApp = app(900, QStringLiteral("EMR"));
        QCOMPARE(window_memory::remember_foreground_window(QStringLiteral("capture"))->pid, qint64(900));
        focus().frontmostApp = app(focus().ownPid, QStringLiteral("Quillorbit"));
        QVERIFY(!window_memory::remember_foreground_window(QStringLiteral("capture")));
        QCOMPARE(window_memory::last_foreground_window()->pid, qint64(900));
    }

    // Each row changes one property of window 42 after its snapshot was taken. A matching handle
    // is not enough: visibility, minimized state, pid, thread, class and title all have to agree.
    void sameLiveWindow_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("savedTitleEmpty");
        QTest::addColumn<bool>("same");
        QTest::newRow("unchanged") << "" << false << true;
        QTest::newRow("closed") << "gone" << false << false;
        QTest::newRow("hidden") << "hidden" << false << false;
        QTest::newRow("minimized") << "minimized" << false << false;
        QTest::newRow("other process") << "pid" << false << false;
        QTest::newRow("other thread") << "thread" << false << false;
        QTest::newRow("other class") << "class" << false << false;
        QTest::newRow("new document in the window") << "title" << false << false;
        // The snapshot is saved with an empty title and the live window then gets one. An empty
        // saved title switches that comparison off, so the window still counts as the same.
        QTest::newRow("saved without title: title not compared") << "title" << true << true;
    }
    void sameLiveWindow()
    {
        QFETCH(QString, change);
        QFETCH(bool, savedTitleEmpty);
        QFETCH(bool, same);
        WindowState state = editorWindow(savedTitleEmpty ? QString() : QStringLiteral("진료기록 - 홍길동"));
        focus().addWindow(42, state);
        // Taken before the change below, so it plays the part of the older memory that is compared
        // with the live window.
        const auto snapshot = window_memory::window_snapshot(42);
        QVERIFY(snapshot);
        if (change == QLatin1String("gone"))
            focus().removeWindow(42);
        else {
            if (change == QLatin1String("hidden"))
                state.visible = false;
            if (change == QLatin1String("minimized"))
                state.minimized = true;
            if (change == QLatin1String("pid"))
                state.pid = 778;
            if (change == QLatin1String("thread"))
                state.threadId = 13;
            if (change == QLatin1String("class"))
                state.className = QStringLiteral("Other");
            if (change == QLatin1String("title"))
                state.title = QStringLiteral("진료기록 - 김철수");
            // Replaces the state under the same handle. In the "unchanged" row this writes back an
            // identical state, which must still compare as the same window.
            focus().setWindow(42, state);
        }
        QCOMPARE(window_memory::is_same_live_window(snapshot), same);
    }

    // An application snapshot names no window, so the window check must answer false for it, and
    // callers on macOS need another test for whether the target is still there.
    void sameLiveWindowIsNeverTrueForApplications()
    {
        useMac();
        QVERIFY(!window_memory::is_same_live_window(app(900, QStringLiteral("EMR"))));
    }

    // One setting feeds four waits with different limits. The rows show the window pulse going
    // down to 0 and still passing 2000 through, the app pulse and app paste held within 120 to
    // 500, and the window paste within 40 to 500. So 0 gives 0, 120, 40, 120, while 300 lies
    // inside all the limits and is used unchanged.
    void waits_data()
    {
        QTest::addColumn<QString>("setting"); // JSON
        QTest::addColumn<int>("windowPulse");
        QTest::addColumn<int>("appPulse");
        QTest::addColumn<int>("windowPaste");
        QTest::addColumn<int>("appPaste");
        QTest::newRow("default") << "null" << 80 << 120 << 80 << 120;
        QTest::newRow("zero") << "0" << 0 << 120 << 40 << 120;
        QTest::newRow("negative") << "-5" << 0 << 120 << 40 << 120;
        QTest::newRow("300") << "300" << 300 << 300 << 300 << 300;
        QTest::newRow("2000") << "2000" << 2000 << 500 << 500 << 500;
        // Text in place of a number falls back to the default 80, which the two app waits then
        // raise to 120, just as in the first row.
        QTest::newRow("not a whole number") << "\"soon\"" << 80 << 120 << 80 << 120;
    }
    void waits()
    {
        QFETCH(QString, setting);
        QFETCH(int, windowPulse);
        QFETCH(int, appPulse);
        QFETCH(int, windowPaste);
        QFETCH(int, appPaste);
        // The column holds JSON text so that a number, a string and null fit one type. "null"
        // parses to a JSON null, and pulseSettings() then omits the key.
        const settings::Settings settings = pulseSettings(json::parse(setting.toStdString()));
        QCOMPARE(window_memory::window_pulse_hold_ms(settings), windowPulse);
        QCOMPARE(window_memory::app_pulse_hold_ms(settings), appPulse);
        QCOMPARE(window_memory::window_paste_wait_ms(settings), windowPaste);
        QCOMPARE(window_memory::app_paste_wait_ms(settings), appPaste);
    }

    // A failed key press must still let go of the modifier, or the user's keyboard would act as if
    // Ctrl were held down.
    void pasteKeystrokeReleasesTheModifierWhenVFails()
    {
        window_memory::send_paste_keystroke();
        QCOMPARE(m_session->desktop.keys->events(), kCtrlV);
        m_session->desktop.keys->failOnPress = platform::Key::V;
        QVERIFY_THROWS_EXCEPTION(std::exception, window_memory::send_paste_keystroke());
        // mid(4) skips the four events of the first, successful call. There is no "up:v" because V
        // never went down, but "up:ctrl" must follow the failure, and the exception still reaches
        // the caller.
        QCOMPARE(m_session->desktop.keys->events().mid(4), (QStringList{"down:ctrl", "fail:v", "up:ctrl"}));
    }

    // Same nesting as with Ctrl, with Command as the modifier.
    void macPastesWithCommand()
    {
        useMac();
        window_memory::send_paste_keystroke();
        QCOMPARE(m_session->desktop.keys->events(), (QStringList{"down:cmd", "down:v", "up:v", "up:cmd"}));
    }

    // Decides which window a history selection goes back to, depending on who is in front. An
    // ordinary window is taken directly, the history window keeps the earlier choice, and the main
    // window supplies the one it recorded itself, provided that one still matches.
    void historyReturnWindowRules()
    {
        focus().addWindow(42, editorWindow());
        WindowState history = editorWindow(QStringLiteral("추출 기록"));
        history.pid = 500;
        focus().addWindow(50, history);
        WindowState hub = editorWindow(QStringLiteral("Quillorbit"));
        hub.pid = 600;
        focus().addWindow(60, hub);
        // The history window is pid 500, the main window pid 600, which recorded window 42.
        class Host : public window_memory::ReturnWindowHost {
        public:
            // Evaluated when the Host is constructed, so window 42 has to be added before that. It
            // is a fixed copy with the old title, which the retitling below turns stale.
            std::optional<WindowSnapshot> recorded = window_memory::window_snapshot(42);
            bool is_hub_main_window(qint64 pid) const override { return pid == 600; }
            std::optional<WindowSnapshot> hub_recorded_window() const override { return recorded; }
            bool is_resident_history(qint64 pid) const override { return pid == 500; }
        };
        window_memory::set_return_window_host(std::make_shared<Host>());

        // Pid 777 belongs neither to the history window nor to the main window, so the foreground
        // window itself is remembered.
        focus().setForeground(42);
        QCOMPARE(window_memory::remember_history_return_window()->handle, quint64(42));
        // The history window itself in front: the earlier window stays.
        focus().setForeground(50);
        QCOMPARE(window_memory::remember_history_return_window()->handle, quint64(42));
        // The main window in front: the window it recorded, while that is unchanged.
        focus().setForeground(60);
        QCOMPARE(window_memory::remember_history_return_window()->handle, quint64(42));
        WindowState retitled = editorWindow(QStringLiteral("다른 환자"));
        // Handle, pid and class stay the same and only the title changes, as when another document
        // opens in the same window. The recorded window no longer matches, so the result is empty
        // and the earlier memory is cleared too; keeping it would paste into the wrong document.
        focus().setWindow(42, retitled);
        QVERIFY(!window_memory::remember_history_return_window());
        QVERIFY(!window_memory::history_return_window());
    }

    // The successful path: the remembered window is brought forward, the configured wait passes,
    // and only then is the paste keystroke sent.
    void pasteBackIntoTheReturnWindow()
    {
        focus().addWindow(42, editorWindow());
        focus().setForeground(42);
        window_memory::remember_history_return_window();
        // With nothing in front, the paste can succeed only by raising window 42 itself.
        focus().setForeground(0);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(window_memory::paste_history_selection(pulseSettings(Json(200))));
        // The wait of 200 ms lies within the 40 to 500 limits and is used as given; the check
        // allows 10 ms of timer tolerance.
        QVERIFY(timer.elapsed() >= 190);
        QCOMPARE(focus().foregroundWindow(), quint64(42));
        // The event shows the handle and the restore flag. The target is raised with 0, unlike the
        // pulse window, which uses 1.
        QCOMPARE(focus().events(), QStringList{"foreground:42:restore=0"});
        QCOMPARE(m_session->desktop.keys->events(), kCtrlV);
    }

    // In every row the paste must return false and send no key at all, since a keystroke after a
    // failed focus change would land in whatever window is in front.
    void pasteBackRefusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("nothing remembered") << "none";
        QTest::newRow("window closed") << "gone";
        QTest::newRow("window minimized is not restored") << "minimized";
        QTest::newRow("focus refused") << "refused";
    }
    void pasteBackRefusals()
    {
        QFETCH(QString, situation);
        focus().addWindow(42, editorWindow());
        focus().setForeground(42);
        // For "none" the memory stays empty while window 42 is still in front: being in front does
        // not make a window a paste target.
        if (situation != QLatin1String("none"))
            window_memory::remember_history_return_window();
        if (situation == QLatin1String("gone"))
            focus().removeWindow(42);
        // Minimized only after it was remembered, so the saved state and the live one disagree.
        if (situation == QLatin1String("minimized")) {
            WindowState s = editorWindow();
            s.minimized = true;
            focus().setWindow(42, s);
        }
        if (situation == QLatin1String("refused"))
            focus().refuseForeground = true;
        QVERIFY(!window_memory::paste_history_selection(pulseSettings()));
        QVERIFY(m_session->desktop.keys->events().isEmpty());
        // Refusing is not enough here: the attempt must not have restored the window as a side
        // effect.
        if (situation == QLatin1String("minimized"))
            QVERIFY(focus().window(42).minimized);
    }

    // Walks one remembered application through three states in order: not running, running without
    // permission for keyboard events, and permitted. Keys appear only in the last one, and the
    // memory of pid 900 survives the two refusals.
    void macPasteBack()
    {
        useMac();
        focus().frontmostApp = app(900, QStringLiteral("EMR"));
        window_memory::remember_history_return_window();

        // The app quit meanwhile.
        QVERIFY(!window_memory::paste_history_selection(pulseSettings()));
        QVERIFY(m_session->desktop.keys->events().isEmpty());

        // Running, but keyboard events are not allowed: a notice explains it.
        focus().runningPids = {900};
        focus().trusted = false;
        QVERIFY(!window_memory::paste_history_selection(pulseSettings()));
        // Waits for the notice before reading shown()[0], which would be out of range if none had
        // arrived.
        QVERIFY(m_session->desktop.notifications->waitForShown(1));
        QCOMPARE(m_session->desktop.notifications->shown()[0].title, QStringLiteral("작업 기록 복사됨"));
        QCOMPARE(m_session->desktop.notifications->shown()[0].duration, QStringLiteral("long"));
        QVERIFY(m_session->desktop.keys->events().isEmpty());

        focus().trusted = true;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(window_memory::paste_history_selection(pulseSettings(Json(0))));
        QVERIFY(timer.elapsed() >= 110); // clamped to 120 ms
        QCOMPARE(m_session->desktop.keys->events(), (QStringList{"down:cmd", "down:v", "up:v", "up:cmd"}));
        // Checked with contains() because the list also holds what the earlier attempts recorded.
        QVERIFY(focus().events().contains(QStringLiteral("trust:prompt=1")));
    }

    // The pulse creates a helper window, brings it forward, holds it, returns the focus to the
    // target and then destroys the helper. Handing back comes before destroying, so the system is
    // not left to pick the next foreground window.
    void pulseHandsFocusBack()
    {
        focus().addWindow(42, editorWindow());
        focus().setForeground(42);
        window_memory::remember_foreground_window(QStringLiteral("capture"));
        // With no restore window given, the target is the one remembered just above.
        QVERIFY(window_memory::pulse_remote_clipboard_focus(pulseSettings(Json(100)), std::nullopt));
        const QString pulse = QStringLiteral("foreground:%1:restore=1").arg(focus().pulseHandle);
        QCOMPARE(focus().events(),
                 (QStringList{"pulse:create", pulse, "foreground:42:restore=0", "pulse:destroy"}));
        // Measures the hold itself, from raising the pulse window to handing back: 100 ms
        // configured, 10 ms tolerance.
        QVERIFY(focus().msBetween(pulse, QStringLiteral("foreground:42:restore=0")) >= 90);
        QCOMPARE(focus().foregroundWindow(), quint64(42));
    }

    void pulseOutcomes_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("events");
        // Written as a literal because QtTest calls the _data() function before init(), when there
        // is no session to ask for pulseHandle. The two must agree; arg() prints it in decimal,
        // 61453.
        const QString pulse = QStringLiteral("foreground:%1:restore=1").arg(0xF00D);
        // Same events as "no target" below but a different result: a known target that has changed
        // still counts as a completed pulse, although the focus is not handed to it.
        QTest::newRow("changed window: restore skipped")
            << "retitled" << true << QStringList{"pulse:create", pulse, "pulse:destroy"};
        QTest::newRow("no target") << "none" << false << QStringList{"pulse:create", pulse, "pulse:destroy"};
        QTest::newRow("pulse switch off") << "switch off" << false << QStringList{};
        // The attempt to create the helper is recorded, but nothing was raised and there is
        // nothing to destroy.
        QTest::newRow("pulse window fails") << "no pulse window" << false << QStringList{"pulse:create"};
    }
    void pulseOutcomes()
    {
        QFETCH(QString, situation);
        QFETCH(bool, result);
        QFETCH(QStringList, events);
        focus().addWindow(42, editorWindow());
        focus().setForeground(42);
        if (situation != QLatin1String("none"))
            window_memory::remember_foreground_window(QStringLiteral("capture"));
        // Retitled after being remembered, so the check before handing back finds a different
        // title.
        if (situation == QLatin1String("retitled"))
            focus().setWindow(42, editorWindow(QStringLiteral("새 문서")));
        if (situation == QLatin1String("no pulse window"))
            focus().failPulseWindow = true;
        const bool pulseOn = situation != QLatin1String("switch off");
        // A hold of 0 is allowed for windows and keeps the rows quick.
        QCOMPARE(window_memory::pulse_remote_clipboard_focus(pulseSettings(Json(0), true, pulseOn), std::nullopt),
                 result);
        QCOMPARE(focus().events(), events);
    }

    // A restore window passed by the caller takes precedence over the remembered one, here 43 over
    // 42. Both are open, so the choice does not come from one being unusable.
    void pulseUsesTheGivenRestoreWindow()
    {
        focus().addWindow(42, editorWindow());
        focus().addWindow(43, editorWindow(QStringLiteral("처방")));
        focus().setForeground(42);
        window_memory::remember_foreground_window(QStringLiteral("capture"));
        QVERIFY(window_memory::pulse_remote_clipboard_focus(pulseSettings(Json(0)), window_memory::window_snapshot(43)));
        QVERIFY(focus().events().contains(QStringLiteral("foreground:43:restore=0")));
        QVERIFY(!focus().events().contains(QStringLiteral("foreground:42:restore=0")));
    }

    void scheduleRunsThePulseInTheBackground()
    {
        focus().addWindow(42, editorWindow());
        focus().setForeground(42);
        window_memory::remember_foreground_window(QStringLiteral("capture"));

        // Sync is off here while the pulse switch stays on: sync must be enabled as well. Waiting
        // for idle first gives a wrongly scheduled pulse time to show up in the events.
        window_memory::schedule_remote_clipboard_sync(pulseSettings(Json(300), false), std::nullopt);
        QVERIFY(background::wait_idle(5000));
        QVERIFY(focus().events().isEmpty());

        QElapsedTimer timer;
        timer.start();
        window_memory::schedule_remote_clipboard_sync(pulseSettings(Json(300)), std::nullopt);
        // The hold is 300 ms, so returning in under 250 shows that it runs elsewhere.
        QVERIFY(timer.elapsed() < 250); // the caller does not wait for the hold
        // Destroying the helper is the last step of a pulse, so after this event the hand-back has
        // already been recorded.
        QVERIFY(focus().waitForEvent(QStringLiteral("pulse:destroy")));
        QVERIFY(focus().events().contains(QStringLiteral("foreground:42:restore=0")));
    }

    // On macOS the pulse activates our own application, waits at least 120 ms and activates
    // another one. The target is the app in front, or the given restore app when we are in front
    // ourselves.
    void macPulse()
    {
        useMac();
        // Both possible targets are running, so the choice between them rests on the order of
        // preference alone.
        focus().runningPids = {900, 901};
        // The app in front now gets the focus back.
        focus().frontmostApp = app(901, QStringLiteral("PACS"));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(window_memory::pulse_remote_clipboard_focus(pulseSettings(Json(0)), app(900, QStringLiteral("EMR"))));
        QVERIFY(timer.elapsed() >= 110);
        // 901 was in front and wins over the restore app 900.
        QCOMPARE(focus().events(), (QStringList{"activate:self", "activate:901"}));

        // Our own window in front: the restore window instead.
        focus().frontmostApp = app(focus().ownPid, QStringLiteral("Quillorbit"));
        QVERIFY(window_memory::pulse_remote_clipboard_focus(pulseSettings(Json(0)), app(900, QStringLiteral("EMR"))));
        // mid(2) skips the two events of the first pulse.
        QCOMPARE(focus().events().mid(2), (QStringList{"activate:self", "activate:900"}));

        // Nobody to hand the focus back to.
        focus().frontmostApp = app(focus().ownPid, QStringLiteral("Quillorbit"));
        QVERIFY(!window_memory::pulse_remote_clipboard_focus(pulseSettings(Json(0)), std::nullopt));
        // Still two pulses of two events: without a target the call stops before activating
        // itself, whereas the window variant still pulses.
        QCOMPARE(focus().events().size(), 4);
    }
};

// Runs with a core application only, since the desktop is faked. The .moc include below is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestWindowMemory)
#include "test_window_memory.moc"
