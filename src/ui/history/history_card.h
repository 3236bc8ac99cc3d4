/*
 * A list card for one history record that keeps its own selection and hover state; the selection
 * is set from outside, while pointer events drive the hover through fadeTo and tick.
 */
#pragma once

#include "ui/history/history_model.h"

#include <QFrame>

class QLabel;
class QTimer;

namespace qo::ui::history {

class HistoryDialog;

// One card of the list. Paints its own fill and border; the hover fades in
// and out over FILTER_TRANSITION_SECONDS.
class HistoryCard : public QFrame {
    Q_OBJECT
public:
    // The entry is read for the label texts during construction and not kept, so a changed record
    // needs a new card.
    HistoryCard(HistoryDialog* dialog, int index, const HistoryEntry& entry, int previewChars, QWidget* parent);
    ~HistoryCard() override;

    int index() const { return m_index; }
    double hover() const { return m_hover; }
    bool selected() const { return m_selected; }
    void set_selected(bool selected);
    QColor fill() const;
    QColor edge() const;
    QLabel* preview_label() const { return m_preview; }
    QLabel* time_label() const { return m_time; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fadeTo(double target);
    void tick();

    HistoryDialog* m_dialog;
    int m_index;
    bool m_selected = false;
    // Mix factor between the plain colours (0) and the hover colours (1).
    double m_hover = 0.0;
    // The value of m_hover when the current fade began; with m_target and m_startMs it fixes the
    // whole curve.
    double m_start = 0.0;
    double m_target = 0.0;
    qint64 m_startMs = 0;
    QTimer* m_fade = nullptr;
    QLabel* m_time = nullptr;
    QLabel* m_preview = nullptr;
};

} // namespace qo::ui::history
