// What one animation tick costs against the 16 ms the window's timer allows:
// a spinner tick (new frame, painted), a filter button's hover-fade tick and
// one drag step of the slim scrollbar over a scroll area. Prints the median
// of each as a share of 16 ms at device pixel ratio 1 and 2 (the second run
// is this program again with QT_SCALE_FACTOR=2). Runs offscreen unless
// QT_QPA_PLATFORM says otherwise.

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/smooth_spinner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QScrollArea>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo::ui;

namespace {

constexpr int kRuns = 301;
constexpr double kTickMicros = 16000.0;

double medianMicros(const std::function<void(int)>& step)
{
    for (int i = 0; i < 20; ++i)
        step(i);
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        step(i + 20);
        times.push_back(timer.nsecsElapsed() / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void print(const char* what, double micros)
{
    std::printf("  %-34s %7.1f us  %5.2f %% of a 16 ms tick\n", what, micros, 100.0 * micros / kTickMicros);
}

// Counts its paints, so the figure is known to include them.
class CountingSpinner : public SmoothSpinner {
public:
    using SmoothSpinner::SmoothSpinner;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        SmoothSpinner::paintEvent(event);
    }
};

double spinnerTick()
{
    QWidget window;
    hub::initialize_window(&window);
    CountingSpinner spinner(&window);
    window.resize(80, 80);
    window.show();
    QApplication::processEvents();
    // 16 ms apart, as the owners tick: each call lands on a new frame of 84 or
    // repeats one; the first revolution fills the frame cache as in use.
    const double micros = medianMicros([&](int i) {
        spinner.set_phase(i * 0.016);
        spinner.repaint();
    });
    if (spinner.paints < kRuns)
        std::printf("  (the spinner painted only %d times)\n", spinner.paints);
    return micros;
}

double filterFadeTick()
{
    QWidget window;
    hub::initialize_window(&window);
    hub::FilterButton button(QStringLiteral("진료 의뢰서"), &window);
    button.resize(140, 34);
    window.resize(200, 60);
    window.show();
    QApplication::processEvents();
    double clock = 0.0;
    hub::FilterButton::set_clock([&clock] { return clock; });
    QTimer* timer = button.findChild<QTimer*>();
    return medianMicros([&](int i) {
        if (!button.transition_running()) {
            // Start a fresh fade in or out and leave its first tick to the loop below.
            if (i % 2 == 0) {
                QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
                QApplication::sendEvent(&button, &enter);
            } else {
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(&button, &leave);
            }
        }
        clock += 0.016;
        if (timer && timer->isActive()) {
            QTimerEvent tick(timer->timerId());
            QApplication::sendEvent(timer, &tick);
        }
        button.repaint();
    });
}

double scrollbarDragStep()
{
    QWidget window;
    hub::initialize_window(&window);
    QScrollArea area(&window);
    auto* content = new QWidget;
    content->setFixedSize(300, 20000);
    area.setWidget(content);
    area.setGeometry(0, 0, 300, 600);
    SlimScrollbar bar(&window);
    bar.setGeometry(300, 0, 16, 600);
    drive_scroll_area(&bar, &area);
    window.resize(316, 600);
    window.show();
    QApplication::processEvents();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(8, 10), bar.mapToGlobal(QPointF(8, 10)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bar, &press);
    return medianMicros([&](int i) {
        const double y = 10 + (i % 400);
        QMouseEvent move(QEvent::MouseMove, QPointF(8, y), bar.mapToGlobal(QPointF(8, y)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&bar, &move);
        bar.repaint();
        area.viewport()->repaint();
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool child = qEnvironmentVariableIsSet("QO_BENCH_SCALED_RUN");
    QApplication app(argc, argv);
    std::printf("device pixel ratio %.2f, median of %d ticks\n", app.devicePixelRatio(), kRuns);
    print("spinner tick", spinnerTick());
    print("filter fade tick", filterFadeTick());
    print("scrollbar drag step (with its area)", scrollbarDragStep());
    std::fflush(stdout);
    if (child)
        return 0;
    QProcess scaled;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    env.insert(QStringLiteral("QO_BENCH_SCALED_RUN"), QStringLiteral("1"));
    scaled.setProcessEnvironment(env);
    scaled.setProcessChannelMode(QProcess::ForwardedChannels);
    scaled.start(QCoreApplication::applicationFilePath(), {});
    scaled.waitForFinished(-1);
    return scaled.exitCode();
}
