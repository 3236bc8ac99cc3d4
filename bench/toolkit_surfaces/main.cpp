// What the rounded surfaces cost against plain frames of the same layout:
// one resize step of a window-sized panel, and one paint of a list of 40
// cards. Prints the median time of each and the ratio to plain QFrames.
// Runs offscreen unless QT_QPA_PLATFORM says otherwise; set QT_SCALE_FACTOR
// to measure at another device pixel ratio.

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo::ui;

namespace {

// Odd, so the sorted middle is a true median: index 61 / 2 = 30 leaves 30 samples on either side.
constexpr int kRuns = 61;

// Calls the step 66 times in all, the first five untimed. The step must do its work before it
// returns, as anything left in the event queue goes unmeasured.
double medianMicros(const std::function<void()>& step)
{
    for (int i = 0; i < 5; ++i) // warm caches and the backing store
        step();
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        step();
        times.push_back(timer.nsecsElapsed() / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Returns the inner body, not the frame, so that window() can fill it and reach the card through
// parentWidget(), as it does with a Panel.
QFrame* plainCard(QWidget* parent, int padding)
{
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::Box);
    frame->setAutoFillBackground(true);
    QPalette p = frame->palette();
    p.setColor(QPalette::Window, hub::qcolor(hub::WHITE));
    frame->setPalette(p);
    auto* body = new QFrame(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->addWidget(body);
    return body;
}

QWidget* window(bool rounded, int cards)
{
    auto* root = new QWidget;
    hub::initialize_window(root);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(6);
    for (int i = 0; i < cards; ++i) {
        // Both kinds get the same number, 18 for a single panel and 8 for list cards, so the
        // layouts stay comparable.
        QWidget* body = rounded ? (new hub::Panel(root, cards > 1 ? 8 : 18))->body() : plainCard(root, cards > 1 ? 8 : 18);
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(new QLabel(QStringLiteral("2026-12-14 09:%1 · 진료 의뢰서").arg(i, 2, 10, QLatin1Char('0')), body));
        // Adds the card that holds the body; adding the body itself would pull it out of its card.
        layout->addWidget(body->parentWidget());
    }
    return root;
}

struct Figures {
    // Both are medians in microseconds.
    double resize;
    double list;
};

Figures measure(bool rounded)
{
    Figures f{};
    {
        // The root has no parent, so this pointer owns it, and the block destroys it before the
        // list window exists.
        std::unique_ptr<QWidget> w(window(rounded, 1));
        w->resize(1200, 800);
        w->show();
        QApplication::processEvents();
        int step = 0;
        f.resize = medianMicros([&] {
            ++step;
            // Alternates 1201x801 and 1200x800, so each call really changes the size; an unchanged
            // size would trigger no layout.
            w->resize(1200 + (step % 2), 800 + (step % 2)); // one drag step
            // Delivers pending layout requests first, so that the immediate repaint draws the new
            // geometry.
            QApplication::sendPostedEvents();
            w->repaint();
        });
    }
    {
        std::unique_ptr<QWidget> w(window(rounded, 40));
        // 1760 px high, 44 per card with its spacing.
        w->resize(640, 40 * 44);
        w->show();
        QApplication::processEvents();
        f.list = medianMicros([&] { w->repaint(); });
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    // Must precede QApplication, which loads the platform plug-in when constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Figures plain = measure(false);
    const Figures rounded = measure(true);
    std::printf("device pixel ratio %.2f, median of %d runs\n", app.devicePixelRatio(), kRuns);
    std::printf("panel resize step (1200x800): plain %.0f us, rounded %.0f us, ratio %.2f\n", plain.resize,
                rounded.resize, rounded.resize / plain.resize);
    std::printf("40-card list paint:            plain %.0f us, rounded %.0f us, ratio %.2f\n", plain.list, rounded.list,
                rounded.list / plain.list);
    return 0;
}
