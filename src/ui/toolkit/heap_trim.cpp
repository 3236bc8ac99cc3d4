#include "ui/toolkit/heap_trim.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <malloc.h>

namespace qo::ui {

namespace {

// Long enough for a hide's own clean-up and a quick re-show to pass first.
constexpr int kQuietMs = 1000;

class HeapTrimmer : public QObject {
public:
    explicit HeapTrimmer(QObject* parent) : QObject(parent)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(kQuietMs);
        connect(&m_timer, &QTimer::timeout, this, [] { ::malloc_trim(0); });
        m_timer.start(); // fires once the event loop runs: start-up is over
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            m_timer.start();
        return false;
    }

private:
    QTimer m_timer;
};

} // namespace

void trim_heap_when_idle(QApplication& app) { app.installEventFilter(new HeapTrimmer(&app)); }

} // namespace qo::ui
