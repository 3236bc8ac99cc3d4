#pragma once
// Helpers for tests that run on a real X server and session bus
// (qo_add_test ... XVFB): a real notification daemon (dunst) with a monitor
// that records every Notify call it receives, a tray host (trayer), the
// paste-target window in a child process, and xclip.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace qo::test {

// Spins the event loop until pred() holds or timeoutMs passed. The default is
// a deadline for a loaded machine; a wait that expects nothing to happen
// passes its own, short limit.
template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs = 60000)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

// One Notify call as the daemon received it.
struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QStringList hintKeys;
    int timeout = 0;
};

// dunst on the session bus, a context menu that picks the action whose label
// is in pick.txt, and dbus-monitor recording the Notify calls.
class NotificationDaemon {
public:
    // `markup`: the daemon reads bodies as markup and says so in its capabilities.
    explicit NotificationDaemon(bool markup = false)
    {
        const QString pickFile = m_dir.filePath(QStringLiteral("pick.txt"));
        const QString script = m_dir.filePath(QStringLiteral("pick.sh"));
        writeText(script, "#!/bin/sh\n"
                          "grep -m1 -F -f '" + pickFile.toUtf8() + "'\n");
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        writeText(m_dir.filePath(QStringLiteral("dunstrc")), "[global]\n    dmenu = " + script.toUtf8() + "\n" +
                                                                 (markup ? "    markup = full\n" : ""));

        m_monitor.setProcessChannelMode(QProcess::SeparateChannels);
        m_monitor.start(QStringLiteral("dbus-monitor"),
                        {QStringLiteral("--session"),
                         QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")});
        m_dunst.setProcessChannelMode(QProcess::MergedChannels);
        m_dunst.start(QStringLiteral("dunst"), {QStringLiteral("-config"), m_dir.filePath(QStringLiteral("dunstrc"))});
    }

    ~NotificationDaemon()
    {
        for (QProcess* p : {&m_dunst, &m_monitor}) {
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    // Ready once dbus-monitor has become a monitor (it then prints the loss of
    // its own name; a call sent before would go unseen) and the service name
    // is this dunst's, not still held by a daemon that was just stopped.
    bool waitReady()
    {
        if (!m_monitor.waitForStarted(10000) || !m_dunst.waitForStarted(10000))
            return false;
        return spinUntil([&] {
            m_output += m_monitor.readAllStandardOutput();
            if (!m_output.contains("member=NameLost"))
                return false;
            const QDBusReply<uint> owner = QDBusConnection::sessionBus().interface()->servicePid(
                QStringLiteral("org.freedesktop.Notifications"));
            return owner.isValid() && qint64(owner.value()) == m_dunst.processId();
        });
    }

    // Every Notify call seen so far.
    QList<NotifyCall> calls()
    {
        m_output += m_monitor.readAllStandardOutput();
        return parse(QString::fromUtf8(m_output));
    }

    bool waitForCalls(int count, int timeoutMs = 60000)
    {
        return spinUntil([&] { return calls().size() >= count; }, timeoutMs);
    }

    // Closes every shown notification, so that the next one is the first on screen.
    bool closeAll()
    {
        return QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("close-all")}) == 0;
    }

    // Clicks the first notification on screen (its default action).
    bool click() { return QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("action"), QStringLiteral("0")}) == 0; }

    // Chooses the action labelled `label` from the first notification's menu.
    bool choose(const QString& label)
    {
        writeText(m_dir.filePath(QStringLiteral("pick.txt")), label.toUtf8() + '\n');
        return QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("context")}) == 0;
    }

    QByteArray log() { return m_dunst.readAll(); }

private:
    static void writeText(const QString& path, const QByteArray& text)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // dbus-monitor prints one argument per line, three spaces in for a
    // top-level argument; a string may run over several lines.
    static QList<NotifyCall> parse(const QString& text)
    {
        QList<NotifyCall> calls;
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            if (!lines[i].startsWith(QLatin1String("method call")) || !lines[i].contains(QLatin1String("member=Notify")))
                continue;
            QStringList args;        // top-level scalars in order
            QList<QStringList> arrays;
            QStringList* array = nullptr;
            int j = i + 1;
            bool complete = false;
            for (; j < lines.size(); ++j) {
                const QString& line = lines[j];
                if (!line.startsWith(QLatin1Char(' ')))
                    break;
                if (line.startsWith(QLatin1String("   ]"))) {
                    array = nullptr;
                    continue;
                }
                if (line.startsWith(QLatin1String("   array ["))) {
                    arrays.append(QStringList());
                    array = &arrays.last();
                    continue;
                }
                // Leading indentation only: a string's own trailing characters (CR) stay.
                qsizetype first = 0;
                while (first < line.size() && line[first] == QLatin1Char(' '))
                    ++first;
                QString value = line.mid(first);
                const bool top = line.startsWith(QLatin1String("   ")) && !line.startsWith(QLatin1String("    "));
                const bool stringArg = value.startsWith(QLatin1String("string \""));
                if (stringArg) {
                    value = value.mid(8);
                    while (!value.endsWith(QLatin1Char('"')) && j + 1 < lines.size())
                        value += QLatin1Char('\n') + lines[++j];
                    value.chop(1);
                }
                if (array) {
                    const bool actionItem = line.startsWith(QLatin1String("      string"));
                    const bool hintKey = line.startsWith(QLatin1String("         string"));
                    if (stringArg && (actionItem || hintKey) && arrays.size() <= 2)
                        array->append(value);
                    continue;
                }
                if (top) {
                    args << (stringArg ? value : value.section(QLatin1Char(' '), 1));
                    if (args.size() == 6)
                        complete = true;
                }
            }
            if (!complete || arrays.size() < 2)
                continue;
            NotifyCall call;
            call.appName = args[0];
            call.replacesId = args[1].toUInt();
            call.icon = args[2];
            call.summary = args[3];
            call.body = args[4];
            call.timeout = args[5].toInt();
            call.actions = arrays[0];
            call.hintKeys = arrays[1];
            calls << call;
            i = j - 1;
        }
        return calls;
    }

    QTemporaryDir m_dir;
    QProcess m_dunst;
    QProcess m_monitor;
    QByteArray m_output;
};

// The tray host: trayer as a panel in the top right corner of the screen.
class TrayHost {
public:
    TrayHost()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                   "--height", "32", "--SetDockType", "true", "--transparent", "false"});
    }
    ~TrayHost()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool waitReady()
    {
        return m_process.waitForStarted(10000) && spinUntil([&] { return !panel().isEmpty(); }, 20000);
    }
    // trayer's panel window, which embeds the icons.
    QString panel() const
    {
        const std::optional<TreeWindow> window = panelWindow();
        return window ? window->id : QString();
    }
    // The icon window of a class embedded in the panel.
    std::optional<QRect> embeddedIcon(const QString& wmClass) const
    {
        const std::optional<TreeWindow> icon = embedded(wmClass);
        return icon ? std::optional<QRect>(icon->geometry) : std::nullopt;
    }
    // Its X window id, or an empty string: a new one when the icon was taken
    // out of the panel and put back.
    QString embeddedIconWindow(const QString& wmClass) const
    {
        const std::optional<TreeWindow> icon = embedded(wmClass);
        return icon ? icon->id : QString();
    }
    // Waits until an icon of the class is embedded and laid out; its geometry.
    // trayer places a new icon first (partly off the screen), then grows the
    // panel and lays the icons out again: a click at the first place is lost.
    // The icon counts once it lies inside the panel and stays there between
    // two looks. `window`, when given, receives its X window id from the same look.
    std::optional<QRect> waitForIcon(const QString& wmClass, int timeoutMs = 60000, QString* window = nullptr) const
    {
        std::optional<QRect> icon;
        std::optional<QRect> before;
        const bool settled = spinUntil([&] {
            QRect panelRect;
            const std::optional<TreeWindow> found = embedded(wmClass, &panelRect);
            icon = found ? std::optional<QRect>(found->geometry) : std::nullopt;
            if (window)
                *window = found ? found->id : QString();
            const bool inPlace = icon && panelRect.contains(*icon) && before == icon;
            before = icon;
            return inPlace;
        }, timeoutMs);
        return settled ? icon : std::nullopt;
    }

private:
    // One window line of `xwininfo -tree`: id, WM_CLASS and absolute geometry.
    struct TreeWindow {
        QString id;
        QString wmClass;
        QRect geometry;
    };

    std::optional<TreeWindow> panelWindow() const
    {
        for (const TreeWindow& w : windowTree({}))
            if (w.wmClass == QLatin1String("panel"))
                return w;
        return std::nullopt;
    }

    // The embedded icon of a class; `panelGeometry`, when given, receives the
    // panel's from the same look.
    std::optional<TreeWindow> embedded(const QString& wmClass, QRect* panelGeometry = nullptr) const
    {
        const std::optional<TreeWindow> panelAt = panelWindow();
        if (!panelAt)
            return std::nullopt;
        if (panelGeometry)
            *panelGeometry = panelAt->geometry;
        for (const TreeWindow& w : windowTree(panelAt->id))
            if (w.wmClass == wmClass && w.geometry.width() > 1)
                return w;
        return std::nullopt;
    }

    static QList<TreeWindow> windowTree(const QString& root)
    {
        QProcess xwininfo;
        xwininfo.start(QStringLiteral("xwininfo"), root.isEmpty() ? QStringList{"-root", "-tree"}
                                                                  : QStringList{"-tree", "-id", root});
        if (!xwininfo.waitForFinished(30000)) {
            xwininfo.kill();
            xwininfo.waitForFinished(5000);
        }
        const QString text = QString::fromUtf8(xwininfo.readAllStandardOutput());
        // 0x600006 "quillorbit": ("quillorbit" "quillorbit")  22x30+0+0  +1897+1
        static const QRegularExpression line(QStringLiteral(
            "^\\s*(0x[0-9a-f]+) .*?(?:\\(\"([^\"]*)\" \"[^\"]*\"\\))?\\s+(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+?(-?\\d+)\\+?(-?\\d+)\\s*$"));
        QList<TreeWindow> windows;
        for (const QString& row : text.split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch m = line.match(row);
            if (!m.hasMatch())
                continue;
            windows.append({m.captured(1), m.captured(2),
                            QRect(m.captured(5).toInt(), m.captured(6).toInt(), m.captured(3).toInt(),
                                  m.captured(4).toInt())});
        }
        return windows;
    }

    QProcess m_process;
};

// The paste-target window in a child process.
class PasteTarget {
public:
    explicit PasteTarget(const QString& title)
    {
        m_process.start(QStringLiteral(QO_PASTE_TARGET_EXE), {title});
    }
    ~PasteTarget()
    {
        m_process.write("QUIT\n");
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool waitReady()
    {
        return spinUntil([&] {
            read();
            return m_window != 0;
        });
    }
    quint64 window() const { return m_window; }
    qint64 pid() const { return m_pid; }
    QString text()
    {
        read();
        return m_text;
    }
    bool waitForText(const QString& expected, int timeoutMs = 60000)
    {
        return spinUntil([&] { return text() == expected; }, timeoutMs);
    }
    void send(const QByteArray& line)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(5000);
    }

private:
    void read()
    {
        m_buffer += m_process.readAllStandardOutput();
        int at = 0;
        while ((at = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(at);
            m_buffer.remove(0, at + 1);
            if (line.startsWith("READY ")) {
                const QList<QByteArray> parts = line.split(' ');
                m_window = parts.value(1).toULongLong();
                m_pid = parts.value(2).toLongLong();
            } else if (line.startsWith("TEXT ")) {
                m_text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
            }
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    quint64 m_window = 0;
    qint64 m_pid = 0;
    QString m_text;
};

// What another X client reads from the clipboard (xclip), while this
// process keeps answering selection requests.
inline QByteArray xclipRead(const QStringList& extra = {})
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), QStringList{QStringLiteral("-o"), QStringLiteral("-selection"),
                                                     QStringLiteral("clipboard")} + extra);
    if (!spinUntil([&] { return xclip.state() == QProcess::NotRunning; }))
        xclip.kill();
    return xclip.readAllStandardOutput();
}

} // namespace qo::test
