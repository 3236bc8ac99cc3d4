// The floor for a cold overlay: the plainest Qt program that does what the
// overlay child does before the user can select, started fresh. It reads the
// screen with Qt's own grab and shows it dimmed in one frameless full-screen
// window over everything. Ends at the end of its standard input.

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <unistd.h>

namespace {

class BareOverlay : public QWidget {
public:
    explicit BareOverlay(QPixmap picture)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint)
        , m_picture(std::move(picture))
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::CrossCursor);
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
    BareOverlay window(screen->grabWindow(0));
    window.setGeometry(screen->geometry());
    window.show();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}
