/*
 * Draws a scrollable page for one DoseView: two summary cards, an alert, a dose table with a
 * nested scroll area, a foldable Mix block and grouped notes. The constructor builds the fixed
 * frame once. render() then refills the labels and replaces the table, notes and mix contents, and
 * render_unavailable() reuses it with an empty view. Table geometry follows the viewport width, so
 * column widths are set before the table height is measured, both after a render and when the
 * table viewport resizes. An event filter on the two viewports handles those resizes and passes
 * wheel steps from the table to the page, while scroll bar signals keep the two hint lines
 * current.
 */
#include "ui/medication/dose_panel.h"

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace qo::ui::medication {

namespace {

using qo::medication::DoseView;
using qo::medication::MixSection;
using namespace qo::ui::hub;

// Pixels moved per wheel event in eventFilter(), and the single step of both scroll bars.
constexpr int kScrollStep = 24;

// Colours through palettes, not style sheets: a page holds a few hundred
// labels and is rebuilt on every selection.
void paintGround(QWidget* widget, const char* ground)
{
    // A plain child widget does not paint its own background, so without auto-fill the Window
    // colour set below would not show.
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, qcolor(ground));
    widget->setPalette(palette);
}

// Plain text format keeps characters such as < in the dose data from being read as rich text.
// Without a parent, the label belongs to whichever layout's widget it is added to.
QLabel* label(const QString& text, int size, bool bold, const char* color, QWidget* parent = nullptr)
{
    auto* l = new QLabel(text, parent);
    l->setFont(font(size, bold));
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, qcolor(color));
    l->setPalette(palette);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Word wrap makes the label's height depend on its width, which is why updateTableHeight() has to
// ask the table layout for a height at a given width.
QLabel* wrapped(const QString& text, int size, bool bold, const char* color, QWidget* parent = nullptr)
{
    QLabel* l = label(text, size, bold, color, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QFrame* rule()
{
    auto* line = new QFrame;
    line->setFixedHeight(1);
    paintGround(line, LINE);
    return line;
}

// A plain scrolling area on `ground`, its own bar hidden behind a slim one.
QScrollArea* scrollArea(const char* ground, SlimScrollbar* bar)
{
    // The native vertical bar stays the source of the scroll position: the hints, the wheel
    // handling and the resets in render() all go through it. The caller still has to place the
    // slim bar in a layout.
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFocusPolicy(Qt::NoFocus);
    paintGround(area->viewport(), ground);
    area->verticalScrollBar()->setSingleStep(kScrollStep);
    drive_scroll_area(bar, area);
    return area;
}

// Empties a layout but keeps the layout object itself for reuse. Widgets are deleted at once, not
// deferred, so this must not run from a signal or event handler of a widget inside the layout.
void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Deleting a layout item does not delete the widget it wraps, so the widget goes first. A
        // nested layout is its own item: it is emptied by the recursion and then freed by the
        // delete below.
        if (QWidget* widget = item->widget())
            delete widget;
        else if (QLayout* child = item->layout())
            clearLayout(child);
        delete item;
    }
}

bool containsAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (text.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

// Returns the visible part of the content as top and bottom fractions. With range 0 to 300, page
// step 100 and value 150 the total is 400, giving 0.375 and 0.625. Content that fits has range 0
// to 0 and gives 0 and 1.
std::pair<double, double> fractions(const QScrollArea* area)
{
    const QScrollBar* bar = area->verticalScrollBar();
    const double total = bar->maximum() - bar->minimum() + bar->pageStep();
    if (total <= 0)
        return {0.0, 1.0};
    return {(bar->value() - bar->minimum()) / total, (bar->value() - bar->minimum() + bar->pageStep()) / total};
}

// A full-width chip, or one without an arrow, shows its text in one wrapping label. Otherwise the
// text is split at the first arrow, so "A → B" becomes a dark "A" and a purple "→ B" that takes
// the remaining width.
QWidget* chip(const QString& text, int span)
{
    auto* card = new Panel(nullptr, 0, qcolor(SOFT), std::nullopt, 6.0);
    auto* row = new QHBoxLayout(card->body());
    row->setContentsMargins(10, 6, 10, 6);
    const qsizetype arrow = text.indexOf(QStringLiteral("→"));
    if (span == qo::medication::MIX_COLUMNS || arrow < 0) {
        row->addWidget(wrapped(text, 9, true, INK));
        return card;
    }
    row->setSpacing(4);
    row->addWidget(label(text.left(arrow).trimmed(), 9, true, INK));
    row->addWidget(label(QStringLiteral("→ ") + text.mid(arrow + 1).trimmed(), 9, true, PURPLE), 1);
    return card;
}

} // namespace

DosePanel::DosePanel(QWidget* parent) : QWidget(parent)
{
    paintGround(this, BG);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The page and its slim bar share this row. The disclaimer and page hint are added to the
    // outer layout below it, so they stay in view while the page scrolls.
    auto* pageRow = new QHBoxLayout;
    pageRow->setSpacing(0);
    auto* pageBar = new SlimScrollbar;
    m_page = scrollArea(BG, pageBar);
    m_content = new QWidget;
    paintGround(m_content, BG);
    m_page->setWidget(m_content);
    pageRow->addWidget(m_page, 1);
    pageRow->addWidget(pageBar);
    outer->addLayout(pageRow, 1);

    auto* disclaimer = label(QStringLiteral("실제 처방은 감염 중증도, 감수성/MIC, 신기능 및 원내 프로토콜을 함께 확인하세요."), 8,
                             false, MUTED);
    disclaimer->setWordWrap(true);
    outer->addSpacing(7);
    outer->addWidget(disclaimer);
    outer->addSpacing(5);
    m_pageHint = label(QString(), 8, false, MUTED);
    outer->addWidget(m_pageHint);
    outer->addSpacing(4);

    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 10, 0, 12);
    column->setSpacing(0);

    // Summary cards.
    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    for (int i = 0; i < 2; ++i) {
        auto* card = new Panel(nullptr, 12);
        auto* body = new QVBoxLayout(card->body());
        body->setContentsMargins(0, 0, 0, 0);
        body->setSpacing(4);
        m_cardTitles[i] = label(QString(), 9, false, MUTED);
        m_cardValues[i] = wrapped(QString(), 12, true, i == 0 ? INK : PURPLE);
        body->addWidget(m_cardTitles[i]);
        body->addWidget(m_cardValues[i]);
        cards->addWidget(card, 1);
    }
    column->addLayout(cards);
    column->addSpacing(8);

    m_alert = wrapped(QString(), 9, false, PURPLE);
    paintGround(m_alert, SOFT);
    m_alert->setContentsMargins(12, 8, 12, 8);
    m_alert->hide();
    column->addWidget(m_alert);
    column->addSpacing(3);
    m_caption = label(QString(), 10, true, INK);
    column->addWidget(m_caption);
    column->addSpacing(8);

    // The table: a header row over a bounded scrolling body, one slim bar for both.
    // The 1 px margin shows the frame's LINE ground as its border.
    m_tableFrame = new QFrame;
    paintGround(m_tableFrame, LINE);
    auto* tableGrid = new QGridLayout(m_tableFrame);
    tableGrid->setContentsMargins(1, 1, 1, 1);
    tableGrid->setSpacing(0);
    m_header = new QWidget;
    paintGround(m_header, SOFT);
    m_headerGrid = new QGridLayout(m_header);
    m_headerGrid->setContentsMargins(0, 0, 0, 0);
    m_headerGrid->setSpacing(0);
    auto* tableBar = new SlimScrollbar;
    m_table = scrollArea(WHITE, tableBar);
    // A starting height until the first render, when updateTableHeight() replaces it with one
    // measured from the rows.
    m_table->setFixedHeight(static_cast<int>(std::lround(240 * ui_scale(this))));
    tableGrid->addWidget(m_header, 0, 0);
    tableGrid->addWidget(m_table, 1, 0);
    // The bar spans the header row and the body row. The header therefore has the same width as
    // the table viewport, which applyColumnWidths() relies on to line up the columns.
    tableGrid->addWidget(tableBar, 0, 1, 2, 1);
    m_tableHint = label(QString(), 8, false, MUTED);
    paintGround(m_tableHint, WHITE);
    m_tableHint->setContentsMargins(12, 4, 12, 4);
    tableGrid->addWidget(m_tableHint, 2, 0, 1, 2);
    column->addWidget(m_tableFrame);

    // The Mix block.
    m_mixBlock = new QWidget;
    auto* mix = new QVBoxLayout(m_mixBlock);
    mix->setContentsMargins(0, 16, 0, 4);
    mix->setSpacing(8);
    auto* mixHeader = new QHBoxLayout;
    mixHeader->addWidget(label(QStringLiteral("Mix 용법"), 10, true, INK));
    mixHeader->addStretch(1);
    m_fold = new Button(QStringLiteral("접기"));
    // Room for seven digits, so the button need not change width between its shorter and longer
    // caption.
    m_fold->setMinimumWidth(m_fold->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 7);
    connect(m_fold, &QPushButton::clicked, this, &DosePanel::toggle_mix);
    mixHeader->addWidget(m_fold);
    mix->addLayout(mixHeader);
    m_mixCard = new Panel(nullptr, 12);
    auto* mixBody = new QVBoxLayout(m_mixCard->body());
    // renderMix() finds this layout again through the card's body and puts its content there, so
    // it has to exist before the first render.
    mixBody->setContentsMargins(0, 0, 0, 0);
    mix->addWidget(m_mixCard);
    column->addWidget(m_mixBlock);

    m_notes = new QWidget;
    auto* notes = new QVBoxLayout(m_notes);
    notes->setContentsMargins(0, 18, 0, 12);
    m_notes->hide();
    column->addWidget(m_notes);
    // Takes up spare height, so short content stays at the top of the page.
    column->addStretch(1);

    // Qt delivers a scroll area's wheel and resize events to its viewport, so the filter goes
    // there and not on the area. It is installed after both areas exist because eventFilter()
    // dereferences both.
    m_page->viewport()->installEventFilter(this);
    m_table->viewport()->installEventFilter(this);
    // Two signals are needed: the value changes on scrolling, but new content or a resize may
    // change just the range and leave the value at 0.
    auto watchHints = [this](QScrollArea* area, QLabel* hint, const QString& word) {
        auto update = [this, area, hint, word] { updateHint(area, hint, word); };
        connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, update);
        connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, update);
    };
    watchHints(m_page, m_pageHint, QStringLiteral("본문"));
    watchHints(m_table, m_tableHint, QStringLiteral("용량표"));
}

// Shows a view from the top of the page. The table body is replaced first, then its columns are
// sized, then its height is measured, since wrapped rows grow taller in narrower columns.
void DosePanel::render(const DoseView& view, bool bundle)
{
    setUpdatesEnabled(false);
    for (int i = 0; i < 2; ++i) {
        // value() gives an empty pair when the view has fewer than two summary entries, which
        // blanks that card instead of reading out of range.
        const auto pair = view.summary.value(i);
        m_cardTitles[i]->setText(pair.first);
        m_cardValues[i]->setText(pair.second);
    }
    m_alert->setText(view.alert);
    m_alert->setVisible(!view.alert.isEmpty());
    m_caption->setText(bundle ? QStringLiteral("CRAB treatment · 약제별 신기능 참고") : QStringLiteral("신기능별 용량표"));
    // Brings back the three parts that render_unavailable() may have hidden for the previous
    // selection.
    m_caption->show();
    m_tableFrame->show();
    m_mixBlock->show();
    renderTable(view);
    renderNotes(view);
    renderMix(view);
    setUpdatesEnabled(true);
    applyColumnWidths();
    updateTableHeight();
    m_table->verticalScrollBar()->setValue(0);
    m_page->verticalScrollBar()->setValue(0);
}

// Rendering an empty view first drops the old rows, notes and mix, so the accessors do not report
// the previous selection. The hiding has to come after it because render() shows these parts
// again.
void DosePanel::render_unavailable(const QString& reason)
{
    DoseView empty;
    empty.alert = reason;
    render(empty, false);
    m_caption->hide();
    m_tableFrame->hide();
    m_mixBlock->hide();
}

// Content row r goes to grid row 2r and its separator line to 2r + 1, so row 3 uses grid rows 6
// and 7. Headers beyond the third are ignored, and cells a row lacks come out empty.
void DosePanel::renderTable(const DoseView& view)
{
    clearLayout(m_headerGrid);
    for (int c = 0; c < view.headers.size() && c < 3; ++c) {
        QLabel* head = wrapped(view.headers[c], 9, true, PURPLE);
        head->setContentsMargins(12, 8, 12, 8);
        m_headerGrid->addWidget(head, 0, c);
    }
    // Kept for table_texts(), which returns the row data and does not read the labels back.
    m_rows = view.rows;
    // A fresh body each time: the old one goes with everything it held.
    m_body = new QWidget;
    paintGround(m_body, WHITE);
    auto* grid = new QGridLayout(m_body);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const QStringList noteWords{QStringLiteral("참고"), QStringLiteral("확인 사항"), QStringLiteral("적용 조건")};
    for (int r = 0; r < view.rows.size(); ++r) {
        const QStringList& row = view.rows[r];
        const QString first = row.value(0);
        // The first cell decides how a row looks. A section title wins over a note word, and both
        // kinds use two cells, the second stretched over columns 1 and 2.
        const bool section = view.sections.contains(first);
        const bool note = !section && noteWords.contains(first);
        // A substring match, so a longer label that contains "CRRT" counts too. It turns the first
        // cell purple, even in a note row, and leaves the other cells as they were.
        const bool dialysis = containsAny(first, {"HD", "CRRT", "CAPD"});
        const int cells = (section || note) ? 2 : 3;
        for (int c = 0; c < cells; ++c) {
            const char* ground = section ? SOFT : (c == 2 ? BG : WHITE);
            const char* ink = (section || (c == 0 && dialysis)) ? PURPLE : (note ? MUTED : INK);
            QLabel* cell = wrapped(row.value(c), 9, section, ink);
            paintGround(cell, ground);
            cell->setContentsMargins(12, 9, 12, 9);
            grid->addWidget(cell, 2 * r, c, 1, (c == 1 && cells == 2) ? 2 : 1);
        }
        grid->addWidget(rule(), 2 * r + 1, 0, 1, 3);
    }
    // The layout has to be in place before this call, or the scroll area would not size the new
    // body properly.
    m_table->setWidget(m_body); // deletes the previous body
}

// Rebuilds the notes from scratch. Groups without lines are dropped first, so no heading stands
// alone and the whole block hides when nothing is left.
void DosePanel::renderNotes(const DoseView& view)
{
    QList<qo::medication::NoteGroup> groups;
    for (const auto& group : view.note_groups) {
        if (!group.lines.isEmpty())
            groups << group;
    }
    m_noteLines.clear();
    delete m_notesContent;
    // The early return below leaves no new content, and the next call begins by deleting this
    // member, so it must not keep the old address.
    m_notesContent = nullptr;
    if (groups.isEmpty()) {
        m_notes->hide();
        return;
    }
    m_notesContent = new QWidget;
    auto* column = new QVBoxLayout(m_notesContent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(rule());
    column->addSpacing(14);
    column->addWidget(label(QStringLiteral("확인 사항"), 10, true, INK));
    column->addSpacing(10);
    for (const auto& group : groups) {
        if (!group.name.isEmpty()) {
            column->addSpacing(6);
            column->addWidget(wrapped(group.name, 9, true, PURPLE));
            column->addSpacing(6);
        }
        for (const QString& line : group.lines) {
            auto* row = new QHBoxLayout;
            row->setContentsMargins(2, 0, 0, 0);
            row->setSpacing(8);
            QLabel* bullet = label(QStringLiteral("•"), 9, false, INK);
            bullet->setAlignment(Qt::AlignTop);
            row->addWidget(bullet, 0, Qt::AlignTop);
            row->addWidget(wrapped(line, 9, false, INK), 1);
            column->addLayout(row);
            column->addSpacing(8);
            m_noteLines << line;
        }
    }
    // The outer widget and its layout stay for the panel's lifetime. Deleting the old content
    // above also took it out of this layout, so there is one content widget at a time.
    m_notes->layout()->addWidget(m_notesContent);
    m_notes->show();
}

// Builds one block per section: an optional label, the body for its kind, and an optional note
// marked with ※.
void DosePanel::renderMix(const DoseView& view)
{
    delete m_mixContent;
    m_mixContent = new QWidget;
    auto* column = new QVBoxLayout(m_mixContent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    for (const MixSection& section : view.mixing) {
        auto* block = new QVBoxLayout;
        block->setSpacing(6);
        if (!section.label.isEmpty())
            block->addWidget(wrapped(section.label, 9, true, MUTED));
        switch (section.kind) {
        case MixSection::Kind::Chips: {
            auto* grid = new QGridLayout;
            grid->setHorizontalSpacing(6);
            grid->setVerticalSpacing(6);
            // Equal stretch gives the columns equal widths, so a chip's width follows from its
            // span.
            for (int c = 0; c < qo::medication::MIX_COLUMNS; ++c)
                grid->setColumnStretch(c, 1);
            int row = 0;
            int col = 0;
            for (const QString& item : section.items) {
                const int span = qo::medication::chip_span(item);
                // Chips fill rows from left to right and are not split. If MIX_COLUMNS were 6,
                // spans 2, 2 and 3 would put the first two at columns 0 and 2; then 4 + 3 exceeds
                // 6, so the third starts the next row. This relies on chip_span() not exceeding
                // MIX_COLUMNS.
                if (col + span > qo::medication::MIX_COLUMNS) {
                    ++row;
                    col = 0;
                }
                grid->addWidget(chip(item, span), row, col, 1, span);
                col += span;
                if (col >= qo::medication::MIX_COLUMNS) {
                    ++row;
                    col = 0;
                }
            }
            block->addLayout(grid);
            break;
        }
        case MixSection::Kind::Details: {
            auto* grid = new QGridLayout;
            grid->setHorizontalSpacing(8);
            grid->setVerticalSpacing(5);
            grid->setColumnStretch(1, 1);
            int row = 0;
            for (const auto& [name, value] : section.details) {
                QLabel* key = label(name, 9, true, MUTED);
                // A shared minimum of 13 digit widths lines up the value columns of separate
                // sections, unless a name is longer than that.
                key->setMinimumWidth(key->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 13);
                grid->addWidget(key, row, 0, Qt::AlignTop | Qt::AlignLeft);
                grid->addWidget(wrapped(value, 9, false, INK), row, 1);
                ++row;
            }
            block->addLayout(grid);
            break;
        }
        case MixSection::Kind::Text:
            for (const QString& item : section.items)
                block->addWidget(wrapped(item, 9, false, INK));
            break;
        }
        if (!section.note.isEmpty()) {
            block->addSpacing(2);
            block->addWidget(wrapped(QStringLiteral("※ ") + section.note, 8, false, PURPLE));
        }
        column->addLayout(block);
    }
    m_mixCard->body()->layout()->addWidget(m_mixContent);
    // The fold state outlives the content, so a card the user folded stays folded when another
    // view is rendered.
    m_mixCard->setVisible(m_mixOpen);
}

// Hides just the card; the Mix heading and this button stay, so the block can be opened again. The
// content is kept and need not be rebuilt.
void DosePanel::toggle_mix()
{
    m_mixOpen = !m_mixOpen;
    m_mixCard->setVisible(m_mixOpen);
    m_fold->setText(m_mixOpen ? QStringLiteral("접기") : QStringLiteral("펼치기"));
}

// Gives the header and body grids the same pixel widths, as they are separate layouts that would
// otherwise size themselves by their own text. The third column takes the rounding remainder: a
// width of 501 gives 150, 185 and 166, which add up to 501 again.
void DosePanel::applyColumnWidths()
{
    const int w = std::max(1, m_table->viewport()->width());
    const int widths[3] = {static_cast<int>(0.3 * w), static_cast<int>(0.37 * w),
                           w - static_cast<int>(0.3 * w) - static_cast<int>(0.37 * w)};
    // There is no body until the first render, but a resize can arrive before that, so the missing
    // grid is skipped.
    for (QGridLayout* grid : {m_headerGrid, m_body ? qobject_cast<QGridLayout*>(m_body->layout()) : nullptr}) {
        if (!grid)
            continue;
        for (int c = 0; c < 3; ++c) {
            grid->setColumnMinimumWidth(c, widths[c]);
            grid->setColumnStretch(c, 0);
        }
    }
    m_header->setFixedWidth(w);
}

// Fits the table to its rows between 48 pixels and a cap of 360 at 96 dpi, or 540 at 144 dpi. At
// 96 dpi, rows needing 700 pixels get 360 and scroll inside. The result depends on the width and
// not on the current height, so the resize it causes settles on the same value while the width
// holds.
void DosePanel::updateTableHeight()
{
    if (!m_body)
        return;
    const int w = std::max(1, m_table->viewport()->width());
    QLayout* layout = m_body->layout();
    int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : m_body->sizeHint().height();
    const QScreen* screen = this->screen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    const int cap = static_cast<int>(std::lround(360.0 * dpi / 96.0));
    m_table->setFixedHeight(std::max(48, std::min(wanted, cap)));
}

// The small margins absorb rounding at the ends. Fractions 0.375 and 0.625 mean content lies both
// ways; 0 and 1 mean everything fits and the hint is blank.
void DosePanel::updateHint(QScrollArea* area, QLabel* hintLabel, const QString& word)
{
    const auto [first, last] = fractions(area);
    const bool above = first > 0.001;
    const bool below = last < 0.999;
    QString hint;
    if (above && below)
        hint = QStringLiteral("↑ 위로 · ↓ 아래로 스크롤");
    else if (below)
        hint = QStringLiteral("↓ 아래에 내용이 더 있습니다");
    else if (above)
        hint = QStringLiteral("↑ 위로 스크롤 · 마지막");
    const QString text = hint.isEmpty() ? QString() : word + QStringLiteral(" · ") + hint;
    // This runs on each scroll step, so unchanged text is not set again, sparing the label
    // needless layout work.
    if (hintLabel->text() != text)
        hintLabel->setText(text);
}

// Resizes are handled here and then passed on, so the areas still do their own work. Vertical
// wheel events are consumed, which replaces Qt's own scrolling with the fixed step.
bool DosePanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched == m_table->viewport()) {
        applyColumnWidths();
        updateTableHeight();
    } else if (event->type() == QEvent::Resize && watched == m_page->viewport()) {
        // The table's height is measured again here too, while its columns are left to the table
        // viewport's own resize event.
        updateTableHeight();
    } else if (event->type() == QEvent::Wheel
               && (watched == m_table->viewport() || watched == m_page->viewport())) {
        const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
        // A purely horizontal wheel movement has no vertical part, so it is left to the normal
        // handling.
        if (delta == 0)
            return false;
        // One unit per event, whatever its size: up for a positive delta.
        const int step = delta > 0 ? -kScrollStep : kScrollStep;
        if (watched == m_table->viewport()) {
            QScrollBar* bar = m_table->verticalScrollBar();
            // The table moves while it has room in that direction. At 90 of 100 a downward step is
            // clamped to 100 and still belongs to the table; the next one finds no room and moves
            // the page.
            const bool canMove = step < 0 ? bar->value() > bar->minimum() : bar->value() < bar->maximum();
            if (canMove) {
                bar->setValue(bar->value() + step);
                return true;
            }
        }
        QScrollBar* page = m_page->verticalScrollBar();
        page->setValue(page->value() + step);
        // Consumed even when the page is already at its end, so the event does not go on to a
        // widget around the panel.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QString DosePanel::page_hint() const { return m_pageHint->text(); }
QString DosePanel::table_hint() const { return m_tableHint->text(); }
QList<QStringList> DosePanel::table_texts() const { return m_rows; }
QStringList DosePanel::note_texts() const { return m_noteLines; }
// isHidden() reflects the explicit hide or show from render(), so the alert can be read even while
// the panel itself is not on screen.
QString DosePanel::alert_text() const { return m_alert->isHidden() ? QString() : m_alert->text(); }

} // namespace qo::ui::medication
