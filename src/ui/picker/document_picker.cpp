/*
 * Shows the document types as clickable rows and either reports the key of the chosen row or lets
 * the user change the row order. renderRows builds the rows from m_options, and m_rows then holds
 * one entry per option in the same order, so a single index serves both. Mouse and key input on
 * the rows comes through eventFilter, which reads that index from a property on the widget and
 * passes it to choosing, selecting or dragging. A drag only rearranges the layout; the options
 * change on release, and the order file is written by save_order alone. A session ends in
 * finishSession, which either hides the window and calls the setup's callback or closes the window
 * for good.
 */
#include "ui/picker/document_picker.h"

#include "ui/picker/document_picker_theme.h"
#include "ui/picker/picker_surfaces.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qo::ui::picker {

namespace {

const QString kDefaultTitle = QStringLiteral("문서 작성");
const QString kDefaultSubtitle = QStringLiteral("원하는 항목을 한 번 클릭하면 바로 시작합니다.");
const QString kEditTitle = QStringLiteral("표시 순서 변경");
const QString kEditSubtitle = QStringLiteral("문서는 실행되지 않습니다. 원하는 순서로 옮긴 뒤 저장하세요.");
const QString kSavedSubtitle = QStringLiteral("순서를 저장했습니다. 항목을 한 번 클릭하면 바로 시작합니다.");
const QString kSaveFailed = QStringLiteral("순서를 저장하지 못했습니다. 잠시 후 다시 시도하세요.");
const QString kResetSubtitle = QStringLiteral("기본 순서로 되돌렸습니다. 저장을 눌러 적용하세요.");
const QString kFooter =
    QStringLiteral("한 번 클릭: 캡처  ·  AI 처리 중 D: 다음 문서  ·  로그 ON: C 추가 / D 저장  ·  Esc: 취소");
const QString kOrderFooter = QStringLiteral("왼쪽 손잡이로 끌거나 ▲ / ▼ 버튼으로 이동");

// Names of the dynamic properties that makeRow puts on a row and its labels. eventFilter depends
// on them to tell which row a widget belongs to and whether a press landed on the drag handle.
constexpr char kRowProperty[] = "qoPickerRow";
constexpr char kGripProperty[] = "qoPickerGrip";

QLabel* label(QWidget* parent, const QString& text, const QString& color, const QFont& font)
{
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    // Transparent, so a label shows whatever row or header colour it sits on.
    l->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: %1; }").arg(color));
    return l;
}

// Floor division, as the landing index needs for pointers above the list.
int floorDiv(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }

} // namespace

// Gives the order in which rows are laid out during a drag, with -1 for the gap. The target counts
// positions in the list without the dragged row: with 4 rows, source 1 and target 2, the rest is
// 0, 2, 3 and the result is 0, 2, -1, 3.
std::vector<int> drag_preview_slots(int count, int source, int target)
{
    std::vector<int> slots;
    if (count <= 0)
        return slots;
    // The empty case has to be gone by now, because std::clamp is undefined when its upper bound,
    // here count - 1, is below its lower one.
    source = std::clamp(source, 0, count - 1);
    target = std::clamp(target, 0, count - 1);
    for (int i = 0; i < count; ++i) {
        if (i != source)
            slots.push_back(i);
    }
    // The list holds count - 1 entries here, so the largest target equals its size and inserts at
    // the end, which is still a valid position.
    slots.insert(slots.begin() + target, -1);
    return slots;
}

// The setup is moved into the member, so the body reads m_setup and not the parameter. buildWindow
// must come before renderRows, which fills the row layout created there.
DocumentPicker::DocumentPicker(Setup setup, QWidget* parent) : QWidget(parent), m_setup(std::move(setup))
{
    m_options = documents::load_document_options(m_setup.orderFile, m_setup.purposes);
    buildWindow();
    renderRows();
}

DocumentPicker::~DocumentPicker() = default;

// Builds the parts that live as long as the window. Switching to reorder mode hides and shows some
// of them, while the rows inside the card are replaced by renderRows.
void DocumentPicker::buildWindow()
{
    setWindowTitle(identity::window_title(kDefaultTitle));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    place_window(this, QSize(PICKER_WIDTH, PICKER_HEIGHT), QSize(640, 480));
    configure_picker_theme(this);
    setProperty("qoGround", color("window"));

    auto* shell = new QVBoxLayout(this);
    shell->setContentsMargins(26, 20, 26, 16);
    shell->setSpacing(0);

    // Header: brand, title and subtitle on the left; the two buttons at the top right.
    auto* header = new QHBoxLayout();
    header->setSpacing(0);
    auto* left = new QVBoxLayout();
    left->setSpacing(0);
    left->addWidget(label(this, QStringLiteral("Quillorbit"), color_name("accent"), hub::font(15, true)));
    left->addSpacing(9);
    m_title = label(this, kDefaultTitle, color_name("heading"), hub::font(20, true));
    left->addWidget(m_title);
    left->addSpacing(2);
    m_subtitle = label(this, kDefaultSubtitle, color_name("muted"), hub::font(10));
    left->addWidget(m_subtitle);
    header->addLayout(left, 1);

    auto* right = new QGridLayout();
    right->setContentsMargins(0, 5, 0, 0);
    right->setHorizontalSpacing(0);
    right->setColumnMinimumWidth(0, 104);
    right->setColumnMinimumWidth(1, 80);
    m_orderButton = new hub::Button(QStringLiteral("순서 변경"), this, QStringLiteral("Picker.TButton"));
    // start_edit hides this button; keeping its space while hidden stops the header from shifting
    // when the mode changes.
    QSizePolicy keep = m_orderButton->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_orderButton->setSizePolicy(keep);
    auto* orderCell = new QHBoxLayout();
    orderCell->setContentsMargins(0, 0, 8, 0);
    orderCell->addStretch(1);
    orderCell->addWidget(m_orderButton);
    right->addLayout(orderCell, 0, 0);
    m_closeButton = new hub::Button(QStringLiteral("닫기"), this, QStringLiteral("Picker.TButton"));
    right->addWidget(m_closeButton, 0, 1, Qt::AlignRight | Qt::AlignTop);
    header->addLayout(right);
    header->setAlignment(right, Qt::AlignTop);
    shell->addLayout(header);
    connect(m_orderButton, &QPushButton::clicked, this, &DocumentPicker::start_edit);
    connect(m_closeButton, &QPushButton::clicked, this, &DocumentPicker::close_picker);

    shell->addSpacing(14);
    m_modelStatus = new ModelStatus(this, std::nullopt, {}, false, false, m_setup.baseDir);
    shell->addWidget(m_modelStatus);

    // The list card; its row area scrolls when the rows do not fit.
    shell->addSpacing(16);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("pickerCard"));
    card->setStyleSheet(QStringLiteral("QFrame#pickerCard { background: %1; border: 1px solid %2; }")
                            .arg(color_name("surface"), color_name("border")));
    card->setProperty("qoGround", color("surface"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(9, 9, 9, 9);
    m_scroll = new QScrollArea(card);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The row area follows the width of the viewport and is stretched to at least its height; the
    // stretch at the end of the row layout takes up the spare space.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; }").arg(color_name("surface")));
    m_rowArea = new QWidget();
    m_rowArea->setObjectName(QStringLiteral("pickerRows"));
    m_rowArea->setAutoFillBackground(true);
    QPalette areaPalette = m_rowArea->palette();
    areaPalette.setColor(QPalette::Window, color("surface"));
    m_rowArea->setPalette(areaPalette);
    m_rowArea->setProperty("qoGround", color("surface"));
    m_rowLayout = new QVBoxLayout(m_rowArea);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(0);
    m_scroll->setWidget(m_rowArea);
    m_scroll->viewport()->setAutoFillBackground(true);
    m_scroll->viewport()->setPalette(areaPalette);
    cardLayout->addWidget(with_slim_scrollbar(m_scroll, card));
    shell->addWidget(card, 1);

    // Footers: the hint line, or in reorder mode the hint and the three buttons.
    shell->addSpacing(10);
    m_normalFooter = label(this, kFooter, color_name("muted"), FONT_SMALL());
    shell->addWidget(m_normalFooter);
    m_orderFooter = new QWidget(this);
    auto* orderRow = new QHBoxLayout(m_orderFooter);
    orderRow->setContentsMargins(0, 0, 0, 0);
    orderRow->setSpacing(5);
    orderRow->addWidget(label(m_orderFooter, kOrderFooter, color_name("muted"), FONT_SMALL()));
    orderRow->addStretch(1);
    // The order here matters: the connections below pick the buttons by position, 0 for the
    // default order, 1 for cancel and 2 for save.
    const std::pair<QString, QString> buttons[] = {{QStringLiteral("기본 순서"), QStringLiteral("PickerOrder.TButton")},
                                                   {QStringLiteral("취소"), QStringLiteral("PickerOrder.TButton")},
                                                   {QStringLiteral("저장"), QStringLiteral("PickerOrderPrimary.TButton")}};
    for (const auto& [text, style] : buttons) {
        auto* b = new hub::Button(text, m_orderFooter, style);
        orderRow->addWidget(b);
        m_footerButtons.append(b);
    }
    connect(m_footerButtons.at(0), &QPushButton::clicked, this, &DocumentPicker::reset_order);
    connect(m_footerButtons.at(1), &QPushButton::clicked, this, &DocumentPicker::cancel_edit);
    connect(m_footerButtons.at(2), &QPushButton::clicked, this, &DocumentPicker::save_order);
    // The window starts in normal mode, so only the hint line shows; start_edit and finish_edit
    // swap the two footers.
    m_orderFooter->hide();
    shell->addWidget(m_orderFooter);
}

QString DocumentPicker::title_text() const { return m_title->text(); }
QString DocumentPicker::subtitle_text() const { return m_subtitle->text(); }

void DocumentPicker::setSubtitle(const QString& text) { m_subtitle->setText(text); }

// Returns null for an index outside the rendered rows, which renderRows relies on when it looks up
// the selected row.
RoundedRow* DocumentPicker::row(int index) const
{
    return index >= 0 && index < static_cast<int>(m_rows.size()) ? m_rows[static_cast<size_t>(index)].outer : nullptr;
}

Badge* DocumentPicker::row_badge(int index) const
{
    return index >= 0 && index < static_cast<int>(m_rows.size()) ? m_rows[static_cast<size_t>(index)].badge : nullptr;
}

hub::Button* DocumentPicker::row_arrow(int index, bool up) const
{
    if (index < 0 || index >= static_cast<int>(m_rows.size()))
        return nullptr;
    const RenderedRow& r = m_rows[static_cast<size_t>(index)];
    return up ? r.up : r.down;
}

// Finds a header or footer button by its text. The search goes through all descendants, so the
// parent check is what leaves out the row arrows, whose parent is their row.
hub::Button* DocumentPicker::button(const QString& text) const
{
    for (hub::Button* b : findChildren<hub::Button*>()) {
        if (b->text() == text && (b->parentWidget() == this || b->parentWidget() == m_orderFooter))
            return b;
    }
    return nullptr;
}

// Rebuilds the rows from m_options. It has to run after each change of the order or the mode,
// because a row's index, handle and arrows are fixed when it is made. focusIndex names the row to
// select and counts only in reorder mode.
void DocumentPicker::renderRows(std::optional<int> focusIndex)
{
    // A drag refers to rows by index and has its placeholder in this layout, so it must end before
    // the rows go.
    clearDrag();
    while (QLayoutItem* item = m_rowLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so the old row is hidden at once to keep it from
            // showing among the new ones.
            w->hide();
            w->deleteLater(); // a row may be the sender of the click that re-renders
        }
        // takeAt hands the layout item over to the caller, and deleting the item leaves its widget
        // alone; the widget is dealt with separately above.
        delete item;
    }
    m_rows.clear();
    m_selectedIndex = m_editing ? focusIndex : std::nullopt;
    // An index that does not fit the current options is dropped, so the selection is either empty
    // or points at a real row.
    if (m_selectedIndex && (*m_selectedIndex < 0 || *m_selectedIndex >= static_cast<int>(m_options.size())))
        m_selectedIndex.reset();
    for (int i = 0; i < static_cast<int>(m_options.size()); ++i) {
        RenderedRow r = makeRow(i, m_options.at(i));
        m_rowLayout->addWidget(r.outer);
        m_rowLayout->addSpacing(ORDER_ROW_GAP);
        m_rows.push_back(r);
    }
    m_rowLayout->addStretch(1);
    repaintSelection();
    if (m_selectedIndex) {
        // The new row gets its position only when the layout runs, so scrolling waits for the next
        // pass of the event loop. The guarded pointer covers another render that deletes the row
        // before then.
        QPointer<RoundedRow> target = row(*m_selectedIndex);
        QTimer::singleShot(0, this, [this, target] {
            if (target)
                m_scroll->ensureWidgetVisible(target, 0, ORDER_ROW_GAP);
        });
    }
}

// Builds one row for the current mode. The index is stored in the properties and captured by the
// arrow handlers, so it is right only until the order changes. The caller adds the row to the
// layout and to m_rows.
DocumentPicker::RenderedRow DocumentPicker::makeRow(int index, const documents::DocumentOption& option)
{
    RenderedRow r;
    r.key = option.key;
    r.outer = new RoundedRow(m_rowArea);
    r.outer->setFixedHeight(ORDER_ROW_HEIGHT);
    r.outer->setFocusPolicy(Qt::StrongFocus);
    r.outer->setCursor(m_editing ? Qt::ArrowCursor : Qt::PointingHandCursor);
    r.outer->setProperty(kRowProperty, index);
    r.outer->installEventFilter(this);
    auto* inner = new QHBoxLayout(r.outer);
    inner->setContentsMargins(10, 5, 8, 5);
    inner->setSpacing(0);
    // The labels cover part of the row and receive the mouse events there, so they carry the same
    // index and filter as the row itself.
    auto tag = [&](QWidget* w) {
        w->setProperty(kRowProperty, index);
        w->installEventFilter(this);
    };
    if (m_editing) {
        QLabel* grip = label(r.outer, QStringLiteral("⠿"), color_name("faint"), hub::font(13, true));
        grip->setCursor(Qt::SizeVerCursor);
        grip->setProperty(kGripProperty, true);
        tag(grip);
        inner->addWidget(grip);
        inner->addSpacing(8);
    }
    r.badge = badge(r.outer, documents::category_badge_for(option.key), color_name("surface"),
                    category_palette_for(option.key));
    tag(r.badge);
    inner->addWidget(r.badge);
    inner->addSpacing(12);
    QLabel* title = label(r.outer, option.label, color_name("heading"), hub::font(11, true));
    tag(title);
    inner->addWidget(title);
    inner->addStretch(1);
    if (m_editing) {
        const int last = static_cast<int>(m_options.size()) - 1;
        r.up = new hub::Button(QStringLiteral("▲"), r.outer, QStringLiteral("PickerArrow.TButton"));
        r.down = new hub::Button(QStringLiteral("▼"), r.outer, QStringLiteral("PickerArrow.TButton"));
        // The first row cannot go up and the last cannot go down. With three rows, index 0 has
        // only its down arrow enabled and index 2 only its up arrow; a single row has neither.
        r.up->setEnabled(index > 0);
        r.down->setEnabled(index < last);
        for (hub::Button* arrow : {r.up, r.down}) {
            arrow->setCursor(arrow->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
            arrow->setFocusPolicy(arrow->isEnabled() ? Qt::StrongFocus : Qt::NoFocus);
        }
        connect(r.up, &QPushButton::clicked, this, [this, index] { move_row(index, -1); });
        connect(r.down, &QPushButton::clicked, this, [this, index] { move_row(index, +1); });
        inner->addWidget(r.up);
        inner->addSpacing(4);
        inner->addWidget(r.down);
    }
    return r;
}

// Colours one row. Selection in reorder mode outranks hover, so moving the pointer over the
// selected row does not change its look.
void DocumentPicker::applyLook(int index, bool hovered)
{
    if (index < 0 || index >= static_cast<int>(m_rows.size()))
        return;
    RenderedRow& r = m_rows[static_cast<size_t>(index)];
    RowLook look = RowLook::Plain;
    if (m_editing && m_selectedIndex == index)
        look = RowLook::Selected;
    else if (hovered)
        look = RowLook::Hover;
    const RowColors colors = row_colors(look, r.key);
    r.outer->configure(colors.fill, colors.edge);
    // The ground colour is set before the arrows are refreshed below, so that a refresh finds the
    // row's new colour in place.
    r.outer->setProperty("qoGround", QColor(colors.fill));
    set_badge_background(r.badge, colors.fill);
    for (hub::Button* arrow : {r.up, r.down}) {
        if (arrow)
            arrow->refresh_surface();
    }
}

// Goes over all rows, since a new selection changes both the old and the new one. Hover is read
// from the widgets, so a row under the pointer or with focus keeps its look.
void DocumentPicker::repaintSelection()
{
    for (int i = 0; i < static_cast<int>(m_rows.size()); ++i) {
        const RoundedRow* outer = m_rows[static_cast<size_t>(i)].outer;
        applyLook(i, outer->underMouse() || outer->hasFocus());
    }
}

// An object without the property gives an invalid variant, which becomes -1 so that it is not
// mistaken for row 0.
int DocumentPicker::rowIndexOf(QObject* object) const
{
    const QVariant value = object->property(kRowProperty);
    return value.isValid() ? value.toInt() : -1;
}

// Handles events for the rows, their labels and the drag ghost before those widgets see them.
// Returning true ends the event here; what is not used goes on to the base class.
bool DocumentPicker::eventFilter(QObject* watched, QEvent* event)
{
    // While a drag lasts the ghost holds the pointer.
    if (watched == m_ghost && dragging()) {
        if (event->type() == QEvent::MouseMove) {
            auto* e = static_cast<QMouseEvent*>(event);
            // A move without the left button held is still consumed but does not move the ghost.
            if (e->buttons() & Qt::LeftButton)
                drag_motion(e->globalPosition().toPoint());
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            drag_release();
            return true;
        }
    }
    const int index = rowIndexOf(watched);
    // While makeRow builds row i, m_rows holds only i entries, so early events from that row fail
    // this check and pass through instead of reaching an entry that does not exist.
    if (index < 0 || index >= static_cast<int>(m_rows.size()) || !qobject_cast<QWidget*>(watched))
        return QWidget::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    const bool isRow = widget == m_rows[static_cast<size_t>(index)].outer;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton)
            break;
        // In reorder mode a press on the handle starts a drag and a press elsewhere only selects
        // the row. In normal mode the press itself chooses the document, without waiting for the
        // release.
        if (m_editing && widget->property(kGripProperty).toBool()) {
            begin_drag(index, e->globalPosition().toPoint());
        } else if (m_editing) {
            m_selectedIndex = index;
            repaintSelection();
        } else {
            choose_mode(m_rows[static_cast<size_t>(index)].key);
        }
        return true;
    }
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        // begin_drag grabs the mouse for the ghost only if the window is visible, so without that
        // grab a drag is carried on from the row's own events.
        if (dragging()) {
            auto* e = static_cast<QMouseEvent*>(event);
            if (event->type() == QEvent::MouseMove)
                drag_motion(e->globalPosition().toPoint());
            else
                drag_release();
            return true;
        }
        break;
    case QEvent::KeyPress: {
        auto* e = static_cast<QKeyEvent*>(event);
        // Return, Enter and Space do what a press on the row's body does, so the list works
        // without a mouse.
        if (isRow && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
            if (m_editing) {
                m_selectedIndex = index;
                repaintSelection();
            } else {
                choose_mode(m_rows[static_cast<size_t>(index)].key);
            }
            return true;
        }
        break;
    }
    case QEvent::Enter:
        if (isRow)
            applyLook(index, true);
        break;
    case QEvent::Leave:
        // A row that still has focus keeps the hover look when the pointer leaves, and FocusOut
        // does the reverse; the look goes only when both are gone.
        if (isRow)
            applyLook(index, widget->hasFocus());
        break;
    case QEvent::FocusIn:
        if (isRow) {
            applyLook(index, true);
            // After a re-render the row has no place yet; scroll once it has.
            QTimer::singleShot(0, this, [this, row = QPointer<QWidget>(widget)] {
                if (row)
                    m_scroll->ensureWidgetVisible(row, 0, ORDER_ROW_GAP);
            });
        }
        break;
    case QEvent::FocusOut:
        if (isRow)
            applyLook(index, widget->underMouse());
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// In reorder mode the first Escape only drops the changes and goes back to the normal list; the
// next one ends the session.
void DocumentPicker::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_editing)
            cancel_edit();
        else
            close_picker();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DocumentPicker::closeEvent(QCloseEvent* event)
{
    // With a callback set, a close request becomes a cancelled session, so the owner is told that
    // nothing was chosen. Without one, the event is accepted and the window closes.
    if (m_setup.complete && !m_finished) {
        // A resident window is only ever hidden.
        event->ignore();
        close_picker();
        return;
    }
    if (!m_finished) {
        m_finished = true;
        clearDrag();
    }
    QWidget::closeEvent(event);
}

// Ends the session with the chosen key, or with no value for a cancel. The window is hidden before
// the callback runs, and it can be used again afterwards.
void DocumentPicker::finishSession(const std::optional<QString>& key)
{
    if (m_setup.complete) {
        hide();
        m_setup.complete(key);
        return;
    }
    // Set before close() so that closeEvent sees the session as ended and lets the event through.
    m_finished = true;
    close();
}

void DocumentPicker::choose_mode(const QString& modeKey)
{
    // Ignores a choice once the session has ended or the window is hidden, so a second press after
    // the first cannot report another document.
    if (m_finished || !isVisible())
        return;
    if (m_setup.complete) {
        finishSession(modeKey);
        return;
    }
    try {
        documents::save_selection(modeKey, m_setup.resultPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        // exit() returns at once and only tells the event loop to stop with code 1, so
        // finishSession below still runs and closes the window.
        QCoreApplication::exit(1);
    }
    finishSession(modeKey);
}

void DocumentPicker::close_picker()
{
    // An unsaved order is undone first, so a window that is only hidden does not keep it.
    if (m_editing)
        cancel_edit();
    finishSession(std::nullopt);
}

// Enters reorder mode. The copy of the options is what a cancel restores, so a second call must
// not overwrite it with a half-changed order.
void DocumentPicker::start_edit()
{
    if (m_editing)
        return;
    m_editing = true;
    m_originalOptions = m_options;
    m_title->setText(kEditTitle);
    setSubtitle(kEditSubtitle);
    m_orderButton->hide();
    m_normalFooter->hide();
    m_orderFooter->show();
    // Comes after m_editing is set, because makeRow adds the handles and arrows only in that mode.
    renderRows();
}

// Returns to the normal list for both save and cancel. It leaves m_options as it finds it, so the
// caller must have put the wanted order there; the flag only picks the subtitle.
void DocumentPicker::finish_edit(bool saved)
{
    clearDrag();
    m_editing = false;
    m_selectedIndex.reset();
    m_title->setText(kDefaultTitle);
    setSubtitle(saved ? kSavedSubtitle : kDefaultSubtitle);
    m_orderFooter->hide();
    m_normalFooter->show();
    m_orderButton->show();
    renderRows();
}

void DocumentPicker::save_order()
{
    if (!m_editing)
        return;
    if (m_setup.orderFile && !m_setup.orderFile->isEmpty()) {
        try {
            documents::save_document_order(*m_setup.orderFile, m_options);
        } catch (...) {
            // On a failed write the mode and the changed order stay as they are, so the user can
            // press save again.
            setSubtitle(kSaveFailed);
            return;
        }
    }
    finish_edit(true);
}

void DocumentPicker::cancel_edit()
{
    if (!m_editing)
        return;
    // Must come before finish_edit, which draws the rows from m_options.
    m_options = m_originalOptions;
    finish_edit(false);
}

// Puts the default order on screen only. m_originalOptions is untouched, so a cancel still returns
// to the order from before the edit. The first row becomes the selected one.
void DocumentPicker::reset_order()
{
    if (!m_editing)
        return;
    m_options = documents::document_options(m_setup.purposes);
    setSubtitle(kResetSubtitle);
    renderRows(0);
}

// Moves a row by one place for the arrow buttons and keeps it selected: index 2 with delta -1 goes
// to 1. A move past either end is ignored.
void DocumentPicker::move_row(int index, int delta)
{
    const int target = index + delta;
    if (!m_editing || target < 0 || target >= static_cast<int>(m_options.size()))
        return;
    documents::move_document_option(m_options, index, target);
    renderRows(target);
}

// Turns a screen height into the row slot where a drop would land, or nothing for an empty list.
// It uses the fixed row spacing and not the widgets' places, so the shifting preview does not
// influence the result.
std::optional<int> DocumentPicker::drag_target_index(int globalY) const
{
    const int count = static_cast<int>(m_rows.size());
    if (count == 0)
        return std::nullopt;
    const int top = m_rowArea->mapToGlobal(QPoint(0, 0)).y();
    const int stride = ORDER_ROW_HEIGHT + ORDER_ROW_GAP;
    // Half a row is added so that the slot changes before the pointer reaches the next row. If
    // rows were 40 high with a gap of 6, 20 below the top gives 40 / 46, slot 0, and 30 below
    // gives 50 / 46, slot 1. Pointers beyond the list go to the first or last slot.
    return std::clamp(floorDiv(globalY - top + ORDER_ROW_HEIGHT / 2, stride), 0, count - 1);
}

// Takes a screen height but returns one inside the row area. With the area's top at 200 and a
// pointer offset of 12, a pointer at 260 gives 48. The inner max keeps the upper bound from going
// below 0 when the area is shorter than the ghost.
int DocumentPicker::clamp_drag_ghost_y(int globalY) const
{
    const int top = m_rowArea->mapToGlobal(QPoint(0, 0)).y();
    const int y = globalY - top - m_dragPointerOffsetY;
    return std::clamp(y, 0, std::max(0, m_rowArea->height() - DRAG_GHOST_HEIGHT));
}

// Starts a drag by making a ghost that follows the pointer outside the layout and a placeholder
// that marks the landing slot inside it. The row's position must be measured before applyPreview
// takes that row out of the layout.
void DocumentPicker::begin_drag(int index, const QPoint& globalPos)
{
    if (!m_editing || index < 0 || index >= static_cast<int>(m_rows.size()))
        return;
    clearDrag();
    m_dragIndex = index;
    m_dragTarget = index;
    m_selectedIndex = index;
    repaintSelection();
    const RenderedRow& source = m_rows[static_cast<size_t>(index)];
    const CategoryPalette palette = category_palette_for(source.key);

    m_ghost = new QFrame(m_rowArea);
    m_ghost->setObjectName(QStringLiteral("pickerGhost"));
    m_ghost->setStyleSheet(QStringLiteral("QFrame#pickerGhost { background: %1; border: 2px solid %2; }")
                               .arg(color_name("surface"), palette.accent));
    m_ghost->setProperty("qoGround", color("surface"));
    m_ghost->setCursor(Qt::SizeVerCursor);
    auto* ghostRow = new QHBoxLayout(m_ghost);
    ghostRow->setContentsMargins(10, 5, 8, 5);
    ghostRow->setSpacing(0);
    ghostRow->addWidget(label(m_ghost, QStringLiteral("⠿"), palette.accent, hub::font(13, true)));
    ghostRow->addSpacing(8);
    ghostRow->addWidget(badge(m_ghost, documents::category_badge_for(source.key), color_name("surface"), palette));
    ghostRow->addSpacing(12);
    ghostRow->addWidget(label(m_ghost, m_options.at(index).label, color_name("heading"), hub::font(11, true)));
    ghostRow->addStretch(1);
    // The ghost holds the mouse grab during the drag, so its moves and its release reach the
    // picker through this filter.
    m_ghost->installEventFilter(this);

    m_placeholder = new QFrame(m_rowArea);
    m_placeholder->setObjectName(QStringLiteral("pickerPlaceholder"));
    m_placeholder->setFixedHeight(ORDER_ROW_HEIGHT);
    m_placeholder->setCursor(Qt::SizeVerCursor);
    m_placeholder->setStyleSheet(QStringLiteral("QFrame#pickerPlaceholder { background: %1; border: 1px solid %2; }")
                                     .arg(palette.soft, palette.accent));
    auto* placeRow = new QHBoxLayout(m_placeholder);
    placeRow->setContentsMargins(0, 0, 0, 0);
    QLabel* placeText = label(m_placeholder, QStringLiteral("↕  이 위치에 놓기"), palette.accent, hub::font(9, true));
    placeText->setAlignment(Qt::AlignCenter);
    placeRow->addWidget(placeText);

    // Runs any pending layout now, since the row position read next could otherwise be out of
    // date.
    m_rowLayout->activate();
    const int rowTop = source.outer->mapToGlobal(QPoint(0, 0)).y();
    // Remembers how far below the row's top the press was, so the ghost does not jump to the
    // pointer: a row top at 300 and a press at 312 give 12.
    m_dragPointerOffsetY = std::max(0, globalPos.y() - rowTop);
    m_ghost->setGeometry(DRAG_GHOST_INSET, source.outer->y(), std::max(120, m_rowArea->width() - 2 * DRAG_GHOST_INSET),
                         DRAG_GHOST_HEIGHT);
    m_ghost->show();
    m_ghost->move(DRAG_GHOST_INSET, clamp_drag_ghost_y(globalPos.y()));
    m_ghost->raise();
    applyPreview();
    // Only a visible widget can grab the mouse. The grab keeps the drag going when the pointer
    // leaves the list or the window.
    if (isVisible())
        m_ghost->grabMouse();
}

// Lays the rows out again with the placeholder at the target slot. m_rows and m_options keep their
// order, so the indices stay valid for the rest of the drag.
void DocumentPicker::applyPreview()
{
    if (!dragging())
        return;
    // Only the layout items are deleted; the row widgets stay and are added again below.
    while (QLayoutItem* item = m_rowLayout->takeAt(0))
        delete item;
    for (int slot : drag_preview_slots(static_cast<int>(m_rows.size()), *m_dragIndex, m_dragTarget.value_or(*m_dragIndex))) {
        QWidget* w = slot < 0 ? static_cast<QWidget*>(m_placeholder.data()) : m_rows[static_cast<size_t>(slot)].outer;
        m_rowLayout->addWidget(w);
        m_rowLayout->addSpacing(ORDER_ROW_GAP);
        // The placeholder is new on the first pass and stays hidden until shown, as a child added
        // to a visible parent does.
        w->show();
    }
    m_rowLayout->addStretch(1);
    m_rows[static_cast<size_t>(*m_dragIndex)].outer->hide();
    if (m_ghost)
        m_ghost->raise();
}

void DocumentPicker::drag_motion(const QPoint& globalPos)
{
    if (!m_editing || !dragging())
        return;
    if (m_ghost) {
        m_ghost->move(DRAG_GHOST_INSET, clamp_drag_ghost_y(globalPos.y()));
        m_ghost->raise();
        // May scroll the list and so move the row area on screen, which is why the target is
        // worked out only afterwards.
        m_scroll->ensureWidgetVisible(m_ghost, 0, 0);
    }
    const std::optional<int> target = drag_target_index(globalPos.y());
    // Most moves stay within one slot, so the layout is rebuilt only when the slot changes.
    if (target && target != m_dragTarget) {
        m_dragTarget = target;
        applyPreview();
        m_selectedIndex = target;
        repaintSelection();
    }
}

void DocumentPicker::drag_release()
{
    if (!m_editing || !dragging())
        return;
    // Both indices are copied first because clearDrag resets them. A drop on the starting slot
    // takes the same path, since renderRows is what brings the hidden row back.
    const int source = *m_dragIndex;
    const int target = m_dragTarget.value_or(source);
    clearDrag();
    documents::move_document_option(m_options, source, target);
    renderRows(target);
}

// Removes the ghost and the placeholder and forgets the drag; with no drag under way it changes
// nothing. It does not put the dragged row back into the layout, which is left to the next
// renderRows or applyPreview.
void DocumentPicker::clearDrag()
{
    if (m_ghost) {
        m_ghost->releaseMouse();
        m_ghost->hide();
        m_ghost->deleteLater();
    }
    if (m_placeholder) {
        m_rowLayout->removeWidget(m_placeholder);
        m_placeholder->hide();
        m_placeholder->deleteLater();
    }
    // deleteLater leaves the widgets alive for a while, so the pointers are cleared by hand to
    // keep later calls from using them.
    m_ghost = nullptr;
    m_placeholder = nullptr;
    m_dragIndex.reset();
    m_dragTarget.reset();
    m_dragPointerOffsetY = 0;
}

// Readies a window that was kept for its next showing: it drops an unfinished edit, reads the
// order again and lets choices through once more.
void DocumentPicker::prepare()
{
    m_finished = false;
    if (m_editing) {
        m_options = m_originalOptions;
        finish_edit(false);
    }
    const documents::DocumentOptions fresh = documents::load_document_options(m_setup.orderFile, m_setup.purposes);
    // The rows are rebuilt only if the loaded options differ from those on screen.
    if (fresh != m_options) {
        m_options = fresh;
        renderRows();
    }
    // Needed even without an edit to undo, because the saved message from an earlier session would
    // still be there.
    setSubtitle(kDefaultSubtitle);
    m_modelStatus->refresh();
}

} // namespace qo::ui::picker
