// The dictation window's face: header, controls, toolbar, one card per slot
// with its whole-transcript and live tabs, the card grid, and the window's
// geometry kept inside the work area.

#include "ui/dictation/speech_dialog.h"

#include "core/dictation/transcription_slots.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"
#include "utils/clipboard_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qo::ui {

namespace {

// The result boxes and the live partial line share this background, so that the unconfirmed text
// looks like part of the box above it.
constexpr char RESULT_BG[] = "#faf8fc";

// The background is transparent so that a label takes the colour of the panel or header it lies
// on; a caller that wants its own background appends a later declaration, as the partial line
// does.
QLabel* text(QWidget* parent, const QString& value, int size, const char* color = hub::INK, bool bold = false)
{
    auto* label = new QLabel(value, parent);
    label->setFont(hub::font(size, bold));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    return label;
}

// Model text can be one line of millions of characters: the box lays out
// only the pieces on screen and copies the text whole.
LongTextEdit* resultBox(QWidget* parent, bool readonly, int lines)
{
    auto* box = new LongTextEdit(parent);
    box->setFont(hub::font(11));
    box->setReadOnly(readonly);
    // A read-only box is filled by the program alone, so it keeps no undo history; the whole
    // transcript can be edited by the user and keeps one.
    box->setUndoRedoEnabled(!readonly);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; padding: 10px;"
                                      " selection-background-color: %4; selection-color: %2; }")
                           .arg(QLatin1String(RESULT_BG), QLatin1String(hub::INK), QLatin1String(hub::LINE),
                                QLatin1String(hub::SOFT)));
    // The height is counted in text lines of the box's own font, so the font has to be set first.
    // The 24 extra pixels cover the 10 pixel padding and 1 pixel border above and below, 22
    // together. With a line spacing of 18, three lines give 18 * 3 + 24 = 78.
    box->setMinimumHeight(box->fontMetrics().lineSpacing() * lines + 24);
    return box;
}

} // namespace

// ---- geometry -------------------------------------------------------------

QRect work_area(const std::optional<QPoint>& point, const QSize& fallback)
{
    // Without a point, the screen under the mouse pointer is used.
    const QPoint at = point.value_or(QCursor::pos());
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) {
        // The nearest screen to a point that lies on none.
        qint64 best = -1;
        for (QScreen* candidate : QGuiApplication::screens()) {
            // Distance from the point to the rectangle, axis by axis: zero where the point lies
            // within the screen's span, else the gap to the nearer edge. For a screen spanning x 0
            // to 1919 and a point at x 2000, dx is max(-2000, 0, 81) = 81.
            const QRect g = candidate->geometry();
            const int dx = std::max({g.left() - at.x(), 0, at.x() - g.right()});
            const int dy = std::max({g.top() - at.y(), 0, at.y() - g.bottom()});
            // The squared distance is enough for comparing and needs no root; it is widened to 64
            // bits before multiplying, because the square of a far-off coordinate would overflow
            // an int.
            const qint64 d = qint64(dx) * dx + qint64(dy) * dy;
            // The -1 start value means that no screen was measured yet. On a tie the earlier
            // screen stays.
            if (best < 0 || d < best) {
                best = d;
                screen = candidate;
            }
        }
    }
    // The usable area is returned here, while the search above goes by the full screen geometry,
    // so a point on a taskbar still finds its screen.
    if (screen)
        return usable_area(screen);
    return QRect(QPoint(0, 0), fallback);
}

// Parses the stored text first, because its corner decides which screen's work area applies; then
// picks a size, clamps it, and moves the corner so that the window stays inside. Text that doesn't
// match, or a number too large for an int, counts as nothing stored: the window then opens with
// the default size, centred across the work area and near its top.
RestoredGeometry restore_geometry(const dictation::SpeechPreferences& preferences, const QSize& fallback, const std::optional<QRect>& area)
{
    // Each offset is a sign part and digits. Both "+-8" and "-8" are read as minus eight, so
    // "840x900+-1200+40" is a window whose corner lies at x -1200, y 40, as happens with a screen
    // to the left of the main one.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)x(\\d+)(\\+-?|-)(\\d+)(\\+-?|-)(\\d+)$"));
    const QString& stored = preferences.geometry;
    const QRegularExpressionMatch m = pattern.match(stored);
    std::optional<QRect> saved;
    if (m.hasMatch()) {
        bool ok[4] = {};
        const int w = m.captured(1).toInt(&ok[0]);
        const int h = m.captured(2).toInt(&ok[1]);
        int x = m.captured(4).toInt(&ok[2]);
        int y = m.captured(6).toInt(&ok[3]);
        // The digits were captured without their sign, so a sign part that ends in a minus turns
        // the value negative.
        if (m.captured(3).endsWith(u'-'))
            x = -x;
        if (m.captured(5).endsWith(u'-'))
            y = -y;
        if (ok[0] && ok[1] && ok[2] && ok[3])
            saved = QRect(x, y, w, h);
    }
    // An area given by the caller wins. Otherwise the saved corner selects the screen, or the
    // pointer does when nothing usable was stored.
    const QRect work = area ? *area : work_area(saved ? std::optional<QPoint>(saved->topLeft()) : std::nullopt, fallback);
    // The room left for the window after margins, at least 1 in both directions so that the clamps
    // below get a valid range. A work area of 1920 by 1040 gives 1896 by 976.
    const QSize available(std::max(1, work.width() - 24), std::max(1, work.height() - 64));

    const bool compare = preferences.compare_enabled;
    int width = compare ? 1440 : 840;
    int height = 1000;
    // A size stored under layout version 0 can enlarge the default but not shrink it: a stored 600
    // by 700 in compare mode becomes 1440 by 1000. From version 1 on the stored size is taken as
    // it is.
    const bool current = preferences.window_layout_version >= 1;
    if (saved) {
        width = current ? saved->width() : std::max(width, saved->width());
        height = current ? saved->height() : std::max(height, saved->height());
    }
    // The size is clamped before the position, since the position limits below depend on the final
    // width and height.
    width = std::clamp(width, 1, available.width());
    height = std::clamp(height, 1, available.height());
    int x = saved ? saved->x() : work.left() + (work.width() - width) / 2;
    int y = saved ? saved->y() : work.top() + 12;
    const int right = work.left() + work.width();
    const int bottom = work.top() + work.height();
    // The right and bottom limits are applied first and the left and top ones last, so the top
    // left corner wins if both can't be met. In a work area 1920 wide from 0, a window 840 wide
    // saved at x 1800 moves to min(1800, 1072) = 1072.
    x = std::max(work.left() + 8, std::min(x, right - width - 8));
    y = std::max(work.top() + 8, std::min(y, bottom - height - 48));
    // In a work area of 1920 by 1040 at 0,0 the compare default of 1440 by 1000 is first cut to
    // 976 high, which equals the available height. It then becomes the full 1040 at y 0, and the
    // result reads "1440x1040+240+0".
    if (height >= available.height()) {
        // A screen too short for the window gives it all its height: the
        // margins above are no use there, and the frame is counted when the
        // window is placed.
        height = work.height();
        y = work.top();
    }
    // The plus stays in front of a negative number, giving "+-8" for -8, which is a form that the
    // pattern above reads back.
    const auto offset = [](int v) { return v < 0 ? QString::number(v).prepend(u'+') : u'+' + QString::number(v); };
    // The available size goes back with the text because the window's minimum size is later
    // limited by it.
    return {QStringLiteral("%1x%2%3%4").arg(width).arg(height).arg(offset(x), offset(y)), available};
}

// ---- realtime panels ------------------------------------------------------

QWidget* RealtimePanels::build(const QString& slot, QWidget* parent)
{
    Panel panel;
    panel.frame = new QWidget(parent);
    auto* layout = new QVBoxLayout(panel.frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    panel.confirmed = resultBox(panel.frame, true, 3);
    // The confirmed text has the stretch, so it takes the height that the partial line and the
    // button row leave.
    layout->addWidget(with_slim_scrollbar(panel.confirmed, panel.frame), 1);
    panel.partial = text(panel.frame, QStringLiteral("중간 결과 대기"), 9, hub::PURPLE);
    panel.partial->setWordWrap(true);
    // Appended after the label's own style: the later background declaration replaces the
    // transparent one.
    panel.partial->setStyleSheet(panel.partial->styleSheet() +
                                 QStringLiteral("background: %1;").arg(QLatin1String(RESULT_BG)));
    // Two lines are reserved from the start, so that a partial result that wraps to a second line
    // doesn't push the confirmed text up and down while someone speaks.
    panel.partial->setMinimumHeight(panel.partial->fontMetrics().lineSpacing() * 2);
    layout->addWidget(panel.partial);
    auto* row = new QHBoxLayout();
    panel.status = text(panel.frame, QStringLiteral("실시간 연결 대기"), 9, hub::MUTED);
    panel.status->setWordWrap(true);
    row->addWidget(panel.status, 1);
    panel.copy = new hub::Button(QStringLiteral("확정 내용 복사"), panel.frame);
    // The frame is the connection's context object, as RealtimePanels is no QObject; the
    // connection ends with the frame. The slot name is captured by value because the lambda
    // outlives this call.
    QObject::connect(panel.copy, &QPushButton::clicked, panel.frame, [this, slot] { copy(slot); });
    row->addWidget(panel.copy);
    layout->addLayout(row);
    panel.layout = layout;
    panel.actions = row;
    m_panels[slot] = panel;
    return panel.frame;
}

// Asks the window instead of keeping a copy, so a change of preferences takes effect at once.
bool RealtimePanels::enabled() const { return m_window.realtime_enabled(); }

// The empty key asks for no particular tab: select_tab keeps the user's choice or falls back to
// the default, and hides the live tab where it isn't available now.
void RealtimePanels::layout()
{
    for (const auto& [slot, panel] : m_panels)
        m_window.select_tab(slot, QString());
}

// Applies one stream event to the panel of its slot. Events for a slot without a live panel are
// dropped, and a value that isn't a string is treated as empty text. The status label is the
// source for the first line of the card's summary, so the summary is refreshed after the labels
// are set.
void RealtimePanels::handle(const Json& event)
{
    const QString slot = json::stringValue(event, "slot");
    const auto it = m_panels.find(slot);
    if (it == m_panels.end())
        return;
    const Panel& panel = it->second;
    const QString kind = json::stringValue(event, "kind");
    const Json& value = json::member(event, "value");
    const QString textValue = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    if (kind == u"ready") {
        // A working connection cancels an earlier error; without this, a later "done" would keep
        // showing the error instead of completion.
        m_window.forget_realtime_error(slot);
        panel.status->setText(QStringLiteral("연결됨 · 말하는 중 결과 갱신"));
    } else if (kind == u"partial") {
        // A partial replaces the one before it. When it is longer than 60 characters its tail is
        // shown, since the newest words stand there: of 75 characters the first 15 give way to the
        // ellipsis.
        if (textValue.isEmpty())
            panel.partial->setText(QStringLiteral("다음 발화 대기"));
        else if (textValue.size() > 60)
            panel.partial->setText(QStringLiteral("중간 · …") + textValue.right(60));
        else
            panel.partial->setText(QStringLiteral("중간 · ") + textValue);
    } else if (kind == u"final") {
        // The sentence moves from the partial line to the confirmed box, so the partial line is
        // reset even when the final text is empty.
        panel.partial->setText(QStringLiteral("다음 발화 대기"));
        // The line break goes before a sentence, not after it, so the text has no blank first line
        // and no trailing break.
        if (!textValue.isEmpty())
            panel.confirmed->append_text(panel.confirmed->document()->isEmpty() ? textValue
                                                                                 : QStringLiteral("\n") + textValue);
        panel.status->setText(QStringLiteral("문장 확정 · 복사 가능"));
    } else if (kind == u"error") {
        // The window remembers the error by slot, which is what lets "done" leave the error on
        // display. The label shows a shortened excerpt because the message can be long.
        m_window.remember_realtime_error(slot, textValue);
        panel.status->setText(label_excerpt(textValue, 1000));
        panel.partial->setText(QStringLiteral("중간 결과 미확정 · 확정 내용만 보존"));
    } else if (kind == u"done") {
        // The end of the stream also comes after a failure; the error text must then stay
        // readable.
        if (!m_window.has_realtime_error(slot))
            panel.status->setText(QStringLiteral("완료"));
        panel.partial->setText(QStringLiteral("중간 결과 없음"));
    }
    m_window.refresh_summary(slot);
}

// White space alone counts as no result, in line with copy(), which trims before it looks for
// text.
bool RealtimePanels::has_results() const
{
    for (const auto& [slot, panel] : m_panels) {
        if (!panel.confirmed->text().trimmed().isEmpty())
            return true;
    }
    return false;
}

// Puts the labels back to the same texts that build() gives them, then refreshes the summary,
// which quotes the status label.
void RealtimePanels::clear()
{
    for (const auto& [slot, panel] : m_panels) {
        panel.confirmed->clear();
        panel.partial->setText(QStringLiteral("중간 결과 대기"));
        panel.status->setText(QStringLiteral("실시간 연결 대기"));
        m_window.refresh_summary(slot);
    }
}

// Moves the existing row and keeps its widgets. removeItem detaches the row without deleting it,
// and the parent has to be null because insertLayout refuses a layout that still has one. Index 0
// is the top, -1 appends at the end.
void RealtimePanels::put_actions_first(bool first)
{
    for (const auto& [slot, panel] : m_panels) {
        panel.layout->removeItem(panel.actions);
        panel.actions->setParent(nullptr);
        panel.layout->insertLayout(first ? 0 : -1, panel.actions);
    }
}

// Copies the confirmed sentences without the partial line. The text is trimmed first, so a box
// with nothing but blanks reports that there is nothing to copy and leaves the clipboard as it
// was. A clipboard failure arrives as an exception and becomes a status message.
void RealtimePanels::copy(const QString& slot)
{
    const auto it = m_panels.find(slot);
    if (it == m_panels.end())
        return;
    const QString confirmed = it->second.confirmed->text().trimmed();
    if (confirmed.isEmpty()) {
        m_window.set_status(QStringLiteral("복사할 실시간 확정 내용이 없습니다."));
        return;
    }
    try {
        // The same content-safe copy as the whole transcripts.
        clipboard_text::copy_content(confirmed);
        m_window.set_status(QStringLiteral("실시간 확정 내용을 복사했습니다. 중간 결과는 포함하지 않습니다."));
    } catch (const std::exception&) {
        m_window.set_status(QStringLiteral("클립보드를 사용할 수 없습니다."));
    }
}

// ---- the window's widgets ---------------------------------------------------

void SpeechDialog::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    header->setStyleSheet(QStringLiteral("background: %1;").arg(QLatin1String(hub::WHITE)));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 12, 22, 12);
    headerRow->addWidget(text(header, QStringLiteral("Quillorbit"), 15, hub::PURPLE, true));
    headerRow->addSpacing(16);
    headerRow->addWidget(text(header, QStringLiteral("음성 받아쓰기"), 11));
    headerRow->addStretch(1);
    m_settingsButton = new hub::Button(QStringLiteral("음성 설정"), header);
    connect(m_settingsButton, &QPushButton::clicked, this, &SpeechDialog::open_settings);
    headerRow->addWidget(m_settingsButton);
    outer->addWidget(header);

    auto* body = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(18, 12, 18, 12);
    bodyLayout->setSpacing(0);
    outer->addWidget(body, 1);

    auto* controls = new hub::Panel(body, 12);
    auto* controlLayout = new QVBoxLayout(controls->body());
    controlLayout->setContentsMargins(0, 0, 0, 0);
    controlLayout->setSpacing(10);
    auto* first = new QHBoxLayout();
    m_start = new hub::Button(QStringLiteral("녹음 시작"), controls->body(), QStringLiteral("HubPrimary.TButton"));
    connect(m_start, &QPushButton::clicked, this, &SpeechDialog::toggle);
    m_clear = new hub::Button(QStringLiteral("새로 시작"), controls->body());
    connect(m_clear, &QPushButton::clicked, this, [this] { clear(true); });
    m_clock = text(controls->body(), QStringLiteral("00:00 / 05:00"), 11);
    m_status = text(controls->body(), QString(), 10, hub::MUTED);
    m_status->setWordWrap(true);
    // A wrapping label can shrink to almost nothing; the minimum keeps the status readable beside
    // the clock.
    m_status->setMinimumWidth(120);
    first->addWidget(m_start);
    first->addWidget(m_clear);
    first->addSpacing(8);
    first->addWidget(m_clock);
    first->addSpacing(12);
    first->addWidget(m_status, 1);
    controlLayout->addLayout(first);
    auto* second = new QHBoxLayout();
    second->addWidget(text(controls->body(), QStringLiteral("마이크"), 9, hub::MUTED));
    second->addSpacing(8);
    m_mics = new QComboBox(controls->body());
    m_mics->setMinimumContentsLength(18);
    // The box keeps the width of 18 characters whatever the device names are, so a long name can't
    // widen the window.
    m_mics->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    const QString stored = m_prefs.microphone;
    // The stored microphone stands in the list as its one entry until the list is refreshed, so
    // the choice is visible without waiting for a device listing.
    m_mics->addItem(stored.isEmpty() ? QString::fromUtf8(dictation::DEFAULT_MIC_LABEL) : stored);
    second->addWidget(m_mics);
    second->addSpacing(8);
    m_refresh = new hub::Button(QStringLiteral("새로고침"), controls->body());
    connect(m_refresh, &QPushButton::clicked, this, &SpeechDialog::refreshMicrophones);
    second->addWidget(m_refresh);
    second->addSpacing(8);
    m_test = new hub::Button(QStringLiteral("입력 테스트"), controls->body());
    connect(m_test, &QPushButton::clicked, this, &SpeechDialog::open_mic_test);
    second->addWidget(m_test);
    second->addSpacing(14);
    second->addWidget(text(controls->body(), QStringLiteral("입력"), 9, hub::MUTED));
    m_meter = new QProgressBar(controls->body());
    m_meter->setRange(0, 100);
    m_meter->setTextVisible(false);
    m_meter->setFixedWidth(120);
    second->addWidget(m_meter);
    second->addStretch(1);
    controlLayout->addLayout(second);
    bodyLayout->addWidget(controls);
    bodyLayout->addSpacing(8);

    auto* toolbar = new QHBoxLayout();
    m_mode = new QComboBox(body);
    m_mode->addItems({QStringLiteral("모델 비교"), QStringLiteral("단일 모델")});
    // Index 0 is compare and 1 is single. The index is set before the signal is connected, so that
    // building the window doesn't count as a mode change by the user; the "always on top" box
    // below follows the same order.
    m_mode->setCurrentIndex(m_prefs.compare_enabled ? 0 : 1);
    connect(m_mode, &QComboBox::currentIndexChanged, this, &SpeechDialog::onModeChanged);
    toolbar->addWidget(m_mode);
    m_showAll = new hub::Button(QStringLiteral("전체 모델 보기"), body);
    // An empty slot clears the focus and brings back the whole grid.
    connect(m_showAll, &QPushButton::clicked, this, [this] { focus_model(QString()); });
    m_showAll->hide();
    toolbar->addWidget(m_showAll);
    toolbar->addStretch(1);
    m_topmost = new QCheckBox(QStringLiteral("항상 위"), body);
    m_topmost->setChecked(m_prefs.always_on_top);
    connect(m_topmost, &QCheckBox::toggled, this, [this](bool on) {
        // A choice made by hand ends the stepped-back state, so the window follows the box from
        // here on.
        m_steppedBack = false;
        setKeptOnTop(on);
    });
    toolbar->addWidget(m_topmost);
    bodyLayout->addLayout(toolbar);
    bodyLayout->addSpacing(6);

    m_scroll = new QScrollArea(body);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The grid grows with the viewport but not below its minimum height, which fit_results() sets;
    // vertical scrolling starts where that minimum exceeds the viewport.
    m_scroll->setWidgetResizable(true);
    // Without sideways scrolling the cards have to fit the width, and their labels wrap instead.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid = new QWidget(m_scroll);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSpacing(8);
    for (const QString& slot : dictation::ALL_SLOTS())
        buildCard(slot, m_grid);
    m_scroll->setWidget(m_grid);
    // Installed after the grid and its layout exist, because a resize seen by the filter runs
    // fit_results(), which uses both.
    m_scroll->installEventFilter(this);
    bodyLayout->addWidget(with_slim_scrollbar(m_scroll, body), 1);
    bodyLayout->addSpacing(8);
    m_hint = text(body, QString(), 9, hub::MUTED);
    m_hint->setWordWrap(true);
    bodyLayout->addWidget(m_hint);
}

// Fills the map entry in place; a std::map entry doesn't move when others are added, so the
// reference stays valid. The whole and live panes lie one after the other in the same layout, and
// select_tab() shows one of them at a time.
QWidget* SpeechDialog::buildCard(const QString& slot, QWidget* parent)
{
    Card& c = m_cards[slot];
    auto* panel = new hub::Panel(parent, 12);
    c.card = panel;
    auto* layout = new QVBoxLayout(panel->body());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* heading = new QHBoxLayout();
    c.title = text(panel->body(), QString(), 11, hub::INK, true);
    heading->addWidget(c.title, 1);
    c.zoom = new hub::Button(QStringLiteral("확대"), panel->body());
    connect(c.zoom, &QPushButton::clicked, this, [this, slot] { focus_model(slot); });
    heading->addWidget(c.zoom);
    layout->addLayout(heading);
    layout->addSpacing(2);
    c.route = text(panel->body(), QString(), 9, hub::MUTED);
    layout->addWidget(c.route);
    layout->addSpacing(10);
    auto* tabs = new QHBoxLayout();
    tabs->setSpacing(6);
    // For other slots liveTab and live stay null, and the code that handles tabs checks for that.
    const bool live = slot == u"scribe" || slot == u"gemini";
    if (live) {
        c.liveTab = new hub::Button(QStringLiteral("실시간"), panel->body());
        connect(c.liveTab, &QPushButton::clicked, this, [this, slot] { select_tab(slot, QStringLiteral("live")); });
        tabs->addWidget(c.liveTab);
    }
    c.wholeTab = new hub::Button(QStringLiteral("전체 전사"), panel->body());
    connect(c.wholeTab, &QPushButton::clicked, this, [this, slot] { select_tab(slot, QStringLiteral("whole")); });
    tabs->addWidget(c.wholeTab);
    tabs->addStretch(1);
    layout->addLayout(tabs);
    layout->addSpacing(8);

    c.whole = new QWidget(panel->body());
    auto* wholeLayout = new QVBoxLayout(c.whole);
    wholeLayout->setContentsMargins(0, 0, 0, 0);
    wholeLayout->setSpacing(8);
    // Eight lines where the card has room (the grid's rows are 380 high
    // then); on a short screen the card's buttons come first.
    c.text = resultBox(c.whole, false, 3);
    // The text can change by typing as well as by a result, and the mode lock has to follow both.
    // While the window closes the change is ignored.
    connect(c.text, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_closing)
            refreshModeLock();
    });
    wholeLayout->addWidget(with_slim_scrollbar(c.text, c.whole), 1);
    auto* actions = new QHBoxLayout();
    c.copy = new hub::Button(QStringLiteral("결과 복사"), c.whole);
    connect(c.copy, &QPushButton::clicked, this, [this, slot] { copy(slot); });
    c.retry = new hub::Button(QStringLiteral("전체 전사 재시도"), c.whole);
    // There is nothing to retry before a recording, so the button starts disabled.
    c.retry->setEnabled(false);
    connect(c.retry, &QPushButton::clicked, this, [this, slot] { retry(slot); });
    actions->addWidget(c.copy);
    actions->addStretch(1);
    actions->addWidget(c.retry);
    wholeLayout->addLayout(actions);
    c.wholeLayout = wholeLayout;
    c.actions = actions;
    layout->addWidget(c.whole, 1);
    if (live) {
        c.live = m_realtime.build(slot, panel->body());
        layout->addWidget(c.live, 1);
    }
    layout->addSpacing(8);
    c.summary = text(panel->body(), QString(), 9, hub::MUTED);
    c.summary->setWordWrap(true);
    layout->addWidget(c.summary);
    c.status = QStringLiteral("녹음 종료 후 전체 전사 결과가 표시됩니다");
    // refresh_summary() compares the timing with this exact text to tell that no time was
    // measured; both places must change together.
    c.timing = QStringLiteral("응답 시간 —");
    panel->hide();
    return panel;
}

// Live results need compare mode as well as their own setting, so single mode turns them off
// without changing the stored setting.
bool SpeechDialog::realtime_enabled() const
{
    return m_prefs.realtime_enabled && m_prefs.compare_enabled;
}

// An empty request means the remembered tab, or else live where available and whole otherwise. If
// the user chose live and realtime is then switched off, the whole pane is shown while the choice
// stays stored, so live returns when realtime does. The slot must have a card already, since the
// lookup would insert an empty one.
void SpeechDialog::select_tab(const QString& slot, const QString& requested)
{
    Card& c = m_cards[slot];
    const bool liveAvailable = c.live && realtime_enabled();
    QString key = requested;
    if (key.isEmpty())
        key = c.tab.isEmpty() ? (liveAvailable ? QStringLiteral("live") : QStringLiteral("whole")) : c.tab;
    if (key == u"live" && !liveAvailable)
        key = QStringLiteral("whole");
    // Only a tab the user chose is remembered; the default follows the mode.
    if (!requested.isEmpty())
        c.tab = key;
    c.whole->setVisible(key == u"whole");
    if (c.live)
        c.live->setVisible(key == u"live");
    if (c.liveTab) {
        // The cast relies on buildCard() making both tab buttons as hub::Button; the struct holds
        // them as plain QPushButton.
        c.liveTab->setVisible(liveAvailable);
        static_cast<hub::Button*>(c.liveTab)
            ->set_style(key == u"live" ? QStringLiteral("HubSelected.TButton") : QStringLiteral("Hub.TButton"));
    }
    static_cast<hub::Button*>(c.wholeTab)
        ->set_style(key == u"whole" ? QStringLiteral("HubSelected.TButton") : QStringLiteral("Hub.TButton"));
    refresh_summary(slot);
}

// Joins the card's status, its response time and the live status into the line under the card. The
// time is left out while it is still the placeholder and when the slot has an error. With realtime
// on, a live panel's status comes first on its own line, followed by the whole transcript's.
void SpeechDialog::refresh_summary(const QString& slot)
{
    Card& c = m_cards[slot];
    QString line = c.status;
    if (c.timing != u"응답 시간 —" && !m_modelErrors.count(slot))
        line += QStringLiteral(" · ") + c.timing;
    line = QStringLiteral("전체 전사: ") + line;
    const auto panel = m_realtime.panels().find(slot);
    if (panel != m_realtime.panels().end() && realtime_enabled())
        line = QStringLiteral("실시간: ") + panel->second.status->text() + u'\n' + line;
    c.summary->setText(label_excerpt(line, 1000));
}

QString SpeechDialog::summary(const QString& slot) const
{
    const auto it = m_cards.find(slot);
    return it == m_cards.end() ? QString() : it->second.summary->text();
}

// A focused slot counts as long as the preferences keep it active; otherwise the active slots are
// shown, so a stale focus can't leave the grid empty.
QStringList SpeechDialog::shown_slots() const
{
    const QStringList active = dictation::active_slots(m_prefs);
    if (!m_focused.isEmpty() && active.contains(m_focused))
        return {m_focused};
    return active;
}

// Has to run after a change of mode, slots or focus. Tabs are settled first, because which pane is
// visible affects the height that fit_results() measures at the end.
void SpeechDialog::apply_layout()
{
    m_realtime.layout();
    const QStringList active = dictation::active_slots(m_prefs);
    // The focus is dropped for good here, so a slot that becomes active again later doesn't come
    // back enlarged.
    if (!m_focused.isEmpty() && !active.contains(m_focused))
        m_focused.clear();
    const QStringList shown = shown_slots();
    for (auto& [slot, c] : m_cards) {
        // Cards leave the grid before they are placed anew; otherwise a card could keep its old
        // cell beside the new one.
        m_gridLayout->removeWidget(c.card);
        c.card->setVisible(shown.contains(slot));
        c.zoom->setText(slot == m_focused ? QStringLiteral("복원") : QStringLiteral("확대"));
    }
    m_showAll->setVisible(!m_focused.isEmpty());
    for (int i = 0; i < 4; ++i) {
        // A grid layout remembers stretch for rows and columns that no longer hold anything.
        // Without the reset, going from four cards to one would leave empty space for the old
        // second row and column.
        m_gridLayout->setColumnStretch(i, 0);
        m_gridLayout->setRowStretch(i, 0);
    }
    // Four cards form two rows of two, so the card with index 3 lands in row 1, column 1. One to
    // three cards stand side by side in a single row.
    const int columns = shown.size() == 4 ? 2 : std::max<int>(1, int(shown.size()));
    for (int i = 0; i < shown.size(); ++i) {
        m_gridLayout->addWidget(m_cards[shown[i]].card, i / columns, i % columns);
        m_gridLayout->setColumnStretch(i % columns, 1);
        m_gridLayout->setRowStretch(i / columns, 1);
    }
    // The minimum size is capped by the room on the screen, as a larger minimum would force the
    // window beyond the work area.
    const int width = std::min(shown.size() >= 3 ? 1050 : 740, m_available.width());
    const int height = std::min(620, m_available.height());
    setMinimumSize(width, height);
    fit_results();
    refreshModeLock();
}

// Sets the grid's minimum height. With two rows, content 600 and room 700, it becomes max(600,
// min(760, 700)) = 700 and nothing scrolls. With content 800 and the same room it becomes 800: the
// area scrolls and the buttons move above the text.
void SpeechDialog::fit_results()
{
    // 380 pixels a row where the results area has them; a shorter area (a
    // small or scaled screen) gives the cards its height, down to what their
    // content needs, so that their buttons show without scrolling.
    const int rows = shown_slots().size() == 4 ? 2 : 1;
    const int room = m_scroll->height() - 2 * m_scroll->frameWidth();
    // The cards' wrapped labels take more lines the narrower the cards are:
    // their least height at the width they have, not at their widest.
    int content = m_grid->minimumSizeHint().height();
    if (m_gridLayout->hasHeightForWidth())
        content = std::max(content, m_gridLayout->minimumHeightForWidth(m_scroll->viewport()->width()));
    putActionsFirst(room < content);
    m_grid->setMinimumHeight(std::max(content, std::min(380 * rows, room)));
}

// Runs on every resize through fit_results(), so an unchanged order returns early and the layouts
// aren't rebuilt. The flag starts as false, which matches the order that buildCard() creates. The
// live panels are switched in the same call to keep both tabs alike.
void SpeechDialog::putActionsFirst(bool first)
{
    if (first == m_actionsFirst)
        return;
    m_actionsFirst = first;
    for (auto& [slot, c] : m_cards) {
        c.wholeLayout->removeItem(c.actions);
        c.actions->setParent(nullptr);
        c.wholeLayout->insertLayout(first ? 0 : -1, c.actions);
    }
    m_realtime.put_actions_first(first);
}

// Watches the scroll area without consuming anything: the base class result is returned, so the
// area still handles its own resize.
bool SpeechDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The results area's height follows the window's and the controls' above it.
    if (m_scroll && watched == m_scroll && event->type() == QEvent::Resize)
        fit_results();
    return QWidget::eventFilter(watched, event);
}

// Works as a switch: calling it again with the focused slot restores the grid, which is why the
// same card button serves for enlarging and restoring. An empty or inactive slot also restores it.
void SpeechDialog::focus_model(const QString& slot)
{
    const QStringList active = dictation::active_slots(m_prefs);
    const QString target = active.contains(slot) ? slot : QString();
    m_focused = (target.isEmpty() || target == m_focused) ? QString() : target;
    apply_layout();
}

// Title and route both derive from the preferences, so this has to be called after they change;
// hidden cards are updated too and are right when they appear.
void SpeechDialog::refresh_labels()
{
    for (auto& [slot, c] : m_cards) {
        c.title->setText(dictation::model_label(slot, m_prefs));
        c.route->setText(dictation::provider_label(slot, m_prefs));
    }
}

} // namespace qo::ui
