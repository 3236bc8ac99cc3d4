// What showing the document picker costs: a one-shot start of the built
// executable until its window is painted (the cold figure a resident picker
// saves), building and painting the window in process, and prepare() before a
// show with 50 user purposes against none, unchanged and after a saved order.
// Needs an X display (run under xvfb-run); prints medians in milliseconds.

#include "ui/picker/document_picker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo;
using namespace qo::ui::picker;

namespace {

// The callback returns its own time, so it can keep preparation and clean-up out of the figure.
// Needs at least one run; the odd counts used here (5, 11, 31) give a true middle value, such as
// index 2 of 5.
double medianMs(int runs, const std::function<double()>& once)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(once());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Numbers start at 1 in both the label and the id; a count of 0 gives an empty list.
documents::DocumentOptions purposes(int count)
{
    documents::DocumentOptions out;
    for (int i = 0; i < count; ++i)
        out.append({QStringLiteral("내 문서 %1").arg(i + 1), QStringLiteral("document_custom_p%1").arg(i + 1)});
    return out;
}

// Looks for one exact colour anywhere on the primary screen, so nothing else on the display may
// show it. Testing every second pixel both ways reads a quarter of the screen and still hits any
// solid patch of 2 by 2 pixels.
bool badgeOnScreen()
{
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    // The mask removes the alpha byte, so only red, green and blue are compared.
    const QRgb wanted = QColor(QStringLiteral("#F1E7ED")).rgb() & 0xffffff;
    for (int y = 0; y < screen.height(); y += 2)
        for (int x = 0; x < screen.width(); x += 2)
            if ((screen.pixel(x, y) & 0xffffff) == wanted)
                return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    // Set before the child starts, because it inherits this environment.
    qputenv("QUILLORBIT_BASE_DIR", dir.path().toUtf8());
    qputenv("APPDATA", dir.path().toUtf8());

    const double cold = medianMs(5, [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess child;
        child.start(QStringLiteral(QUILLORBIT_EXE), {QStringLiteral("--internal-document-picker")});
        // Each round costs a screen grab plus a 5 ms wait, which limits how finely the start is
        // timed. A window that isn't found within 20 s enters the median as about 20,000 ms.
        while (!badgeOnScreen() && timer.elapsed() < 20000)
            QTest::qWait(5);
        const double ms = timer.nsecsElapsed() / 1e6;
        child.kill();
        // The old window has to be off the screen before the next run, or its badge would end that
        // run's wait at once.
        child.waitForFinished();
        QTest::qWait(100);
        return ms;
    });
    std::printf("one-shot start -> painted (executable): %8.1f ms\n", cold);

    for (int count : {0, 50}) {
        const double build = medianMs(11, [&] {
            QElapsedTimer timer;
            timer.start();
            DocumentPicker::Setup setup;
            setup.purposes = [count] { return purposes(count); };
            setup.baseDir = dir.path();
            DocumentPicker picker(std::move(setup));
            picker.show();
            (void)QTest::qWaitForWindowExposed(&picker);
            // Renders the widget into a pixmap, so a full paint is inside the time even if the
            // exposed window hasn't drawn yet. The picker is destroyed only after the return value
            // is computed, so its teardown isn't counted.
            picker.grab();
            return timer.nsecsElapsed() / 1e6;
        });
        std::printf("build + paint in process, %2d purposes:  %8.1f ms\n", count, build);
    }

    // Both rounds below share this file, so the round with 50 purposes starts with the order saved
    // last in the round with none.
    const QString orderFile = dir.filePath(QStringLiteral("document_order.json"));
    for (int count : {0, 50}) {
        DocumentPicker::Setup setup;
        setup.purposes = [count] { return purposes(count); };
        setup.orderFile = orderFile;
        setup.baseDir = dir.path();
        DocumentPicker picker(std::move(setup));
        picker.show();
        (void)QTest::qWaitForWindowExposed(&picker);
        // Nothing saves an order between these calls, so this is the cost of a prepare() that
        // finds no change.
        const double same = medianMs(31, [&] {
            QElapsedTimer timer;
            timer.start();
            picker.prepare();
            // Handles the events prepare() has queued, such as repaints, while the clock still
            // runs.
            QApplication::processEvents();
            return timer.nsecsElapsed() / 1e6;
        });
        bool flip = false;
        const double changed = medianMs(31, [&] {
            documents::DocumentOptions options = documents::document_options(setup.purposes);
            // Reverses the list in runs 1, 3, 5 and so on, so that successive runs save opposite
            // orders.
            if ((flip = !flip))
                std::reverse(options.begin(), options.end());
            // Saved before the clock starts: only the reaction to the new order is timed, not the
            // writing.
            documents::save_document_order(orderFile, options);
            QElapsedTimer timer;
            timer.start();
            picker.prepare();
            QApplication::processEvents();
            return timer.nsecsElapsed() / 1e6;
        });
        std::printf("prepare(), %2d purposes: unchanged %6.2f ms, after a new order %6.2f ms\n", count, same, changed);
    }
    return 0;
}
