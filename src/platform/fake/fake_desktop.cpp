/*
 * Implements the recording fakes and the fixture that swaps them in for the real services. Calls
 * from the code under test append to lists or change the simulated state under each fake's own
 * mutex, and tests read copies of those lists or block until an expected entry arrives. Failures
 * are switched on through public fields, which a test should set before other threads use the
 * fake. FakeDesktop installs one fake of each kind on construction and puts the earlier services
 * back on destruction.
 */
#include "platform/fake/fake_desktop.h"

#include "base/errors.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace qo::platform::fake {

namespace {

// The predicate runs with the mutex held, so it must read the members directly; calling a locking
// accessor from it would deadlock. It is tested before the first wait, so a condition already met
// returns at once. After that it is tested again on a notify or at the timeout, so code that
// changes awaited state has to notify. The result is the predicate's last value.
template <typename Pred>
bool waitUntil(std::mutex& mutex, std::condition_variable& cv, int timeoutMs, Pred pred)
{
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

} // namespace

// --- notifications ---

void FakeNotifications::show(const NotificationRequest& request)
{
    // The hook may block (a slow notification service), so it runs unlocked.
    const bool hookFails = showFailure && showFailure(request);
    std::lock_guard lock(m_mutex);
    ++m_attempts;
    // Notifying here lets a show() that is about to throw still wake waitForAttempts. The woken
    // thread cannot test its count until this call releases the lock.
    m_cv.notify_all();
    bool fail = failAlways || hookFails;
    // The countdown is spent only on calls that would otherwise succeed. With failShows = 2 and a
    // hook that rejects just the first request, calls one to three throw and the fourth is shown,
    // giving four attempts and one shown entry.
    if (!fail && failShows > 0) {
        --failShows;
        fail = true;
    }
    if (fail)
        throw OsError(QStringLiteral("Notification service unavailable (fake)"));
    m_shown.append(request);
    m_cv.notify_all();
}

void FakeNotifications::showMessageBox(const QString& title, const QString& message)
{
    std::lock_guard lock(m_mutex);
    m_boxes.append({title, message});
    m_cv.notify_all();
}

// The question is recorded before the throw, so a timed-out question still appears in questions().
bool FakeNotifications::askYesNo(const QString& title, const QString& message)
{
    std::lock_guard lock(m_mutex);
    m_questions.append({title, message});
    if (askThrows)
        throw TimeoutError(QStringLiteral("question timed out (fake)"));
    return yesAnswer;
}

QList<NotificationRequest> FakeNotifications::shown() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

QList<FakeNotifications::Box> FakeNotifications::messageBoxes() const
{
    std::lock_guard lock(m_mutex);
    return m_boxes;
}

QList<FakeNotifications::Box> FakeNotifications::questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

int FakeNotifications::attempts() const
{
    std::lock_guard lock(m_mutex);
    return m_attempts;
}

bool FakeNotifications::waitForShown(int count, int timeoutMs) const
{
    return waitUntil(m_mutex, m_cv, timeoutMs, [&] { return m_shown.size() >= count; });
}

bool FakeNotifications::waitForAttempts(int count, int timeoutMs) const
{
    return waitUntil(m_mutex, m_cv, timeoutMs, [&] { return m_attempts >= count; });
}

bool FakeNotifications::waitForMessageBoxes(int count, int timeoutMs) const
{
    return waitUntil(m_mutex, m_cv, timeoutMs, [&] { return m_boxes.size() >= count; });
}

// --- clipboard ---

void FakeClipboard::setText(const QString& text, bool excludeFromHistory)
{
    // A failing copy throws before anything is recorded, so text() keeps returning the last
    // successful one.
    std::lock_guard lock(m_mutex);
    if (fail)
        throw OsError(QStringLiteral("Clipboard unavailable (fake)"));
    m_copies.append({text, excludeFromHistory});
}

// The clipboard content is simply the newest recorded copy, or a null string before the first. The
// fail flag does not affect reading.
QString FakeClipboard::text()
{
    std::lock_guard lock(m_mutex);
    return m_copies.isEmpty() ? QString() : m_copies.constLast().text;
}

QList<FakeClipboard::Copy> FakeClipboard::copies() const
{
    std::lock_guard lock(m_mutex);
    return m_copies;
}

// --- focus ---

void FakeFocus::record(const QString& event)
{
    // The caller must already hold m_mutex. Text and time are appended together so that the same
    // index in both lists describes one event; msBetween depends on that.
    m_events.append(event);
    m_eventTimes.append(QDateTime::currentMSecsSinceEpoch());
    m_cv.notify_all();
}

void FakeFocus::addWindow(quint64 handle, const WindowState& state)
{
    std::lock_guard lock(m_mutex);
    // An existing handle has its state replaced, which is what setWindow relies on.
    m_windows.insert(handle, state);
}

void FakeFocus::removeWindow(quint64 handle)
{
    std::lock_guard lock(m_mutex);
    // The foreground handle is left alone, so foregroundWindow() can still name a window for which
    // windowState() now returns nothing.
    m_windows.remove(handle);
}

void FakeFocus::setForeground(quint64 handle)
{
    std::lock_guard lock(m_mutex);
    m_foreground = handle;
}

WindowState FakeFocus::window(quint64 handle) const
{
    std::lock_guard lock(m_mutex);
    // An unknown handle yields a default-constructed state; windowState() is the call that tells
    // the two cases apart.
    return m_windows.value(handle);
}

quint64 FakeFocus::foregroundWindow()
{
    std::lock_guard lock(m_mutex);
    return m_foreground;
}

std::optional<WindowState> FakeFocus::windowState(quint64 handle)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_windows.constFind(handle);
    if (it == m_windows.constEnd())
        return std::nullopt;
    return *it;
}

// The request is recorded before it is judged, so refused attempts show up in events() too. For a
// minimized window 7 with restoreMinimized false, "foreground:7:restore=0" is logged, the result
// is false and nothing changes; with true, the window is un-minimized and becomes the foreground.
bool FakeFocus::forceForeground(quint64 handle, bool restoreMinimized)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("foreground:%1:restore=%2").arg(handle).arg(restoreMinimized ? 1 : 0));
    auto it = m_windows.find(handle);
    if (it == m_windows.end() || refuseForeground)
        return false;
    if (it->minimized) {
        if (!restoreMinimized)
            return false;
        it->minimized = false;
    }
    m_foreground = handle;
    return true;
}

// Creation is logged even when it then throws. The window is added under pulseHandle but not
// brought to the front; that takes a separate forceForeground call. A second creation with the
// same pulseHandle replaces the first entry.
quint64 FakeFocus::createPulseWindow()
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("pulse:create"));
    if (failPulseWindow)
        throw OsError(QStringLiteral("Cannot create the focus pulse window (fake)"));
    WindowState state;
    state.visible = true;
    state.className = QStringLiteral("QuillorbitClipboardFocusPulse");
    state.title = QStringLiteral("Quillorbit Clipboard Sync");
    state.pid = ownPid;
    m_windows.insert(pulseHandle, state);
    return pulseHandle;
}

void FakeFocus::destroyPulseWindow(quint64 handle)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("pulse:destroy"));
    m_windows.remove(handle);
    // Nothing is in front after the foreground window is destroyed; the window that was there
    // earlier does not come back by itself.
    if (m_foreground == handle)
        m_foreground = 0;
}

std::optional<WindowSnapshot> FakeFocus::frontmostApplication()
{
    std::lock_guard lock(m_mutex);
    return frontmostApp;
}

bool FakeFocus::isOwnProcess(const WindowSnapshot& app)
{
    return app.pid == ownPid;
}

// Succeeds only for a pid listed in runningPids, and the snapshot passed in then becomes the
// frontmost application. A refused call is still logged and leaves frontmostApp as it was.
bool FakeFocus::activateApplication(const WindowSnapshot& app)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("activate:%1").arg(app.pid));
    if (!runningPids.contains(app.pid))
        return false;
    frontmostApp = app;
    return true;
}

bool FakeFocus::activateSelf()
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("activate:self"));
    // Only the preset answer is returned; frontmostApp does not change.
    return activateSelfResult;
}

bool FakeFocus::accessibilityTrusted(bool prompt)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("trust:prompt=%1").arg(prompt ? 1 : 0));
    return trusted;
}

QStringList FakeFocus::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool FakeFocus::waitForEvent(const QString& event, int timeoutMs) const
{
    // An event recorded before the wait began counts as well, so this cannot detect a repeat of
    // the same event.
    return waitUntil(m_mutex, m_cv, timeoutMs, [&] { return m_events.contains(event); });
}

// The result is signed: first occurrences at 1000 and 1250 give 250, or -250 with the arguments
// swapped. An event that was not recorded gives -1.
qint64 FakeFocus::msBetween(const QString& first, const QString& second) const
{
    std::lock_guard lock(m_mutex);
    const int a = m_events.indexOf(first);
    const int b = m_events.indexOf(second);
    if (a < 0 || b < 0)
        return -1;
    return m_eventTimes[b] - m_eventTimes[a];
}

// --- keys ---

void FakeKeystrokes::press(Key key)
{
    std::lock_guard lock(m_mutex);
    // A refused key leaves a "fail:" entry in place of "down:", and failOnPress stays set, so
    // pressing that key again fails too.
    if (failOnPress && *failOnPress == key) {
        m_events.append(QStringLiteral("fail:") + keyName(key));
        m_cv.notify_all();
        throw OsError(QStringLiteral("Key event refused (fake)"));
    }
    m_events.append(QStringLiteral("down:") + keyName(key));
    m_cv.notify_all();
}

// Recorded whether or not the key was pressed before, so tests can check the cleanup after a
// failed press: "down:ctrl", "fail:v", "up:ctrl".
void FakeKeystrokes::release(Key key)
{
    std::lock_guard lock(m_mutex);
    m_events.append(QStringLiteral("up:") + keyName(key));
    m_cv.notify_all();
}

QStringList FakeKeystrokes::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool FakeKeystrokes::waitForEvents(int count, int timeoutMs) const
{
    // Refused presses count too, so that sequence satisfies a count of 3.
    return waitUntil(m_mutex, m_cv, timeoutMs, [&] { return m_events.size() >= count; });
}

// --- integration ---

void FakeDesktopIntegration::registerApplication(const AppRegistration& registration)
{
    // The two failures throw different types, OsError and the general Error, so tests can exercise
    // separate handling. Neither leaves a registration behind.
    if (failure == Failure::Write)
        throw OsError(QStringLiteral("Access is denied (fake)"));
    if (failure == Failure::Other)
        throw Error(QStringLiteral("unexpected failure (fake)"));
    registrations.append(registration);
}

InputMonitoring FakeDesktopIntegration::inputMonitoringPreflight()
{
    if (monitoringThrows)
        throw OsError(QStringLiteral("preflight failed (fake)"));
    return monitoring;
}

// --- all together ---

FakeDesktop::FakeDesktop()
{
    auto n = std::make_unique<FakeNotifications>();
    auto c = std::make_unique<FakeClipboard>();
    auto f = std::make_unique<FakeFocus>();
    auto k = std::make_unique<FakeKeystrokes>();
    auto i = std::make_unique<FakeDesktopIntegration>();
    // The raw pointers must be taken before the moves below, which leave the local unique_ptrs
    // empty. They stay usable only while the fakes remain installed.
    notifications = n.get();
    clipboard = c.get();
    focus = f.get();
    keys = k.get();
    integration = i.get();
    m_oldNotifications = installNotifications(std::move(n));
    m_oldClipboard = installClipboard(std::move(c));
    m_oldFocus = installFocus(std::move(f));
    m_oldKeys = installKeystrokes(std::move(k));
    m_oldIntegration = installDesktopIntegration(std::move(i));
}

// Each install call returns the fake it displaces, and that fake is destroyed at the end of the
// statement, so the public pointers dangle from then on. Threads still using a fake have to finish
// first. Nested FakeDesktop objects must be destroyed in reverse order, or the wrong services are
// put back.
FakeDesktop::~FakeDesktop()
{
    installNotifications(std::move(m_oldNotifications));
    installClipboard(std::move(m_oldClipboard));
    installFocus(std::move(m_oldFocus));
    installKeystrokes(std::move(m_oldKeys));
    installDesktopIntegration(std::move(m_oldIntegration));
}

} // namespace qo::platform::fake
