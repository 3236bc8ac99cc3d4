#pragma once
// Where an X window of any process lies on the screen, as xwininfo reports
// it: the absolute origin of its own (client) area, inside whatever frame a
// window manager draws, and its size, in device pixels. Tests measure and
// click windows with this alone: xdotool's getwindowgeometry adds the
// client's offset inside the frame once more, so under a window manager it
// reads every window a title bar low.

#include <QMap>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

namespace qo::test {

// The window's client area on the root window; a null rectangle when the
// window is gone or xwininfo failed.
inline QRect clientGeometry(const QString& window)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    if (!xwininfo.waitForFinished(10000) || xwininfo.exitStatus() != QProcess::NormalExit || xwininfo.exitCode() != 0) {
        xwininfo.kill();
        xwininfo.waitForFinished(1000);
        return {};
    }
    // "  Absolute upper-left X:  24", "  Width: 640", ...
    QMap<QString, int> values;
    for (const QString& line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        bool ok = false;
        const int value = line.section(QLatin1Char(':'), 1).trimmed().toInt(&ok);
        if (ok)
            values.insert(line.section(QLatin1Char(':'), 0, 0).trimmed(), value);
    }
    const QStringList keys{QStringLiteral("Absolute upper-left X"), QStringLiteral("Absolute upper-left Y"),
                           QStringLiteral("Width"), QStringLiteral("Height")};
    for (const QString& key : keys)
        if (!values.contains(key))
            return {};
    return QRect(values[keys[0]], values[keys[1]], values[keys[2]], values[keys[3]]);
}

} // namespace qo::test
