/*
 * Builds the history window's widget tree and re-spaces it as its height changes. Each build
 * function appends its part to the layout it is handed and leaves in members the widgets needed
 * later; buildBody() also calls the builders for the rows, the list panel and the detail panel.
 * Clicks are forwarded to other methods of the dialog, so no action is carried out here.
 * taskResize() reads those members and rewrites margins, directions and heights for two modes, one
 * for the whole window and one for the detail pane. It remembers the last modes applied, and it
 * needs the header, body and storage rows to exist.
 */
#include "ui/history/history_dialog.h"

#include "ui/history/click_mode_help.h"
#include "ui/history/history_widgets.h"
#include "ui/toolkit/elided_label.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/native_switch.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "utils/hotkey_display.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

// The window's widgets, built once, and their margins as the window grows
// and shrinks.

namespace qo::ui::history {

using namespace widgets;
using hub::qcolor;

// The left margin belongs to m_titleBox and the right one to the header row, so the title can be
// re-spaced without moving the count box. taskResize() later replaces both the 96 px height and
// the 17 px title margins.
void HistoryDialog::buildHeader(QBoxLayout* outer)
{
    m_header = new QFrame(this);
    paintWidget(m_header, hub::WHITE);
    m_header->setFixedHeight(96);
    // The left margin is 0 because m_titleBox brings its own 24 px; adding one here would indent
    // the title twice.
    QHBoxLayout* layout = row(m_header, 0, 0, 24, 0);
    m_titleBox = new QWidget(m_header);
    QVBoxLayout* titles = column(m_titleBox, 24, 17, 24, 17);
    titles->addWidget(makeLabel(m_titleBox, QStringLiteral("작업 기록"), hub::PURPLE, 20, true));
    titles->addSpacing(2);
    titles->addWidget(makeLabel(m_titleBox, QStringLiteral("결과 확인 · 원본 보기 · 실패 작업 재시도"), hub::MUTED, 9));
    layout->addWidget(m_titleBox, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    auto* countBox = new QFrame(m_header);
    paintWidget(countBox, hub::SOFT);
    QVBoxLayout* counts = column(countBox, 14, 8, 14, 8);
    counts->addWidget(makeLabel(countBox, QStringLiteral("작업"), hub::MUTED, 8), 0, Qt::AlignRight);
    // Starts empty: the count is not known while the window is being built.
    m_headerCount = makeLabel(countBox, QString(), hub::PURPLE, 14, true);
    counts->addWidget(m_headerCount, 0, Qt::AlignRight);
    layout->addWidget(countBox, 0, Qt::AlignVCenter);
    outer->addWidget(m_header);
}

// Order matters here. m_body and m_topRows must exist before the row builders use them as parent
// and layout, and m_split before the panel builders, which parent their panels to it.
void HistoryDialog::buildBody(QBoxLayout* outer)
{
    m_body = new QWidget(this);
    QVBoxLayout* body = column(m_body, 22, 18, 22, 14);
    // One over the other, or side by side in the compact layout.
    auto* top = new QWidget(m_body);
    m_topRows = new QBoxLayout(QBoxLayout::TopToBottom, top);
    m_topRows->setContentsMargins(0, 0, 0, 0);
    m_topRows->setSpacing(8);
    buildQuickCopyRow(m_topRows);
    buildToolbar(m_topRows);
    // Works only once buildToolbar() has put m_toolbar into the layout. When the rows stand side
    // by side, the search takes the spare width and the quick-copy row keeps its natural one.
    m_topRows->setStretchFactor(m_toolbar, 1);
    body->addWidget(top);
    m_logNotice = m_setup.readNotice;
    m_readNotice = makeLabel(m_body, m_setup.readNotice, hub::ERROR, 9);
    m_readNotice->setObjectName(QStringLiteral("historyReadNotice"));
    m_readNotice->setWordWrap(true);
    m_readNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // With no notice the label is hidden, and a hidden widget takes no room in a box layout, so an
    // empty text leaves no blank line.
    m_readNotice->setVisible(!m_setup.readNotice.isEmpty());
    body->addSpacing(8);
    body->addWidget(m_readNotice);
    body->addSpacing(4);
    buildKindRow(body);
    body->addSpacing(12);
    buildTaskFilters(body);
    m_split = new QSplitter(Qt::Horizontal, m_body);
    m_split->setHandleWidth(6);
    // Dragging the handle stops at the panels' minimum widths instead of folding one away. With
    // 355 px for the list, 6 for the handle and 440 for the detail, the splitter needs at least
    // 801 px.
    m_split->setChildrenCollapsible(false);
    m_split->setStyleSheet(QStringLiteral("QSplitter { background: %1; } QSplitter::handle { background: %1; }").arg(css(hub::BG)));
    m_split->addWidget(buildListPanel());
    m_split->addWidget(buildDetailPanel());
    // The indexes follow the addWidget() calls above: 0 is the list, 1 the detail. When the window
    // widens, the list keeps its width and the detail pane takes the gain.
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({430, WINDOW_WIDTH - 430});
    body->addWidget(m_split, 1);
    outer->addWidget(m_body, 1);
}

// m_quickCopy must be set before this runs: the switch is bound to it and the note's first text is
// chosen from its current value.
void HistoryDialog::buildQuickCopyRow(QBoxLayout* body)
{
    // The parent is the widget that owns the layout passed in, so the row lands in the same
    // container as the toolbar, whichever direction that layout runs.
    m_modeRow = new QWidget(body->parentWidget());
    QHBoxLayout* layout = row(m_modeRow);
    layout->addWidget(makeLabel(m_modeRow, QStringLiteral("바로 복사"), hub::INK, 10));
    layout->addSpacing(8);
    m_switch = new Switch(m_modeRow, m_quickCopy, [this] { switch_changed(); }, QStringLiteral("바로 복사"));
    layout->addWidget(m_switch);
    layout->addSpacing(4);
    m_helpButton = new HelpButton(m_modeRow, click_mode_help(), [this] { show_help(); },
                                  QStringLiteral("작업 기록 클릭 방식 도움말"));
    layout->addWidget(m_helpButton);
    m_quickNote = makeLabel(m_modeRow, quick_copy_note(m_quickCopy->get()), hub::MUTED, 9);
    layout->addSpacing(12);
    layout->addWidget(m_quickNote, 1);
    layout->addSpacing(12);
    body->addWidget(m_modeRow);
}

// Nests a borderless line edit and a shortcut hint in one frame that draws the border, so the two
// look like a single field. The frame is restyled whenever focus enters or leaves the edit.
void HistoryDialog::buildToolbar(QBoxLayout* body)
{
    m_toolbar = new QWidget(body->parentWidget());
    QHBoxLayout* layout = row(m_toolbar);
    m_searchFrame = new QFrame(m_toolbar);
    m_searchFrame->setObjectName(QStringLiteral("historySearch"));
    // The rule is tied to the object name because QLabel derives from QFrame: a plain QFrame rule
    // would draw a border around the hint label as well.
    const auto frameStyle = [this](const char* border) {
        m_searchFrame->setStyleSheet(QStringLiteral("QFrame#historySearch { background: %1; border: 1px solid %2; }")
                                         .arg(css(hub::WHITE), css(border)));
    };
    frameStyle(hub::LINE);
    // The 1 px margins on the left, top and bottom keep the white children from covering the
    // frame's border.
    QHBoxLayout* field = row(m_searchFrame, 1, 1, 8, 1);
    m_search = new QLineEdit(m_searchFrame);
    m_search->setPlaceholderText(QString::fromUtf8(SEARCH_PLACEHOLDER));
    m_search->setFont(hub::font(10));
    m_search->setFrame(false);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 9px 10px; }")
                                .arg(css(hub::WHITE), css(hub::INK)));
    // The placeholder colour goes through the palette, while text and background come from the
    // style sheet above.
    QPalette palette = m_search->palette();
    palette.setColor(QPalette::PlaceholderText, qcolor(hub::MUTED));
    m_search->setPalette(palette);
    // Keeps room for about 27 average characters in the current font: at 7 px each that is 189 px.
    // It must follow setFont(), since the metrics are taken from the font already set.
    m_search->setMinimumWidth(27 * QFontMetrics(m_search->font()).averageCharWidth());
    m_search->installEventFilter(this);
    m_search->setProperty("qoFrameStyle", true);
    field->addWidget(m_search, 1);
    QLabel* hint = makeLabel(m_searchFrame, hotkey_display::format_hotkey(QStringLiteral("ctrl+f")), hub::MUTED, 8);
    hint->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 3px 6px; }").arg(css(hub::WHITE), css(hub::MUTED)));
    field->addWidget(hint);
    layout->addWidget(m_searchFrame, 1);
    m_shownCount = makeLabel(m_toolbar, QString(), hub::MUTED, 9);
    layout->addSpacing(10);
    layout->addWidget(m_shownCount);
    layout->addSpacing(2);
    body->addWidget(m_toolbar);
    m_search->setProperty("qoFocusBorder", true);
    // Focus colours the border.
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this, frameStyle](QWidget*, QWidget* now) {
        if (!m_searchFrame)
            return;
        // focusChanged reports focus moves across the whole application, so the test is against
        // m_search itself. When the application loses focus, now is null and the border returns to
        // the plain line colour.
        frameStyle(now == m_search ? hub::PURPLE : hub::LINE);
    });
}

// Makes one button per entry of kind_filters() and marks the one whose key equals m_kindFilter, so
// the row opens showing the filter in force. The buttons are kept in m_kindButtons in the same
// order.
void HistoryDialog::buildKindRow(QBoxLayout* body)
{
    m_kindRow = new QWidget(m_body);
    QHBoxLayout* layout = row(m_kindRow);
    QLabel* label = makeLabel(m_kindRow, QStringLiteral("기록 종류"), hub::MUTED, hub::pt(9));
    label->setFixedWidth(9 * QFontMetrics(label->font()).averageCharWidth() + 8);
    layout->addWidget(label);
    bool first = true;
    for (const KindFilter& filter : kind_filters()) {
        if (!first)
            layout->addSpacing(6);
        first = false;
        auto* button = new hub::FilterButton(filter.label, m_kindRow, filter.key == m_kindFilter);
        // The handler needs its own copy of the key, as the loop's reference is gone by the time
        // the button is clicked.
        const QString key = filter.key;
        connect(button, &QPushButton::clicked, this, [this, key] { set_kind_filter(key); });
        m_kindButtons << button;
        layout->addWidget(button);
    }
    layout->addStretch(1);
    body->addWidget(m_kindRow);
}

// Wraps the divider, its gap and the button row in m_statusGroup, so they can be handled as one
// block. Each button carries its key twice, in the click handler and in the qoTaskFilter property,
// so a button can be traced back to its filter.
void HistoryDialog::buildTaskFilters(QBoxLayout* body)
{
    m_statusGroup = new QWidget(m_body);
    QVBoxLayout* group = column(m_statusGroup);
    m_statusDivider = new QFrame(m_statusGroup);
    m_statusDivider->setFixedHeight(1);
    paintWidget(m_statusDivider, hub::LINE);
    group->addWidget(m_statusDivider);
    // taskResize() finds this gap as item 1 of the group's layout, between the divider and the
    // button row. Inserting anything before it would shift that index.
    group->addSpacing(8);
    auto* line = new QWidget(m_statusGroup);
    QHBoxLayout* layout = row(line);
    QLabel* label = makeLabel(line, QStringLiteral("처리 상태"), hub::MUTED, 9);
    label->setFixedWidth(9 * QFontMetrics(label->font()).averageCharWidth() + 8);
    layout->addWidget(label);
    struct Spec {
        const char* key;
        const char* text;
        bool counted;
        bool attention;
    };
    // Keys are plain ASCII and serve as filter values; the texts are UTF-8 and are what the user
    // sees. The key strings must match the values m_taskFilter can hold, or no button is selected
    // at the start.
    const Spec specs[] = {{"all", "전체 상태", false, false},
                          {"failed", "실패·확인 필요", true, true},
                          {"active", "처리 중", true, false},
                          {"completed", "완료", true, false}};
    bool first = true;
    for (const Spec& spec : specs) {
        if (!first)
            layout->addSpacing(6);
        first = false;
        // A counted button starts at 0, while "all" gets no number at all: nullopt is different
        // from a count of zero.
        auto* button = new hub::StatusFilterButton(QString::fromUtf8(spec.text), line,
                                                   spec.counted ? std::optional<qlonglong>(0) : std::nullopt,
                                                   spec.attention);
        button->set_selected(QLatin1String(spec.key) == m_taskFilter);
        const QString key = QString::fromLatin1(spec.key);
        button->setProperty("qoTaskFilter", key);
        connect(button, &QPushButton::clicked, this, [this, key] { set_task_filter(key); });
        m_statusButtons << button;
        layout->addWidget(button);
    }
    layout->addSpacing(12);
    m_loadNote = makeLabel(line, QStringLiteral("작업 목록 불러오는 중…"), hub::MUTED, 9);
    m_loadNote->setObjectName(QStringLiteral("historyLoadNote"));
    layout->addWidget(m_loadNote);
    layout->addStretch(1);
    group->addWidget(line);
    body->addWidget(m_statusGroup);
    body->addSpacing(10);
}

// Returns the panel without adding it to the splitter, which buildBody() does. The view takes no
// ownership of its model or delegate, so each is given a parent here that deletes it.
QWidget* HistoryDialog::buildListPanel()
{
    auto* panel = new hub::Panel(m_split, 1);
    panel->setMinimumWidth(355);
    QVBoxLayout* layout = column(panel->body());
    auto* header = new QWidget(panel->body());
    paintWidget(header, hub::WHITE);
    header->setFixedHeight(48);
    QHBoxLayout* headerRow = row(header, 16, 0, 16, 0);
    headerRow->addWidget(makeLabel(header, QStringLiteral("최근 기록"), hub::INK, 11, true));
    headerRow->addStretch(1);
    headerRow->addWidget(makeLabel(header, QStringLiteral("최신순"), hub::MUTED, 8));
    layout->addWidget(header);
    auto* rule = new QFrame(panel->body());
    rule->setFixedHeight(1);
    paintWidget(rule, hub::LINE);
    layout->addWidget(rule);
    m_listModel = new HistoryListModel(this);
    m_listView = new QListView(panel->body());
    m_listView->setObjectName(QStringLiteral("historyList"));
    m_listView->setModel(m_listModel);
    m_listView->setItemDelegate(new HistoryCardDelegate(m_listView));
    // The view measures one item and uses that size for the rest, which keeps long lists quick to
    // lay out. The delegate therefore has to give every card the same size.
    m_listView->setUniformItemSizes(true);
    m_listView->setFrameShape(QFrame::NoFrame);
    // The view's own selection and keyboard focus are switched off, so choosing a card cannot rely
    // on the view's selection model.
    m_listView->setSelectionMode(QAbstractItemView::NoSelection);
    m_listView->setFocusPolicy(Qt::NoFocus);
    m_listView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_listView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, move events arrive only while a button is held; hover effects on the cards
    // need them all the time.
    m_listView->setMouseTracking(true);
    m_listView->viewport()->setAttribute(Qt::WA_Hover);
    m_listView->setStyleSheet(QStringLiteral("QListView { background: %1; border: none; }").arg(css(hub::WHITE)));
    m_listView->verticalScrollBar()->setSingleStep(24);
    paintWidget(m_listView->viewport(), hub::WHITE);
    // A child of the view but in no layout, so its position and size have to be set by code. The
    // 88 px top margin drops the text below the upper edge.
    m_emptyLabel = makeLabel(m_listView, QString::fromUtf8(EMPTY_TEXT), hub::MUTED, 10);
    m_emptyLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_emptyLabel->setContentsMargins(0, 88, 0, 0);
    m_emptyLabel->hide();
    // The filter goes on the viewport because a scroll area's mouse events are delivered there,
    // not to the view itself.
    m_listView->viewport()->installEventFilter(this);
    // actionTriggered is emitted before the bar's value takes the new position. The zero timer
    // runs check_load_more() on the next pass of the event loop, when the value is up to date, and
    // it is dropped if the dialog is destroyed first.
    QScrollBar* bar = m_listView->verticalScrollBar();
    // Moves the user makes (drag, wheel, keys, clicks on the track); a value
    // clamped by a relayout is no move and must not pull in pages.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { QTimer::singleShot(0, this, [this] { check_load_more(); }); });
    layout->addWidget(with_slim_scrollbar(m_listView, panel->body()), 1);
    return panel;
}

// Stacks badge, title row, meta line, task panel and text from top to bottom. The text alone has a
// stretch, so height saved in the other parts goes to it. The texts set here are those for no
// selection.
QWidget* HistoryDialog::buildDetailPanel()
{
    m_detailPanel = new hub::Panel(m_split, 1);
    m_detailPanel->setMinimumWidth(440);
    m_detailPanel->installEventFilter(this);
    QVBoxLayout* layout = column(m_detailPanel->body());
    m_detailHeader = new QWidget(m_detailPanel->body());
    QHBoxLayout* header = row(m_detailHeader, 24, 18, 24, 7);
    m_detailBadge = makeBadge(m_detailHeader, QStringLiteral("선택 없음"), hub::MUTED, hub::BG, 9, 4);
    header->addWidget(m_detailBadge, 0, Qt::AlignLeft);
    header->addStretch(1);
    layout->addWidget(m_detailHeader);

    auto* titleRow = new QWidget(m_detailPanel->body());
    QHBoxLayout* titles = row(titleRow, 24, 0, 24, 0);
    m_detailTitle = makeLabel(titleRow, QStringLiteral("기록을 선택하세요"), hub::INK, 12, true);
    titles->addWidget(m_detailTitle, 1);
    m_sourceButton = new hub::Button(QStringLiteral("원본 보기"), titleRow, QStringLiteral("Hub.TButton"));
    m_sourceButton->setCursor(Qt::ArrowCursor);
    // Source and copy start disabled, since nothing is selected yet that they could act on.
    m_sourceButton->setEnabled(false);
    connect(m_sourceButton, &QPushButton::clicked, this, [this] { open_source_folder(); });
    titles->addWidget(m_sourceButton);
    titles->addSpacing(8);
    m_copyButton = new hub::Button(QStringLiteral("복사"), titleRow, QStringLiteral("HubPrimary.TButton"));
    m_copyButton->setCursor(Qt::ArrowCursor);
    m_copyButton->setEnabled(false);
    // The quick-copy setting is read at the moment of the click, so a change made after the window
    // was built takes effect.
    connect(m_copyButton, &QPushButton::clicked, this, [this] { copy_selected(m_quickCopy->get()); });
    titles->addWidget(m_copyButton);
    layout->addWidget(titleRow);

    m_detailMeta = makeLabel(m_detailPanel->body(), QStringLiteral("왼쪽 목록에서 항목을 선택하면 전체 내용이 표시됩니다."),
                             hub::MUTED, 9);
    m_detailMeta->setWordWrap(true);
    m_detailMeta->setContentsMargins(24, 7, 24, 12);
    layout->addWidget(m_detailMeta);

    buildTaskDetail(layout);

    m_detailTextBorder = new QWidget(m_detailPanel->body());
    QHBoxLayout* textRow = row(m_detailTextBorder, 24, 0, 24, 22);
    m_detailText = new LongTextEdit(m_detailTextBorder);
    m_detailText->setReadOnly(true);
    m_detailText->setFrameShape(QFrame::NoFrame);
    m_detailText->setFont(hub::font(11));
    m_detailText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_detailText->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px 0px;"
                                               " selection-background-color: %3; selection-color: %2; }")
                                    .arg(css(hub::WHITE), css(hub::INK), css(hub::SOFT)));
    // Must come after setReadOnly(), which replaces the interaction flags with its own set; called
    // earlier, keyboard selection would be lost.
    m_detailText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setDetailText(QStringLiteral("아직 선택된 기록이 없습니다."));
    textRow->addWidget(with_slim_scrollbar(m_detailText, m_detailTextBorder));
    layout->addWidget(m_detailTextBorder, 1);
    return m_detailPanel;
}

// Adds the panel between the meta line and the text, hidden until a task is to be shown. It holds
// the action buttons above a media area with the preview and its navigation row.
void HistoryDialog::buildTaskDetail(QBoxLayout* detail)
{
    m_taskPanel = new QFrame(m_detailPanel->body());
    paintWidget(m_taskPanel, hub::WHITE);
    QVBoxLayout* layout = column(m_taskPanel, 24, 0, 24, 4);
    auto* buttons = new QWidget(m_taskPanel);
    QHBoxLayout* buttonRow = row(buttons);
    m_checkButton = new hub::Button(QStringLiteral("서버 상태 확인"), buttons);
    m_retryButton = new hub::Button(QStringLiteral("다시 시도"), buttons);
    m_deleteButton = new hub::Button(QStringLiteral("작업 삭제"), buttons);
    // The three buttons share task_action() and differ only in the word they pass, which has to
    // match what that method expects.
    connect(m_checkButton, &QPushButton::clicked, this, [this] { task_action(QStringLiteral("check")); });
    connect(m_retryButton, &QPushButton::clicked, this, [this] { task_action(QStringLiteral("retry")); });
    connect(m_deleteButton, &QPushButton::clicked, this, [this] { task_action(QStringLiteral("delete")); });
    buttonRow->addWidget(m_checkButton);
    buttonRow->addSpacing(6);
    buttonRow->addWidget(m_retryButton);
    buttonRow->addSpacing(6);
    buttonRow->addWidget(m_deleteButton);
    buttonRow->addStretch(1);
    layout->addWidget(buttons);
    auto* media = new QWidget(m_taskPanel);
    // Kept in a member because taskResize() turns it: preview above the navigation row normally,
    // beside it when the detail pane is low.
    m_taskMediaLayout = new QBoxLayout(QBoxLayout::TopToBottom, media);
    m_taskMediaLayout->setContentsMargins(0, 4, 0, 0);
    m_taskMediaLayout->setSpacing(4);
    m_preview = makeLabel(media, QString(), hub::MUTED, 9);
    m_preview->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_taskMediaLayout->addWidget(m_preview);
    m_navRow = new QWidget(media);
    QHBoxLayout* nav = row(m_navRow);
    auto* previous = new hub::Button(QStringLiteral("이전"), m_navRow);
    auto* next = new hub::Button(QStringLiteral("다음"), m_navRow);
    previous->setObjectName(QStringLiteral("historyPreviousImage"));
    next->setObjectName(QStringLiteral("historyNextImage"));
    m_previousImage = previous;
    m_nextImage = next;
    // The argument is a step relative to the current image, -1 back and 1 forward, not an index.
    connect(previous, &QPushButton::clicked, this, [this] { show_task_image(-1); });
    connect(next, &QPushButton::clicked, this, [this] { show_task_image(1); });
    m_position = makeLabel(m_navRow, QString(), hub::MUTED, 9);
    nav->addWidget(previous);
    nav->addSpacing(10);
    nav->addWidget(m_position);
    nav->addSpacing(10);
    nav->addWidget(next);
    nav->addStretch(1);
    m_taskMediaLayout->addWidget(m_navRow);
    layout->addWidget(media);
    m_taskPanel->hide();
    detail->addWidget(m_taskPanel);
}

// Builds two rows in a layout whose direction taskResize() can change. Each row has a note that
// takes the spare width and a button that hands a request to main_request().
void HistoryDialog::buildWorkStorage(QBoxLayout* outer)
{
    auto* rows = new QWidget(this);
    m_storageRows = new QBoxLayout(QBoxLayout::TopToBottom, rows);
    m_storageRows->setContentsMargins(0, 0, 0, 0);
    m_storageRows->setSpacing(0);
    auto* bar = new QWidget(rows);
    m_storageBar = bar;
    QHBoxLayout* barRow = row(bar, 24, 0, 24, 8);
    // Side by side in the compact layout, the notes give up width first.
    const auto note = [](QWidget* parent, const QString& text) {
        // An elided label can shrink below its text's width, so a long note does not push the
        // button beside it out of the row.
        auto* label = new ElidedLabel(text, parent);
        label->setFont(hub::font(9));
        label->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: %1; }").arg(css(hub::MUTED)));
        return label;
    };
    m_storageNote = note(bar, QStringLiteral("보관 상태 확인 중…"));
    barRow->addWidget(m_storageNote, 1);
    auto* folder = new hub::Button(QStringLiteral("보관 폴더 설정"), bar);
    connect(folder, &QPushButton::clicked, this, [this] { main_request(Json{{"command", "show"}, {"page", "settings"}}); });
    barRow->addWidget(folder);
    // Both rows get stretch 1, so side by side they share the width evenly.
    m_storageRows->addWidget(bar, 1);
    m_patientRow = new QWidget(rows);
    QHBoxLayout* patient = row(m_patientRow, 24, 0, 24, 8);
    patient->addWidget(note(m_patientRow, QStringLiteral("환자별 저장 · 저장이 멈춘 작업은 저장 검토에서 원본과 대조해 정리합니다.")), 1);
    auto* review = new hub::Button(QStringLiteral("저장 상태 확인"), m_patientRow);
    connect(review, &QPushButton::clicked, this, [this] { main_request(Json{{"command", "action"}, {"action", "review"}}); });
    patient->addWidget(review);
    m_storageRows->addWidget(m_patientRow, 1);
    outer->addWidget(rows);
}

// The close button goes through close_window(), as the dialog's own closing path, rather than
// closing the widget directly.
void HistoryDialog::buildFooter(QBoxLayout* outer)
{
    auto* footer = new QWidget(this);
    QHBoxLayout* layout = row(footer, 24, 0, 24, 14);
    layout->addWidget(makeLabel(footer, QStringLiteral("●"), hub::MUTED, 8));
    layout->addSpacing(5);
    m_status = makeLabel(footer, QString::fromUtf8(FOOTER_INITIAL), hub::MUTED, 9);
    // A message may name a folder longer than the footer is wide: it wraps
    // (a path breaks after its separators) instead of running under "닫기".
    m_status->setWordWrap(true);
    // The stretch gives the message all the width the dot and the button leave, which is the width
    // it wraps at.
    layout->addWidget(m_status, 1);
    auto* close = new hub::Button(QStringLiteral("닫기"), footer, QStringLiteral("Hub.TButton"));
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
    layout->addWidget(close);
    outer->addWidget(footer);
}

// Applies the layout that suits the current height. It may be called often, since margins and
// directions are rewritten only when a mode changes; header visibility and the preview are handled
// on every call.
void HistoryDialog::taskResize()
{
    // Before the detail panel exists there is nothing to fit. Past this point the header, body,
    // storage and detail members are used without further checks, so they must all be built by
    // then.
    if (!m_detailPanel)
        return;
    const bool compact = height() < COMPACT_BELOW;
    // The detail pane can be cramped in a tall window: at 380 px high it turns compact even though
    // the window does not. A compact window always makes the detail compact too.
    const bool detailCompact = compact || m_detailPanel->height() < 400;
    // The property is unset until the first pass, which forces one full layout even when m_compact
    // already equals the computed mode. Later calls skip the block unless the mode flips.
    if (compact != m_compact || !m_header->property("qoLaidOut").isValid()) {
        m_compact = compact;
        m_header->setProperty("qoLaidOut", true);
        // The body's top and bottom margins go from 18 + 14 to 6 + 8, which frees 18 px; the
        // header below gives up another 40.
        m_body->layout()->setContentsMargins(22, compact ? 6 : 18, 22, compact ? 8 : 14);
        m_header->setFixedHeight(compact ? 56 : 96);
        m_titleBox->layout()->setContentsMargins(24, compact ? 5 : 17, 24, compact ? 5 : 17);
        auto* body = static_cast<QVBoxLayout*>(m_body->layout());
        // The spacers after the top rows, the kind row and the status group.
        const int gaps[] = {compact ? 4 : 12, compact ? 4 : 12, compact ? 4 : 10};
        int spacer = 0;
        for (int i = 0; i < body->count() && spacer < 3; ++i) {
            if (QSpacerItem* item = body->itemAt(i)->spacerItem()) {
                item->changeSize(0, gaps[spacer++], QSizePolicy::Minimum, QSizePolicy::Fixed);
            }
        }
        // The compact layout puts the quick-copy row beside the search and the
        // two storage rows side by side: their height goes to the detail pane.
        m_topRows->setDirection(compact ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        m_topRows->setSpacing(compact ? 16 : 8);
        m_storageRows->setDirection(compact ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        // Side by side, the inner margins are halved so that 12 + 12 makes a 24 px gap between the
        // rows, the same as at the outer edges. Stacked, each row has the full 24 on both sides.
        m_storageBar->layout()->setContentsMargins(24, 0, compact ? 12 : 24, 8);
        m_patientRow->layout()->setContentsMargins(compact ? 12 : 24, 0, 24, 8);
        body->invalidate();
        auto* group = static_cast<QVBoxLayout*>(m_statusGroup->layout());
        // Item 1 is the gap after the divider. changeSize() does not tell the layout about the new
        // size, hence the invalidate() that follows.
        if (QSpacerItem* item = group->itemAt(1)->spacerItem())
            item->changeSize(0, compact ? 4 : 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
        group->invalidate();
        // A style sheet is replaced as a whole, so the colours are repeated to change the padding.
        // The first arg() fills %1 and %2, the second %3; going from 9 to 4 px above and below
        // makes the field 10 px lower.
        m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: %3px 10px; }")
                                    .arg(css(hub::WHITE), css(hub::INK))
                                    .arg(compact ? 4 : 9));
    }
    // Lower still (a 1920 × 1080 screen at 200 %), the header band gives its
    // height to the detail too: the title bar names the window, and the
    // toolbar still counts what is shown.
    m_header->setVisible(height() >= HEADER_BELOW);
    // A separate check from the one above, with its own property and flag, because the detail mode
    // can change while the window mode stays the same, for instance when the pane drops below 400
    // px.
    if (detailCompact != m_detailCompact || !m_detailHeader->property("qoLaidOut").isValid()) {
        m_detailCompact = detailCompact;
        m_detailHeader->setProperty("qoLaidOut", true);
        m_detailMeta->setContentsMargins(24, detailCompact ? 3 : 7, 24, detailCompact ? 5 : 12);
        m_detailTextBorder->layout()->setContentsMargins(24, 0, 24, detailCompact ? 6 : 22);
        m_detailHeader->layout()->setContentsMargins(24, detailCompact ? 4 : 18, 24, detailCompact ? 3 : 7);
        // The badge is the header row's one visible item, so hiding it leaves little more than the
        // row's margins, 4 + 3 px.
        m_detailBadge->setVisible(!detailCompact);
        m_taskMediaLayout->setDirection(detailCompact ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    }
    // Comes last and on every call: the space for the preview depends on the margins and direction
    // just set, and also changes with sizes that flip no mode.
    fitPreview();
}

} // namespace qo::ui::history
