#pragma once
// A one-line label that gives up width instead of widening its window: the
// text is drawn cut with "…" to the width it gets, and shown whole as its
// tooltip while cut. text() keeps the whole text.

#include <QLabel>

namespace qo::ui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // True while the drawn text is shorter than text().
    bool elided() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace qo::ui
