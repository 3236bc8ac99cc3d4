#include "ui/history/history_dialog.h"

#include "core/hub/hub_preferences.h"
#include "core/inbox/command_inbox.h"
#include "core/jobs/work_records.h"
#include "ui/history/click_mode_help.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/native_switch.h"
#include "utils/clipboard_text.h"
#include "utils/hotkey_display.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QWindow>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <thread>

namespace qo::ui::history {

namespace {

using hub::qcolor;

QString css(const char* token) { return QString::fromLatin1(token); }

QLabel* makeLabel(QWidget* parent, const QString& text, const char* color, int size, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: %1; }").arg(css(color)));
    return l;
}

QLabel* makeBadge(QWidget* parent, const QString& text, const char* ink, const char* fill, int padX, int padY)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(8, true));
    l->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: %3px %4px; }")
                         .arg(css(fill), css(ink))
                         .arg(padY)
                         .arg(padX));
    l->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return l;
}

void paintWidget(QWidget* w, const char* color)
{
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, qcolor(color));
    w->setPalette(p);
}

QHBoxLayout* row(QWidget* w, int l = 0, int t = 0, int r = 0, int b = 0)
{
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(l, t, r, b);
    layout->setSpacing(0);
    return layout;
}

QVBoxLayout* column(QWidget* w, int l = 0, int t = 0, int r = 0, int b = 0)
{
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(l, t, r, b);
    layout->setSpacing(0);
    return layout;
}

bool ok(const Json& answer) { return json::truthy(json::member(answer, "ok")); }

} // namespace

// ---------------------------------------------------------------- card ----

HistoryCard::HistoryCard(HistoryDialog* dialog, int index, const HistoryEntry& entry, int previewChars, QWidget* parent)
    : QFrame(parent), m_dialog(dialog), m_index(index), m_fade(new QTimer(this))
{
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover, false);
    m_fade->setInterval(16);
    connect(m_fade, &QTimer::timeout, this, &HistoryCard::tick);
    // 2-px border plus the content frame's 13 × 11.
    QVBoxLayout* content = column(this, 15, 13, 15, 13);
    auto* top = new QWidget(this);
    QHBoxLayout* topRow = row(top);
    topRow->addWidget(makeBadge(top, source_badge(entry.source), hub::MUTED, hub::BG, 7, 2));
    if (!entry.notice.isEmpty()) {
        topRow->addSpacing(6);
        topRow->addWidget(makeBadge(top, QStringLiteral("⚠ ") + entry.notice, hub::ERROR, hub::ERROR_BG, 7, 2));
    }
    topRow->addStretch(1);
    m_time = makeLabel(top, friendly_time(entry.timestamp), hub::MUTED, 8);
    topRow->addWidget(m_time);
    content->addWidget(top);
    content->addSpacing(8);
    m_preview = makeLabel(this, format_preview(entry.text, previewChars), hub::MUTED, 9);
    m_preview->setWordWrap(true);
    content->addWidget(m_preview);
    content->addSpacing(6);
    QLabel* provenance = makeLabel(this, provenance_text(entry), hub::PURPLE, 9);
    provenance->setWordWrap(true);
    content->addWidget(provenance);
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

HistoryCard::~HistoryCard() { m_fade->stop(); }

void HistoryCard::set_selected(bool selected)
{
    m_selected = selected;
    update();
}

QColor HistoryCard::fill() const
{
    const QString c = m_selected ? hub::mix_color(css(hub::FILTER_SELECTED), css(hub::FILTER_SELECTED_HOVER), m_hover)
                                 : hub::mix_color(css(hub::WHITE), css(hub::FILTER_HOVER), m_hover);
    return QColor(c);
}

QColor HistoryCard::edge() const
{
    return m_selected ? qcolor(hub::FILTER_EDGE) : QColor(hub::mix_color(css(hub::LINE), css(hub::FILTER_EDGE), m_hover));
}

void HistoryCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), edge());
    painter.fillRect(rect().adjusted(2, 2, -2, -2), fill());
}

void HistoryCard::enterEvent(QEnterEvent*) { fadeTo(1.0); }

void HistoryCard::leaveEvent(QEvent*)
{
    // Moving onto a child is no leave.
    if (rect().contains(mapFromGlobal(QCursor::pos())))
        return;
    fadeTo(0.0);
}

void HistoryCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_dialog->cardClicked(m_index);
}

void HistoryCard::hideEvent(QHideEvent*)
{
    m_fade->stop();
    m_hover = 0.0;
    update();
}

void HistoryCard::fadeTo(double target)
{
    m_fade->stop();
    if (m_hover == target)
        return;
    m_start = m_hover;
    m_target = target;
    m_startMs = QDateTime::currentMSecsSinceEpoch();
    tick();
}

void HistoryCard::tick()
{
    if (!isVisible()) {
        m_hover = 0.0;
        m_fade->stop();
        return;
    }
    const double elapsed = (QDateTime::currentMSecsSinceEpoch() - m_startMs) / 1000.0;
    const double progress = std::min(1.0, elapsed / hub::FILTER_TRANSITION_SECONDS);
    m_hover = m_start + (m_target - m_start) * (1.0 - std::pow(1.0 - progress, 3));
    update();
    if (progress < 1.0) {
        if (!m_fade->isActive())
            m_fade->start();
    } else {
        m_fade->stop();
    }
}

// -------------------------------------------------------------- dialog ----

HistoryDialog::HistoryDialog(Setup setup, QWidget* parent)
    : QWidget(parent), m_setup(std::move(setup)), m_config(m_setup.config)
{
    if (m_setup.configPath.isEmpty())
        m_setup.configPath = settings::config_file_path();
    if (!m_setup.request)
        m_setup.request = hub_task_request();
    // 1. The job side starts from the log entries alone.
    m_baseEntries = std::move(m_setup.entries);
    m_setup.entries.clear();
    m_allEntries = prepare_entries(m_baseEntries, m_config.history_list_count());
    m_pageSize = m_config.history_page_size();
    m_savedQuickCopy = m_config.history_quick_copy();
    m_quickCopy = new BoolVariable(m_savedQuickCopy, this);

    // 2. Window set-up.
    hub::initialize_window(this);
    setWindowTitle(m_setup.title);
    paintWidget(this, hub::BG);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);

    // 3. Keys of the whole window.
    const auto bind = [this](const QKeySequence& keys, std::function<void()> run) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(run));
    };
    bind(QKeySequence(Qt::Key_Escape), [this] { close_window(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->selectAll();
    });
    bind(QKeySequence(Qt::CTRL | Qt::Key_C), [this] {
        // In the detail text the chord copies what is selected there.
        if (m_detailText->hasFocus() && m_detailText->textCursor().hasSelection()) {
            m_detailText->copy();
            return;
        }
        copy_selected(false);
    });
    bind(QKeySequence(Qt::Key_Up), [this] { move_selection(-1); });
    bind(QKeySequence(Qt::Key_Down), [this] { move_selection(1); });

    // 4. Fonts.
    QFont base = hub::font(10);
    setFont(base);

    m_searchTimer = new QTimer(this);
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(SEARCH_DEBOUNCE_MS);
    connect(m_searchTimer, &QTimer::timeout, this, [this] { apply_filters(true); });
    m_copyFeedback = new QTimer(this);
    m_copyFeedback->setSingleShot(true);
    m_copyFeedback->setInterval(1300);
    connect(m_copyFeedback, &QTimer::timeout, this, [this] { resetCopyButton(); });
    m_topmostRelease = new QTimer(this);
    m_topmostRelease->setSingleShot(true);
    m_topmostRelease->setInterval(300);
    connect(m_topmostRelease, &QTimer::timeout, this, [this] { setTopmost(false); });

    // 5. Layout.
    QVBoxLayout* outer = column(this);
    buildHeader(outer);
    buildBody(outer);
    buildWorkStorage(outer);
    buildFooter(outer);
    connect(m_search, &QLineEdit::textChanged, this, [this] { m_searchTimer->start(); });

    // 6. First pass.
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    apply_filters(true);

    // 7. Centred.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + std::max(0, (area.width() - WINDOW_WIDTH) / 2),
             area.y() + std::max(0, (area.height() - WINDOW_HEIGHT) / 3));
    }

    // 8. The job poll.
    m_pollTimer = new QTimer(this);
    m_pollTimer->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &HistoryDialog::poll_tasks);
    m_pollTimer->start(50);
}

HistoryDialog::~HistoryDialog()
{
    m_pollTimer->stop();
    m_searchTimer->stop();
}

void HistoryDialog::buildHeader(QBoxLayout* outer)
{
    m_header = new QFrame(this);
    paintWidget(m_header, hub::WHITE);
    m_header->setFixedHeight(96);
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
    m_headerCount = makeLabel(countBox, QString(), hub::PURPLE, 14, true);
    counts->addWidget(m_headerCount, 0, Qt::AlignRight);
    layout->addWidget(countBox, 0, Qt::AlignVCenter);
    outer->addWidget(m_header);
}

void HistoryDialog::buildBody(QBoxLayout* outer)
{
    m_body = new QWidget(this);
    QVBoxLayout* body = column(m_body, 22, 18, 22, 14);
    buildQuickCopyRow(body);
    body->addSpacing(8);
    buildToolbar(body);
    body->addSpacing(12);
    buildKindRow(body);
    body->addSpacing(12);
    buildTaskFilters(body);
    m_split = new QSplitter(Qt::Horizontal, m_body);
    m_split->setHandleWidth(6);
    m_split->setChildrenCollapsible(false);
    m_split->setStyleSheet(QStringLiteral("QSplitter { background: %1; } QSplitter::handle { background: %1; }").arg(css(hub::BG)));
    m_split->addWidget(buildListPanel());
    m_split->addWidget(buildDetailPanel());
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({430, WINDOW_WIDTH - 430});
    body->addWidget(m_split, 1);
    outer->addWidget(m_body, 1);
}

void HistoryDialog::buildQuickCopyRow(QBoxLayout* body)
{
    m_modeRow = new QWidget(m_body);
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

void HistoryDialog::buildToolbar(QBoxLayout* body)
{
    m_toolbar = new QWidget(m_body);
    QHBoxLayout* layout = row(m_toolbar);
    m_searchFrame = new QFrame(m_toolbar);
    m_searchFrame->setObjectName(QStringLiteral("historySearch"));
    const auto frameStyle = [this](const char* border) {
        m_searchFrame->setStyleSheet(QStringLiteral("QFrame#historySearch { background: %1; border: 1px solid %2; }")
                                         .arg(css(hub::WHITE), css(border)));
    };
    frameStyle(hub::LINE);
    QHBoxLayout* field = row(m_searchFrame, 1, 1, 8, 1);
    m_search = new QLineEdit(m_searchFrame);
    m_search->setPlaceholderText(QString::fromUtf8(SEARCH_PLACEHOLDER));
    m_search->setFont(hub::font(10));
    m_search->setFrame(false);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 9px 10px; }")
                                .arg(css(hub::WHITE), css(hub::INK)));
    QPalette palette = m_search->palette();
    palette.setColor(QPalette::PlaceholderText, qcolor(hub::MUTED));
    m_search->setPalette(palette);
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
    connect(m_search, &QObject::destroyed, this, [] {});
    m_search->setProperty("qoFocusBorder", true);
    // Focus colours the border.
    connect(qApp, &QApplication::focusChanged, this, [this, frameStyle](QWidget*, QWidget* now) {
        if (!m_searchFrame)
            return;
        frameStyle(now == m_search ? hub::PURPLE : hub::LINE);
    });
}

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
        const QString key = filter.key;
        connect(button, &QPushButton::clicked, this, [this, key] { set_kind_filter(key); });
        m_kindButtons << button;
        layout->addWidget(button);
    }
    layout->addStretch(1);
    body->addWidget(m_kindRow);
}

void HistoryDialog::buildTaskFilters(QBoxLayout* body)
{
    m_statusGroup = new QWidget(m_body);
    QVBoxLayout* group = column(m_statusGroup);
    m_statusDivider = new QFrame(m_statusGroup);
    m_statusDivider->setFixedHeight(1);
    paintWidget(m_statusDivider, hub::LINE);
    group->addWidget(m_statusDivider);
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
    const Spec specs[] = {{"all", "전체 상태", false, false},
                          {"failed", "실패·확인 필요", true, true},
                          {"active", "처리 중", true, false},
                          {"completed", "완료", true, false}};
    bool first = true;
    for (const Spec& spec : specs) {
        if (!first)
            layout->addSpacing(6);
        first = false;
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
    layout->addStretch(1);
    group->addWidget(line);
    body->addWidget(m_statusGroup);
    body->addSpacing(10);
}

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
    m_listArea = new QScrollArea(panel->body());
    m_listArea->setFrameShape(QFrame::NoFrame);
    m_listArea->setWidgetResizable(true);
    m_listArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listArea->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; }").arg(css(hub::WHITE)));
    ThemeStyle::apply(m_listArea->verticalScrollBar(), QStringLiteral("HubHistory.Vertical.TScrollbar"));
    m_cardFrame = new QWidget();
    paintWidget(m_cardFrame, hub::WHITE);
    m_cardLayout = column(m_cardFrame, 10, 9, 10, 9);
    m_cardLayout->setSpacing(9);
    m_cardLayout->addStretch(1);
    m_listArea->setWidget(m_cardFrame);
    paintWidget(m_listArea->viewport(), hub::WHITE);
    QScrollBar* bar = m_listArea->verticalScrollBar();
    // Moves the user makes (drag, wheel, keys, clicks on the track); a value
    // clamped by a relayout is no move and must not pull in pages.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { QTimer::singleShot(0, this, [this] { check_load_more(); }); });
    layout->addWidget(m_listArea, 1);
    return panel;
}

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
    m_sourceButton->setEnabled(false);
    connect(m_sourceButton, &QPushButton::clicked, this, [this] { open_source_folder(); });
    titles->addWidget(m_sourceButton);
    titles->addSpacing(8);
    m_copyButton = new hub::Button(QStringLiteral("복사"), titleRow, QStringLiteral("HubPrimary.TButton"));
    m_copyButton->setCursor(Qt::ArrowCursor);
    m_copyButton->setEnabled(false);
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
    m_detailText = new QPlainTextEdit(m_detailTextBorder);
    m_detailText->setReadOnly(true);
    m_detailText->setFrameShape(QFrame::NoFrame);
    m_detailText->setFont(hub::font(11));
    m_detailText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_detailText->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px 0px;"
                                               " selection-background-color: %3; selection-color: %2; }")
                                    .arg(css(hub::WHITE), css(hub::INK), css(hub::SOFT)));
    m_detailText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ThemeStyle::apply(m_detailText->verticalScrollBar(), QStringLiteral("HubHistory.Vertical.TScrollbar"));
    m_detailText->setPlainText(QStringLiteral("아직 선택된 기록이 없습니다."));
    textRow->addWidget(m_detailText);
    layout->addWidget(m_detailTextBorder, 1);
    return m_detailPanel;
}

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

void HistoryDialog::buildWorkStorage(QBoxLayout* outer)
{
    auto* bar = new QWidget(this);
    QHBoxLayout* barRow = row(bar, 24, 0, 24, 8);
    m_storageNote = makeLabel(bar, QStringLiteral("보관 상태 확인 중…"), hub::MUTED, 9);
    barRow->addWidget(m_storageNote, 1);
    auto* folder = new hub::Button(QStringLiteral("보관 폴더 설정"), bar);
    connect(folder, &QPushButton::clicked, this, [this] { main_request(Json{{"command", "show"}, {"page", "settings"}}); });
    barRow->addWidget(folder);
    outer->addWidget(bar);
    m_patientRow = new QWidget(this);
    QHBoxLayout* patient = row(m_patientRow, 24, 0, 24, 8);
    patient->addWidget(makeLabel(m_patientRow, QStringLiteral("환자별 저장 · 저장이 멈춘 작업은 저장 검토에서 원본과 대조해 정리합니다."),
                                 hub::MUTED, 9),
                       1);
    auto* review = new hub::Button(QStringLiteral("저장 상태 확인"), m_patientRow);
    connect(review, &QPushButton::clicked, this, [this] { main_request(Json{{"command", "action"}, {"action", "review"}}); });
    patient->addWidget(review);
    outer->addWidget(m_patientRow);
}

void HistoryDialog::buildFooter(QBoxLayout* outer)
{
    auto* footer = new QWidget(this);
    QHBoxLayout* layout = row(footer, 24, 0, 24, 14);
    layout->addWidget(makeLabel(footer, QStringLiteral("●"), hub::MUTED, 8));
    layout->addSpacing(5);
    m_status = makeLabel(footer, QString::fromUtf8(FOOTER_INITIAL), hub::MUTED, 9);
    layout->addWidget(m_status, 1);
    auto* close = new hub::Button(QStringLiteral("닫기"), footer, QStringLiteral("Hub.TButton"));
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
    layout->addWidget(close);
    outer->addWidget(footer);
}

// ------------------------------------------------------------- filters ----

QString HistoryDialog::status_text() const { return m_status->text(); }
QString HistoryDialog::shown_count_text() const { return m_shownCount->text(); }
QString HistoryDialog::header_count_text() const { return m_headerCount->text(); }
bool HistoryDialog::quick_copy() const { return m_quickCopy->get(); }
void HistoryDialog::setStatus(const QString& text) { m_status->setText(text); }

void HistoryDialog::setHeaderCount(qlonglong count) { m_headerCount->setText(format_count(count) + QStringLiteral("건")); }

void HistoryDialog::apply_filters(bool selectFirst)
{
    m_searchTimer->stop();
    const QString query = search_query(m_search->text());
    if (!query.isEmpty() && m_haystacks.size() != m_allEntries.size()) {
        m_haystacks.clear();
        m_haystacks.reserve(m_allEntries.size());
        for (const HistoryEntry& entry : m_allEntries)
            m_haystacks.push_back(search_haystack(entry));
    }
    std::vector<const HistoryEntry*> counted;
    std::vector<HistoryEntry> shown;
    for (size_t i = 0; i < m_allEntries.size(); ++i) {
        const HistoryEntry& entry = m_allEntries[i];
        if (m_kindFilter != QLatin1String("all") && entry.source != m_kindFilter)
            continue;
        if (!query.isEmpty() && !m_haystacks[i].contains(query))
            continue;
        counted.push_back(&entry);
        if (taskMatches(entry))
            shown.push_back(entry);
    }
    updateTaskCounts(counted);
    m_filtered = std::move(shown);
    m_shownCount->setText(format_count(static_cast<qlonglong>(m_filtered.size())) + QStringLiteral("건 표시"));
    renderCards();
    if (m_selected && indexOfFiltered(*m_selected) >= 0) {
        select_entry(*m_selected, false);
    } else if (!m_filtered.empty() && selectFirst) {
        select_entry(m_filtered.front(), false);
    } else if (m_filtered.empty()) {
        m_selected.reset();
        showEmptyDetail();
    }
}

void HistoryDialog::set_kind_filter(const QString& key)
{
    m_kindFilter = key;
    repaintKindButtons();
    apply_filters(true);
}

void HistoryDialog::repaintKindButtons()
{
    for (int i = 0; i < m_kindButtons.size(); ++i)
        m_kindButtons[i]->set_selected(kind_filters()[static_cast<size_t>(i)].key == m_kindFilter);
}

bool HistoryDialog::taskMatches(const HistoryEntry& entry) const
{
    return m_taskFilter == QLatin1String("all") || status_group(entry.task_status) == m_taskFilter;
}

void HistoryDialog::updateTaskCounts(const std::vector<const HistoryEntry*>& counted)
{
    QHash<QString, qlonglong> counts;
    for (const HistoryEntry* entry : counted)
        ++counts[status_group(entry->task_status)];
    for (hub::StatusFilterButton* button : m_statusButtons) {
        const QString key = button->property("qoTaskFilter").toString();
        if (key != QLatin1String("all"))
            button->set_count(counts.value(key));
    }
}

void HistoryDialog::set_task_filter(const QString& key)
{
    m_taskFilter = key;
    for (hub::StatusFilterButton* button : m_statusButtons)
        button->set_selected(button->property("qoTaskFilter").toString() == key);
    apply_filters(true);
}

int HistoryDialog::indexOfFiltered(const HistoryEntry& entry) const
{
    for (size_t i = 0; i < m_filtered.size(); ++i) {
        if (same_entry(m_filtered[i], entry))
            return static_cast<int>(i);
    }
    return -1;
}

// --------------------------------------------------------------- cards ----

HistoryCard* HistoryDialog::card_at(int index) const
{
    return index >= 0 && index < static_cast<int>(m_cards.size()) ? m_cards[static_cast<size_t>(index)] : nullptr;
}

void HistoryDialog::renderCards()
{
    m_cardFrame->setUpdatesEnabled(false);
    for (HistoryCard* card : m_cards)
        delete card;
    m_cards.clear();
    m_selectedIndex.reset();
    delete m_emptyHolder;
    m_emptyHolder = nullptr;
    m_renderedCount = 0;
    if (m_filtered.empty()) {
        m_emptyHolder = new QWidget(m_cardFrame);
        QVBoxLayout* holder = column(m_emptyHolder, 0, 80, 0, 80);
        holder->addSpacing(8);
        QLabel* text = makeLabel(m_emptyHolder, QString::fromUtf8(EMPTY_TEXT), hub::MUTED, 10);
        text->setAlignment(Qt::AlignCenter);
        holder->addWidget(text);
        m_cardLayout->insertWidget(0, m_emptyHolder);
    } else {
        add_page();
    }
    m_listArea->verticalScrollBar()->setValue(0);
    m_cardFrame->setUpdatesEnabled(true);
}

bool HistoryDialog::add_page()
{
    if (m_renderedCount >= static_cast<int>(m_filtered.size()))
        return false;
    const int previewLength = m_config.history_preview_chars();
    const int end = std::min(static_cast<int>(m_filtered.size()), m_renderedCount + m_pageSize);
    for (int i = m_renderedCount; i < end; ++i) {
        auto* card = new HistoryCard(this, i, m_filtered[static_cast<size_t>(i)], previewLength, m_cardFrame);
        if (m_selected && same_entry(*m_selected, m_filtered[static_cast<size_t>(i)])) {
            card->set_selected(true);
            m_selectedIndex = i;
        }
        m_cardLayout->insertWidget(i, card);
        m_cards.push_back(card);
    }
    const bool added = end > m_renderedCount;
    m_renderedCount = end;
    return added;
}

void HistoryDialog::check_load_more()
{
    if (m_renderedCount >= static_cast<int>(m_filtered.size()))
        return;
    const QScrollBar* bar = m_listArea->verticalScrollBar();
    const double whole = double(bar->maximum()) + bar->pageStep();
    const double bottom = whole > 0 ? (double(bar->value()) + bar->pageStep()) / whole : 1.0;
    if (bottom >= LOAD_MORE_THRESHOLD)
        add_page();
}

bool HistoryDialog::ensureCard(const HistoryEntry& entry)
{
    const int index = indexOfFiltered(entry);
    if (index < 0)
        return false;
    while (m_renderedCount <= index && add_page()) {
    }
    return true;
}

void HistoryDialog::paintSelection(std::optional<int> previous, std::optional<int> current)
{
    if (previous && previous != current) {
        if (HistoryCard* card = card_at(*previous))
            card->set_selected(false);
    }
    if (current) {
        if (HistoryCard* card = card_at(*current))
            card->set_selected(true);
    }
}

void HistoryDialog::cardClicked(int index)
{
    if (index < 0 || index >= static_cast<int>(m_filtered.size()))
        return;
    select_entry(m_filtered[static_cast<size_t>(index)], m_quickCopy->get());
}

void HistoryDialog::move_selection(int delta)
{
    if (m_filtered.empty())
        return;
    int position = m_selected ? indexOfFiltered(*m_selected) : -1;
    if (position < 0)
        position = 0;
    const int target = std::clamp(position + delta, 0, static_cast<int>(m_filtered.size()) - 1);
    select_entry(m_filtered[static_cast<size_t>(target)], false);
    if (HistoryCard* card = card_at(target))
        m_listArea->ensureWidgetVisible(card, 0, 9);
}

// -------------------------------------------------------------- detail ----

void HistoryDialog::select_entry(const HistoryEntry& entry, bool copy)
{
    if (!m_selected || !same_entry(*m_selected, entry)) {
        dropPasteBack();
        resetCopyButton();
    }
    ensureCard(entry);
    const std::optional<int> previous = m_selectedIndex;
    m_selected = entry;
    const int index = indexOfFiltered(entry);
    m_selectedIndex = index >= 0 ? std::optional<int>(index) : std::nullopt;
    paintSelection(previous, m_selectedIndex);

    m_detailBadge->setText(source_badge(entry.source));
    m_detailTitle->setText(entry.mode_name);
    m_detailMeta->setText(meta_line(entry));
    setDetailText(entry.text.isEmpty() ? QStringLiteral("(내용 없음)") : entry.text);
    const bool completed = entry.task_status == QLatin1String("completed");
    m_copyButton->setEnabled(completed);
    showTaskDetail(entry);
    m_sourceButton->setEnabled(jobs::resolve_record(m_config.tree(), entry.record).has_value());
    if (copy && completed)
        copy_selected(true);
}

void HistoryDialog::setDetailText(const QString& text)
{
    if (m_detailText->toPlainText() != text)
        m_detailText->setPlainText(text);
}

void HistoryDialog::showEmptyDetail()
{
    resetCopyButton();
    m_detailBadge->setText(QStringLiteral("선택 없음"));
    m_detailTitle->setText(QStringLiteral("기록을 선택하세요"));
    m_detailMeta->setText(QStringLiteral("검색어나 필터를 바꾸어 다른 기록을 찾아보세요."));
    setDetailText(QStringLiteral("표시할 기록이 없습니다."));
    m_copyButton->setEnabled(false);
    m_sourceButton->setEnabled(false);
    hideTaskPanel();
}

void HistoryDialog::resetCopyButton()
{
    if (!m_copyFeedback || !m_copyButton)
        return;
    m_copyFeedback->stop();
    m_copyButton->setText(QStringLiteral("복사"));
    m_copyButton->set_style(QStringLiteral("HubPrimary.TButton"));
}

void HistoryDialog::copy_selected(bool pasteBack)
{
    if (!m_selected || m_selected->task_status != QLatin1String("completed") || m_pendingCopy)
        return;
    const HistoryEntry entry = *m_selected;
    if (!entry.task_id.isEmpty()) {
        bool logged = false;
        for (const HistoryEntry& base : m_baseEntries) {
            if (base.record == entry.task_id) {
                logged = true;
                break;
            }
        }
        if (!logged) {
            m_pendingCopy = PendingCopy{entry, pasteBack};
            setStatus(QStringLiteral("복사 중…"));
            task_call(QStringLiteral("copy"), Json{{"id", toStd(entry.task_id)}});
            return;
        }
    }
    try {
        resetCopyButton();
        clipboard_text::copy_content(clipboard_text::format_clipboard_text(entry.text));
        QCoreApplication::processEvents();
    } catch (const std::exception& error) {
        auto* box = new QMessageBox(QMessageBox::Critical, m_setup.title,
                                    QString::fromUtf8(ERROR_TEXT) + QLatin1Char('\n') + QString::fromUtf8(error.what()),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    finishCopy(entry, pasteBack);
}

void HistoryDialog::finishCopy(const HistoryEntry& entry, bool pasteBack)
{
    resetCopyButton();
    if (pasteBack && m_setup.on_paste) {
        try {
            m_setup.on_paste();
            setStatus(QStringLiteral("복사하고 이전 창으로 돌아갑니다."));
        } catch (const std::exception&) {
            setStatus(QStringLiteral("복사했지만 이전 창으로 돌아가지 못했습니다."));
        }
    } else {
        setStatus(QStringLiteral("복사했습니다."));
    }
    if (m_selected && same_entry(*m_selected, entry)) {
        m_copyButton->setText(QStringLiteral("복사됨"));
        m_copyButton->set_style(QStringLiteral("HubPrimary.TButton"));
        m_copyFeedback->start();
    }
}

void HistoryDialog::historyCopyResult(const Json& data, const Json& answer)
{
    if (!m_pendingCopy || m_pendingCopy->entry.task_id != json::stringValue(data, "id"))
        return;
    const PendingCopy pending = *m_pendingCopy;
    m_pendingCopy.reset();
    if (!ok(answer)) {
        const QString error = json::stringValue(answer, "error");
        setStatus(error.isEmpty() ? QStringLiteral("복사하지 못했습니다. 다시 시도하세요.") : error);
        return;
    }
    const bool paste = pending.pasteBack && m_quickCopy->get() && !isHidden() && m_selected
                       && same_entry(*m_selected, pending.entry);
    finishCopy(pending.entry, paste);
}

void HistoryDialog::dropPasteBack()
{
    if (m_pendingCopy)
        m_pendingCopy->pasteBack = false;
}

void HistoryDialog::refreshQuickNote() { m_quickNote->setText(quick_copy_note(m_quickCopy->get())); }

void HistoryDialog::switch_changed()
{
    const bool value = m_quickCopy->get();
    try {
        qo::hub::save_settings(m_setup.configPath, Json{{"history_quick_copy", value}});
        m_savedQuickCopy = value;
        setStatus(value ? QStringLiteral("바로 복사를 켰습니다.") : QStringLiteral("내용 확인으로 바꿨습니다."));
        dropPasteBack();
    } catch (const std::exception&) {
        m_quickCopy->set(m_savedQuickCopy);
        setStatus(QStringLiteral("클릭 방식 설정을 저장하지 못했습니다. 다시 시도하세요."));
    }
    refreshQuickNote();
}

void HistoryDialog::show_help()
{
    if (m_helpSheet) {
        m_helpSheet->raise();
        return;
    }
    try {
        m_helpSheet = open_click_mode_help(this);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Quick-copy help failed: %s\n", error.what());
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("작업 기록 사용 방법"), click_mode_help(),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        m_helpSheet = box;
    }
}

void HistoryDialog::open_source_folder()
{
    if (!m_selected)
        return;
    const std::optional<QString> folder = jobs::resolve_record(m_config.tree(), m_selected->record);
    if (!folder) {
        setStatus(QStringLiteral("원본을 열지 못했습니다: 이 기록의 원본 보관 폴더를 찾을 수 없습니다."));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(*folder)))
        setStatus(QStringLiteral("원본을 열지 못했습니다: 파일 관리자를 열 수 없습니다."));
}

bool HistoryDialog::select_record(const QString& identifier)
{
    const HistoryEntry* found = nullptr;
    for (const HistoryEntry& entry : m_allEntries) {
        if ((!entry.task_id.isEmpty() && entry.task_id == identifier) || jobs::record_id(entry) == identifier) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        m_pendingTaskSelection = identifier;
        return false;
    }
    const HistoryEntry entry = *found;
    m_pendingTaskSelection.reset();
    m_kindFilter = QStringLiteral("all");
    m_search->blockSignals(true);
    m_search->clear();
    m_search->blockSignals(false);
    repaintKindButtons();
    m_selected = entry;
    set_task_filter(QStringLiteral("all"));
    ensureCard(entry);
    select_entry(entry, false);
    if (m_selectedIndex) {
        if (HistoryCard* card = card_at(*m_selectedIndex))
            m_listArea->ensureWidgetVisible(card, 0, 9);
    }
    return true;
}

void HistoryDialog::replace_entries(const settings::Settings& config, std::vector<HistoryEntry> entries)
{
    const std::optional<HistoryEntry> remembered = m_selected;
    m_config = config;
    m_savedQuickCopy = m_config.history_quick_copy();
    m_quickCopy->set(m_savedQuickCopy);
    refreshQuickNote();
    m_baseEntries = std::move(entries);
    m_pageSize = m_config.history_page_size();
    m_allEntries = prepare_entries(m_baseEntries, m_config.history_list_count());
    m_haystacks.clear();
    m_selected.reset();
    if (remembered) {
        for (const HistoryEntry& entry : m_allEntries) {
            if (same_entry(entry, *remembered)) {
                m_selected = entry;
                break;
            }
        }
    }
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    mergeTasks();
}

// ------------------------------------------------------------ lifecycle ----

void HistoryDialog::show_window()
{
    m_topmostRelease->stop();
    if (isMinimized())
        showNormal();
    setTopmost(true);
    QWidget::show();
    raise();
    activateWindow();
    m_topmostRelease->start();
}

void HistoryDialog::setTopmost(bool on)
{
    // On X11 any change of the stays-on-top hint makes the toolkit replace
    // the native window (a new X window, mapped again without the keyboard
    // focus); raise() and activateWindow() bring the window to the front there.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return;
    Qt::WindowFlags flags = windowFlags();
    if (flags.testFlag(Qt::WindowStaysOnTopHint) == on)
        return;
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    // Changing the widget's flags would hide a shown window; once the native
    // window exists the hint goes to it directly.
    if (QWindow* handle = windowHandle()) {
        overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        setWindowFlags(flags);
    }
}

void HistoryDialog::close_window()
{
    dropPasteBack();
    if (m_setup.resident)
        hide();
    else
        shutdown();
}

void HistoryDialog::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    // A confirmation still open (retry, delete) runs its own event loop on
    // this window's stack: it is answered "no" first, so that it unwinds
    // before the window goes away.
    for (QDialog* open : findChildren<QDialog*>()) {
        if (open->isVisible())
            open->reject();
    }
    m_searchTimer->stop();
    resetCopyButton();
    m_topmostRelease->stop();
    m_pollTimer->stop();
    hide();
    if (m_setup.on_shutdown)
        m_setup.on_shutdown();
}

void HistoryDialog::closeEvent(QCloseEvent* event)
{
    if (m_shutDown) {
        event->accept();
        return;
    }
    event->ignore();
    close_window();
}

void HistoryDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    taskResize();
}

bool HistoryDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_detailPanel && event->type() == QEvent::Resize)
        taskResize();
    return QWidget::eventFilter(watched, event);
}

void HistoryDialog::taskResize()
{
    if (!m_detailPanel)
        return;
    const bool compact = height() < 680;
    const bool detailCompact = compact || m_detailPanel->height() < 400;
    if (compact != m_compact || !m_header->property("qoLaidOut").isValid()) {
        m_compact = compact;
        m_header->setProperty("qoLaidOut", true);
        m_body->layout()->setContentsMargins(22, compact ? 6 : 18, 22, compact ? 8 : 14);
        m_header->setFixedHeight(compact ? 56 : 96);
        m_titleBox->layout()->setContentsMargins(24, compact ? 5 : 17, 24, compact ? 5 : 17);
        auto* body = static_cast<QVBoxLayout*>(m_body->layout());
        // The spacers after the mode row, toolbar, kind row and status group.
        const int gaps[] = {compact ? 4 : 8, compact ? 4 : 12, compact ? 4 : 12, compact ? 4 : 10};
        int spacer = 0;
        for (int i = 0; i < body->count() && spacer < 4; ++i) {
            if (QSpacerItem* item = body->itemAt(i)->spacerItem()) {
                item->changeSize(0, gaps[spacer++], QSizePolicy::Minimum, QSizePolicy::Fixed);
            }
        }
        body->invalidate();
        auto* group = static_cast<QVBoxLayout*>(m_statusGroup->layout());
        if (QSpacerItem* item = group->itemAt(1)->spacerItem())
            item->changeSize(0, compact ? 4 : 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
        group->invalidate();
        m_search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: %3px 10px; }")
                                    .arg(css(hub::WHITE), css(hub::INK))
                                    .arg(compact ? 4 : 9));
    }
    if (detailCompact != m_detailCompact || !m_detailHeader->property("qoLaidOut").isValid()) {
        m_detailCompact = detailCompact;
        m_detailHeader->setProperty("qoLaidOut", true);
        m_detailMeta->setContentsMargins(24, detailCompact ? 3 : 7, 24, detailCompact ? 5 : 12);
        m_detailTextBorder->layout()->setContentsMargins(24, 0, 24, detailCompact ? 6 : 22);
        m_detailHeader->layout()->setContentsMargins(24, detailCompact ? 4 : 18, 24, detailCompact ? 3 : 7);
        m_detailBadge->setVisible(!detailCompact);
        m_taskMediaLayout->setDirection(detailCompact ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    }
    fitPreview();
}

// ---------------------------------------------------------------- jobs ----

void HistoryDialog::post(Posted posted)
{
    std::lock_guard guard(m_queue->lock);
    m_queue->items.push_back(std::move(posted));
}

void HistoryDialog::task_call(const QString& action, const Json& data)
{
    std::shared_ptr<PostQueue> queue = m_queue;
    TaskRequest request = m_setup.request;
    const Json cached = action == QLatin1String("list") ? m_taskRows : Json();
    std::thread([queue, request, action, data, cached] {
        Json answer = task_answer(request, action, data, cached);
        std::lock_guard guard(queue->lock);
        queue->items.push_back({action, data, std::move(answer)});
    }).detach();
}

void HistoryDialog::main_request(const Json& message)
{
    std::shared_ptr<PostQueue> queue = m_queue;
    TaskRequest request = m_setup.request;
    std::thread([queue, request, message] {
        Json answer = main_answer(request, message);
        std::lock_guard guard(queue->lock);
        queue->items.push_back({QStringLiteral("main"), message, std::move(answer)});
    }).detach();
}

void HistoryDialog::poll_tasks()
{
    if (m_shutDown || m_inPoll)
        return;
    m_inPoll = true;
    for (;;) {
        std::optional<Posted> posted;
        {
            std::lock_guard guard(m_queue->lock);
            if (!m_queue->items.empty()) {
                posted = std::move(m_queue->items.front());
                m_queue->items.pop_front();
            }
        }
        if (!posted)
            break;
        takePosted(*posted);
        if (m_shutDown)
            break;
    }
    m_inPoll = false;
    if (m_shutDown)
        return;
    if (!isHidden() && !m_taskBusy) {
        m_taskBusy = true;
        task_call(QStringLiteral("list"), Json::object());
    }
    m_pollTimer->start(m_setup.pollIntervalMs);
}

void HistoryDialog::takePosted(const Posted& posted)
{
    const Json& answer = posted.answer;
    if (posted.action == QLatin1String("list")) {
        m_taskBusy = false;
        if (!ok(answer))
            return;
        m_storageNote->setText(QStringLiteral("보관 상태 · ")
                               + (json::truthy(json::member(answer, "work_records_available"))
                                      ? QStringLiteral("이 PC에 보관 · 앱 재실행 후에도 확인")
                                      : QStringLiteral("현재 실행에서만 유지 · 보관 폴더를 설정하세요.")));
        const qint64 offset = json::intValue(posted.data, "offset", 0);
        if (offset == 0)
            m_pendingTaskRows = Json::object();
        const Json& rows = json::member(answer, "jobs");
        if (rows.is_array()) {
            for (const Json& row : rows) {
                const QString id = json::stringValue(row, "id");
                if (!id.isEmpty())
                    m_pendingTaskRows[toStd(id)] = row;
            }
        }
        if (json::truthy(json::member(answer, "more"))) {
            m_taskBusy = true;
            task_call(QStringLiteral("list"), Json{{"offset", offset + TASK_PAGE_ROWS}});
            return;
        }
        const bool changed = m_pendingTaskRows != m_taskRows;
        m_taskRows = std::move(m_pendingTaskRows);
        m_pendingTaskRows = Json::object();
        if (changed)
            mergeTasks();
        const std::set<QString> confirm = m_taskConfirm;
        for (const QString& id : confirm) {
            const Json& row = json::member(m_taskRows, toStd(id).c_str());
            if (json::truthy(json::member(row, "confirmation_required"))
                && json::stringValue(row, "status") == QLatin1String("unknown")) {
                m_taskConfirm.erase(id);
                if (confirmNewRequest())
                    task_call(QStringLiteral("retry"), Json{{"id", toStd(id)}, {"confirmed", true}});
            }
        }
        return;
    }
    if (posted.action == QLatin1String("copy")) {
        historyCopyResult(posted.data, answer);
        return;
    }
    if (posted.action == QLatin1String("preview")) {
        const QString id = json::stringValue(posted.data, "id");
        const int index = static_cast<int>(json::intValue(posted.data, "index", -1));
        if (!m_previewKey || m_previewKey->first != id || m_previewKey->second != index)
            return;
        QImage image;
        if (ok(answer)) {
            const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(
                json::stringValue(answer, "image").toStdString()));
            image.loadFromData(bytes, "JPEG");
        }
        if (image.isNull()) {
            m_previewSource = QImage();
            m_previewFit.reset();
            m_preview->setPixmap(QPixmap());
            m_preview->setText(QString::fromUtf8(PREVIEW_FAILED));
            return;
        }
        setTaskPreviewImage(image.scaled(QSize(440, 130), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return;
    }
    if (ok(answer)) {
        setStatus(QStringLiteral("요청했습니다."));
    } else {
        const QString error = json::stringValue(answer, "error");
        setStatus(error.isEmpty() ? QString::fromUtf8(TASK_REQUEST_FAILED) : error);
        const QString id = json::stringValue(posted.data, "id");
        if (!id.isEmpty())
            m_taskConfirm.erase(id);
    }
}

bool HistoryDialog::confirmNewRequest()
{
    if (m_shutDown)
        return false;
    QDialog dialog(this);
    hub::initialize_window(&dialog);
    dialog.setWindowTitle(QStringLiteral("새 요청으로 재시도"));
    dialog.setObjectName(QStringLiteral("historyConfirmRetry"));
    paintWidget(&dialog, hub::WHITE);
    dialog.setWindowModality(Qt::WindowModal);
    QVBoxLayout* layout = column(&dialog, 24, 24, 24, 24);
    QLabel* text = makeLabel(&dialog, QStringLiteral("이전 요청이 처리됐을 수 있으며 새 시도에 추가 비용이 발생할 수 있습니다."),
                             hub::INK, 10);
    text->setWordWrap(true);
    text->setFixedWidth(420);
    layout->addWidget(text);
    layout->addSpacing(24);
    auto* buttons = new QWidget(&dialog);
    QHBoxLayout* buttonRow = row(buttons);
    auto* back = new hub::Button(QStringLiteral("돌아가기"), buttons);
    auto* retry = new hub::Button(QStringLiteral("새 요청으로 재시도"), buttons, QStringLiteral("HubPrimary.TButton"));
    back->setObjectName(QStringLiteral("confirmBack"));
    retry->setObjectName(QStringLiteral("confirmRetry"));
    connect(back, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(retry, &QPushButton::clicked, &dialog, &QDialog::accept);
    buttonRow->addWidget(back);
    buttonRow->addStretch(1);
    buttonRow->addWidget(retry);
    layout->addWidget(buttons);
    dialog.setFixedSize(dialog.sizeHint());
    return dialog.exec() == QDialog::Accepted;
}

void HistoryDialog::mergeTasks()
{
    const std::optional<HistoryEntry> remembered = m_selected;
    m_allEntries = merge_tasks(m_baseEntries, m_taskRows, m_config.history_list_count());
    m_haystacks.clear();
    m_selected.reset();
    if (remembered) {
        for (const HistoryEntry& entry : m_allEntries) {
            if ((!entry.task_id.isEmpty() && entry.task_id == remembered->task_id) || same_entry(entry, *remembered)) {
                m_selected = entry;
                break;
            }
        }
    }
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    apply_filters(!m_selected.has_value());
    if (m_pendingTaskSelection)
        select_record(*m_pendingTaskSelection);
}

void HistoryDialog::hideTaskPanel()
{
    m_taskPanel->hide();
}

void HistoryDialog::showTaskDetail(const HistoryEntry& entry)
{
    const std::string id = toStd(entry.task_id);
    if (entry.task_id.isEmpty() || !m_taskRows.contains(id)) {
        hideTaskPanel();
        return;
    }
    const Json& row = m_taskRows[id];
    m_taskPanel->show();
    const TaskButtons buttons = task_buttons(row);
    m_checkButton->setEnabled(buttons.check);
    m_retryButton->setEnabled(buttons.retry);
    m_deleteButton->setEnabled(buttons.remove);
    m_checkButton->setText(QStringLiteral("서버 상태 확인"));
    m_retryButton->setText(buttons.retryText);
    setDetailText(task_detail_text(entry, row));

    const int count = static_cast<int>(json::intValue(row, "image_count", 0));
    m_taskImageIndex = count > 0 ? std::clamp(m_taskImageIndex, 0, count - 1) : 0;
    m_taskHasOriginal = task_has_original(row);
    if (m_taskHasOriginal) {
        m_position->setText(QStringLiteral("%1 / %2").arg(m_taskImageIndex + 1).arg(count));
        m_navRow->show();
        const std::pair<QString, int> key{entry.task_id, m_taskImageIndex};
        if (!m_previewKey || *m_previewKey != key) {
            m_preview->setPixmap(QPixmap());
            m_preview->setText(QString::fromUtf8(PREVIEW_LOADING));
            m_previewKey = key;
            m_previewSource = QImage();
            task_call(QStringLiteral("preview"), Json{{"id", id}, {"index", m_taskImageIndex}});
        }
    } else {
        m_navRow->hide();
        m_preview->setPixmap(QPixmap());
        m_preview->setText(QString::fromUtf8(NO_ORIGINAL));
        m_previewKey.reset();
        m_previewFit.reset();
        m_previewSource = QImage();
    }
    taskResize();
}

void HistoryDialog::show_task_image(int delta)
{
    if (!m_selected || m_selected->task_id.isEmpty())
        return;
    const Json& row = json::member(m_taskRows, toStd(m_selected->task_id).c_str());
    const int count = static_cast<int>(json::intValue(row, "image_count", 0));
    if (count <= 0)
        return;
    m_taskImageIndex = std::clamp(m_taskImageIndex + delta, 0, count - 1);
    showTaskDetail(*m_selected);
}

void HistoryDialog::setTaskPreviewImage(const QImage& image)
{
    m_previewSource = image;
    m_previewFit.reset();
    m_preview->setText(QString());
    fitPreview();
}

void HistoryDialog::fitPreview()
{
    if (m_previewSource.isNull() || !m_previewKey)
        return;
    const int width = std::max(120, m_taskPanel->width() - 48);
    const int height = m_detailCompact ? 40 : (this->height() < 760 ? 95 : 130);
    const QSize box(width, height);
    if (m_previewFit && m_previewFit->first == box && m_previewFit->second == *m_previewKey)
        return;
    m_previewFit = std::make_pair(box, *m_previewKey);
    m_preview->setPixmap(QPixmap::fromImage(m_previewSource.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void HistoryDialog::task_action(const QString& requested)
{
    if (!m_selected || m_selected->task_id.isEmpty())
        return;
    const QString id = m_selected->task_id;
    const Json& row = json::member(m_taskRows, toStd(id).c_str());
    QString action = requested;
    if (action == QLatin1String("retry") && json::stringValue(row, "status") == QLatin1String("needs_input"))
        action = QStringLiteral("supplement");
    if (action == QLatin1String("delete")) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("작업 삭제"), task_delete_message(row),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(QStringLiteral("historyConfirmDelete"));
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    if (action == QLatin1String("retry"))
        m_taskConfirm.insert(id);
    setStatus(QStringLiteral("작업 상태를 확인하고 있습니다…"));
    m_checkButton->setEnabled(false);
    m_retryButton->setEnabled(false);
    m_deleteButton->setEnabled(false);
    task_call(action, Json{{"id", toStd(id)}});
}

// ------------------------------------------------------------ paste-back ----

void queue_history_paste(const QString& baseDir)
{
    const QString folder =
        baseDir.isEmpty() ? QString() : QDir(baseDir).filePath(QString::fromLatin1(inbox::INBOX_FOLDER));
    inbox::queue_streamdeck_command(QStringLiteral("history-paste"), folder);
}

} // namespace qo::ui::history
