/*
 * Plays both the user and the caller of a capture-overlay child process: it starts the child,
 * moves the pointer through xdotool, then reads and checks what the child printed. A test calls
 * startOverlay, waits with waitForWindow before sending pointer input, calls drag or pressAndMove,
 * and ends with finishOverlay, whose image can go through pngFromBase64 and samePixels. The
 * xdotool helpers run through runTool and keep no state here. The pressed button lives in the X
 * server, so after pressAndMove it stays down until something releases it.
 */
#include "overlay_driver.h"

#include "temp_home.h"

#include <QTest>
#include <QRegularExpression>

namespace qo::test {

QImage patternImage(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        // RGB32 takes four bytes a pixel, so a row can be written as QRgb. Red and green hold the
        // low 8 bits of x and y, blue the next 4 of each: (700, 600) gives 188, 88 and 0x22.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb(x & 0xff, y & 0xff, ((x >> 8) & 0x0f) | (((y >> 8) & 0x0f) << 4));
    }
    return image;
}

bool runTool(const QString& program, const QStringList& arguments, QByteArray* output, int timeoutMs)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(program, arguments);
    // Start and end each get the full limit, so a call can last nearly twice timeoutMs.
    if (!tool.waitForStarted(timeoutMs) || !tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished();
        return false;
    }
    // The output is handed over before the exit code is judged, because visibleWindows reads it
    // whatever the result.
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

bool xdotool(const QStringList& arguments)
{
    return runTool(QStringLiteral("xdotool"), arguments);
}

QStringList visibleWindows(qint64 pid)
{
    QByteArray output;
    // Exit status 1 just means "none found".
    runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)}, &output);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool waitForWindow(qint64 pid, int timeoutMs)
{
    return QTest::qWaitFor([pid] { return !visibleWindows(pid).isEmpty(); }, timeoutMs);
}

static QStringList moveTo(const QPoint& point)
{
    return {"mousemove", QString::number(point.x()), QString::number(point.y())};
}

bool pressAndMove(const QPoint& from, const QPoint& to)
{
    const QPoint middle = (from + to) / 2;
    // A single xdotool run carries the press and both moves, which keeps their order. From (300,
    // 400) to (600, 520) the middle stop is (450, 460).
    return xdotool(moveTo(from) + QStringList{"mousedown", "1"} + moveTo(middle) + moveTo(to));
}

bool drag(const QPoint& from, const QPoint& to)
{
    return pressAndMove(from, to) && xdotool({"mouseup", "1"});
}

std::unique_ptr<QProcess> startOverlay(const QStringList& options, const QProcessEnvironment& environment)
{
    auto child = std::make_unique<QProcess>();
    child->setProcessEnvironment(environment);
    child->setProgram(quillorbitExe());
    child->setArguments(QStringList{"--internal-capture-overlay"} + options);
    child->start();
    // Once the child has started, processId() is valid for the window searches.
    child->waitForStarted(60000);
    return child;
}

Json finishOverlay(QProcess& child, QString* problem, int* exitCode)
{
    if (!child.waitForFinished(120000)) {
        *problem = QStringLiteral("the overlay did not end");
        child.kill();
        child.waitForFinished();
        return nullptr;
    }
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    const QByteArray output = child.readAllStandardOutput();
    // A second line, or a last line without its newline, is refused before any parsing.
    if (!output.endsWith('\n') || output.count('\n') != 1) {
        *problem = QStringLiteral("not one line: ") + QString::fromUtf8(output.left(300)) +
                   QStringLiteral(" / stderr: ") + QString::fromUtf8(child.readAllStandardError());
        return nullptr;
    }
    for (const char c : output) {
        // Where char is signed, bytes from 0x80 up are negative and would slip past the comparison
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
            *problem = QStringLiteral("non-ASCII output");
            return nullptr;
        }
    }
    const std::optional<Json> line = json::tryParse(output);
    if (!line || !line->is_object()) {
        *problem = QStringLiteral("not a JSON object: ") + QString::fromUtf8(output.left(300));
        return nullptr;
    }
    return *line;
}

QImage pngFromBase64(const Json& value)
{
    if (!value.is_string())
        return {};
    QImage image;
    image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>())), "PNG");
    return image;
}

bool samePixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return false;
    // QImage's == also compares the format, which a decoded PNG need not share with the picture it
    // is held against.
    return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

} // namespace qo::test
