#pragma once
// The scrolling dose page of the dose viewer: two summary cards, an optional
// alert strip, the renal table in a bounded scrolling frame, the foldable Mix
// card, the grouped notes and the fixed disclaimer. It draws a DoseView and
// keeps no data of its own.

#include "core/medication/dose_view.h"

#include <QWidget>

class QFrame;
class QGridLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qo::ui {
class SlimScrollbar;
namespace hub {
class Button;
class Panel;
} // namespace hub
} // namespace qo::ui

namespace qo::ui::medication {

class DosePanel : public QWidget {
    Q_OBJECT
public:
    explicit DosePanel(QWidget* parent = nullptr);

    // Replaces everything the previous call drew and scrolls to the top.
    void render(const qo::medication::DoseView& view, bool bundle);
    // A page that cannot be drawn: the reason in the alert strip, nothing else.
    void render_unavailable(const QString& reason);
    void toggle_mix();

    bool mix_open() const { return m_mixOpen; }
    QString page_hint() const;
    QString table_hint() const;
    QScrollArea* page_area() const { return m_page; }
    QScrollArea* table_area() const { return m_table; }
    // Texts of the table body, row by row (for checks and the benchmark).
    QList<QStringList> table_texts() const;
    QStringList note_texts() const;
    QString alert_text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void renderTable(const qo::medication::DoseView& view);
    void renderNotes(const qo::medication::DoseView& view);
    void renderMix(const qo::medication::DoseView& view);
    void applyColumnWidths();
    void updateTableHeight();
    void updateHint(QScrollArea* area, QLabel* label, const QString& word);

    QScrollArea* m_page;
    QWidget* m_content;
    QLabel* m_cardTitles[2];
    QLabel* m_cardValues[2];
    QLabel* m_alert;
    QLabel* m_caption;
    QFrame* m_tableFrame;
    QWidget* m_header;
    QGridLayout* m_headerGrid;
    QScrollArea* m_table;
    QWidget* m_body = nullptr;
    QLabel* m_tableHint;
    QWidget* m_mixBlock;
    hub::Button* m_fold;
    hub::Panel* m_mixCard;
    QWidget* m_mixContent = nullptr;
    QWidget* m_notes;
    QWidget* m_notesContent = nullptr;
    QLabel* m_pageHint;
    bool m_mixOpen = true;
    QList<QStringList> m_rows;
    QStringList m_noteLines;
};

} // namespace qo::ui::medication
