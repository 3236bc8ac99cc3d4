#include "ui/toolkit/paint_batch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace qo::ui {

namespace {
const char* const kBatchProperty = "_quillorbit_paint_batch";
}

bool paint_batch_open(const QWidget* root) { return root && root->property(kBatchProperty).toBool(); }

PaintBatch::PaintBatch(QWidget* root) : m_root(root), m_uncaught(std::uncaught_exceptions())
{
    if (!root || paint_batch_open(root) || !root->updatesEnabled())
        return;
    root->setProperty(kBatchProperty, true);
    root->setUpdatesEnabled(false);
    m_owner = true;
}

PaintBatch::~PaintBatch()
{
    if (!m_owner || !m_root)
        return;
    QWidget* root = m_root;
    root->setProperty(kBatchProperty, false);
    root->setUpdatesEnabled(true); // marks the whole window for one repaint
    if (std::uncaught_exceptions() > m_uncaught)
        return; // the body failed: painting is back on, nothing more is done
    if (!root->isVisible())
        return;
    // Lay the rebuilt page out before its one paint, so no half-placed state shows.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    root->repaint();
}

} // namespace qo::ui
