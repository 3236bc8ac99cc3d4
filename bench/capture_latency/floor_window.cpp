// The floor for showing the overlay: an already running Qt process with its
// full-screen window already built shows it on request, painting a picture
// of the screen it holds in memory with the overlay's dimming. Reads "show"
// and "hide" lines on standard input; ends at the end of input.

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

class FloorWindow : public QWidget {
public:
    explicit FloorWindow(QPixmap picture)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint)
        , m_picture(std::move(picture))
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.drawPixmap(event->rect(), m_picture, event->rect());
        painter.fillRect(event->rect(), QColor(28, 28, 28, 77));
    }

private:
    QPixmap m_picture;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    FloorWindow window(screen->grabWindow(0));
    window.setGeometry(screen->geometry());
    window.winId(); // built before any request, as a prewarmed overlay is
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64];
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        line[n] = 0;
        if (std::strncmp(line, "show", 4) == 0)
            window.show();
        else
            window.hide();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
