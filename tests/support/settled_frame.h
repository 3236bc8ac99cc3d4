#pragma once
// Waiting for a window's paint instead of sleeping before a click or a
// screenshot: a picture is taken again and again until two in a row are alike
// and it shows more than one colour (a window mapped but not yet painted is
// one flat colour). Then what a click or a pixel check finds is what stays.

#include <QImage>
#include <QProcess>
#include <QString>
#include <QtTest>

namespace qo::test {

inline bool paintedPicture(const QImage& picture)
{
    if (picture.isNull())
        return false;
    const QRgb first = picture.pixel(0, 0);
    for (int y = 0; y < picture.height(); y += 4)
        for (int x = 0; x < picture.width(); x += 4)
            if (picture.pixel(x, y) != first)
                return true;
    return false;
}

// take() again and again until the picture holds still; the last one, or a
// null image at the time-out. The limits here are deadlines for a loaded
// machine (another process's first paint can take long there); a picture
// that holds early ends the wait early.
template <typename Take>
QImage settledPicture(Take take, int timeoutMs = 60000)
{
    QImage last;
    QImage settled;
    const bool held = QTest::qWaitFor(
        [&] {
            QImage now = take();
            if (!now.isNull() && now == last && paintedPicture(now))
                settled = now;
            last = std::move(now);
            return !settled.isNull();
        },
        timeoutMs);
    return held ? settled : QImage();
}

// What an X window (of any process) shows on screen now, through
// ImageMagick's import; null when it could not be taken.
inline QImage windowPicture(const QString& window)
{
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")});
    if (!import.waitForFinished(10000) || import.exitStatus() != QProcess::NormalExit || import.exitCode() != 0) {
        import.kill();
        import.waitForFinished(1000);
        return QImage();
    }
    return QImage::fromData(import.readAllStandardOutput(), "PNG");
}

// Waits until the window's first frame is drawn and holds still.
inline bool waitForSettledFrame(const QString& window, int timeoutMs = 60000)
{
    return !settledPicture([&] { return windowPicture(window); }, timeoutMs).isNull();
}

} // namespace qo::test
