#pragma once
// openbox on the test's X display, for a test that needs window frames,
// stacking and focus as a user's desktop has them, and what the window
// manager says about its windows.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QtTest>

namespace qo::test {

// xprop run on the root window or one window ("-root" or "-id", id), as it prints.
inline QByteArray xprop(const QStringList& arguments)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), arguments);
    xprop.waitForFinished(30000);
    return xprop.readAllStandardOutput();
}

// A property of the root window as xprop prints it.
inline QByteArray rootProperty(const char* name) { return xprop({QStringLiteral("-root"), QString::fromLatin1(name)}); }

// The window ids a printed property lists ("# 0x.., 0x..").
inline QList<qulonglong> listedWindows(const QByteArray& printed)
{
    const QString out = QString::fromLatin1(printed);
    QList<qulonglong> ids;
    const qsizetype list = out.indexOf(u'#');
    if (list < 0)
        return ids;
    for (const QString& part : out.mid(list + 1).split(u',', Qt::SkipEmptyParts))
        ids << part.trimmed().toULongLong(nullptr, 16);
    return ids;
}

// The window ids of a root property that lists windows.
inline QList<qulonglong> rootWindows(const char* name) { return listedWindows(rootProperty(name)); }

// A window manager runs: the check window on the root names itself (a
// manager that left leaves the root's property behind, its window gone).
inline bool windowManagerNamed()
{
    const qulonglong check = rootWindows("_NET_SUPPORTING_WM_CHECK").value(0);
    return check != 0 &&
           listedWindows(xprop({QStringLiteral("-id"), QString::number(check), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}))
                   .value(0) == check;
}

// openbox names its check window as soon as it holds the screen but takes
// windows in only once it has finished starting, which it marks by listing
// its clients; a window mapped in between stays unmapped. A manager that
// left leaves its list on the root too, so whoever starts one forgets the
// list first and then waits for windowManagerReady().
inline void forgetClientList()
{
    xprop({QStringLiteral("-root"), QStringLiteral("-remove"), QStringLiteral("_NET_CLIENT_LIST")});
}

inline bool windowManagerReady()
{
    return windowManagerNamed() && rootProperty("_NET_CLIENT_LIST").contains("window id");
}

// Starts openbox in `process` unless the session runs a manager already
// (the test then works under that one); false when it cannot start.
inline bool startOpenbox(QProcess& process)
{
    if (windowManagerNamed())
        return true;
    forgetClientList();
    process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    return process.waitForStarted(10000);
}

// The managed windows, bottom to top.
inline QList<qulonglong> stackingOrder() { return rootWindows("_NET_CLIENT_LIST_STACKING"); }

// The window that has the focus, 0 for none.
inline qulonglong activeWindow() { return rootWindows("_NET_ACTIVE_WINDOW").value(0); }

// openbox for as long as this lives.
class WindowManager {
public:
    WindowManager()
    {
        if (available())
            startOpenbox(m_process);
    }
    ~WindowManager()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Whether openbox is installed: the caller skips without it.
    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty(); }

    // Waits until it manages the display and takes windows in.
    bool managing(int timeoutMs = 60000) const { return QTest::qWaitFor(windowManagerReady, timeoutMs); }

private:
    QProcess m_process;
};

} // namespace qo::test
