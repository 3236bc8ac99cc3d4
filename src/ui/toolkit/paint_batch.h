#pragma once
// Rebuilding a window's content without showing its intermediate states:
// while a batch is open the window does not repaint; when the outermost batch
// closes the window is laid out and painted once.

#include <QPointer>
#include <exception>
#include <utility>

class QWidget;

namespace qo::ui {

class PaintBatch {
public:
    // Batches opened inside another on the same window act as one: only the
    // outermost re-enables painting. A window whose painting someone else
    // switched off is left as it is.
    explicit PaintBatch(QWidget* root);
    ~PaintBatch();
    PaintBatch(const PaintBatch&) = delete;
    PaintBatch& operator=(const PaintBatch&) = delete;

    // True for the batch that switched painting off (the outermost one).
    bool owner() const { return m_owner; }

private:
    QPointer<QWidget> m_root;
    bool m_owner = false;
    int m_uncaught;
};

// True while a batch is open on `root`.
bool paint_batch_open(const QWidget* root);

// Runs `body` inside a batch on `root`; an exception of the body still closes
// the batch and then reaches the caller.
template <class Body>
decltype(auto) window_paint_batch(QWidget* root, Body&& body)
{
    PaintBatch batch(root);
    return std::forward<Body>(body)();
}

} // namespace qo::ui
