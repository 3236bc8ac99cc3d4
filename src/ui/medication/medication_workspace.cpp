/*
 * Runs a dialog in which the user picks medications, has each verified and sends the chosen ones
 * back as JSON. run_medication_dialog() reads the starting context, shows one MedicationWorkspace
 * and spins the event loop. Each change to the list of names goes through start_verification(),
 * which takes what the cache holds and hands the rest to a worker thread. Workers touch no
 * widgets: they push an Event under m_eventsLock, and poll() takes it on the GUI thread, updates
 * m_research and m_state and redraws. m_generation ties an answer to the list it was asked for, so
 * outdated answers are dropped. submit() writes the result once and closes, while closing in
 * another way writes nothing.
 */
#include "ui/medication/medication_workspace.h"

#include "base/case_fold.h"
#include "base/text_excerpt.h"
#include "core/ai/worker_streams.h"
#include "core/medication/medication_children.h"
#include "core/medication/medication_english.h"
#include "core/medication/medication_lookup.h"
#include "core/medication/noncovered_research.h"
#include "core/relay/request_outcome.h"
#include "utils/app_identity.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/window_geometry.h"
#include "ui/toolkit/window_icon.h"
#include "ui/toolkit/window_presentation.h"
#include "utils/desktop_open.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace qo::ui::medication {

using namespace qo::medication;

namespace {

// These colours are fixed here, while border, surface, text and the like are looked up in the
// theme through ui::color().
const char* const kAccent = "#7046C7";
const char* const kSoftAccent = "#EEE8FA";
const char* const kAccentHover = "#5932AC";
const char* const kSelection = "#E2D7F7";
const char* const kWindow = "#F5F4F9";
const char* const kAltSurface = "#F8F6FC";
const char* const kCardBorder = "#DCD6E8";

// Each string is both the caption of a tab button and the value of m_tab. drawDetail() finds the
// selected tab by comparing the two, so captions must stay distinct and a button must show exactly
// its constant.
const QString kTabSummary = QStringLiteral("요약·성분");
const QString kTabApprovals = QStringLiteral("허가 품목");
const QString kTabSources = QStringLiteral("검색 출처");

// The key under which a name is stored in m_included. Insert, look up and remove with this key and
// not with the displayed name, or spellings that differ in case or spacing stop matching.
QString folded(const QString& name) { return qo::casefold(collapse_whitespace(name)); }
QString hex(const QString& key) { return ui::color(key).name(); }

// The kind and card selectors match dynamic properties that button(), card() and drawList() set. A
// new kind needs a rule here, otherwise the button gets just the general QPushButton style.
QString workspaceStyleSheet()
{
    const QString border = hex(QStringLiteral("border"));
    const QString surface = hex(QStringLiteral("surface"));
    const QString muted = hex(QStringLiteral("muted"));
    const QString heading = hex(QStringLiteral("heading"));
    const QString text = hex(QStringLiteral("text"));
    // The @ names are replaced one after another over the whole text, so no name may begin with
    // another one. "@cardborder" survives the "@border" step because its @ is followed by "card",
    // but a new "@text2" would be damaged by the "@text" step.
    return QString(QStringLiteral(
               "QWidget#MedicationWorkspace, QScrollArea, QScrollArea > QWidget > QWidget#content { background: @window; }"
               "QWidget { color: @text; }"
               "QPushButton { border: none; border-radius: 6px; padding: 9px 14px; font-weight: bold; }"
               "QPushButton[kind=\"normal\"] { background: @soft; color: @accent; }"
               "QPushButton[kind=\"quiet\"] { background: @surface; color: @muted; }"
               "QPushButton[kind=\"primary\"] { background: @accent; color: white; }"
               "QPushButton[kind=\"primary\"]:hover { background: @hover; }"
               "QPushButton:disabled { background: @border; color: @muted; }"
               "QPushButton:pressed { background: @selection; color: @heading; }"
               "QPushButton[kind=\"link\"] { background: transparent; color: @accent; padding: 0; font-weight: normal; text-align: left; }"
               "QPushButton[kind=\"name\"] { background: transparent; padding: 0; text-align: left; font-weight: bold; }"
               "QLineEdit { padding: 10px; background: @alt; border: 1px solid @border; border-radius: 6px; }"
               "QFrame[card=\"true\"] { background: @surface; border: 1px solid @cardborder; border-radius: 9px; }"
               "QFrame[card=\"included\"] { background: @soft; border: 1px solid @cardborder; border-radius: 9px; }"
               "QCheckBox { padding: 10px; }"
               "QProgressBar { background: @soft; border: none; max-height: 3px; }"
               "QProgressBar::chunk { background: @accent; }"
               "QScrollBar:vertical { width: 10px; background: @window; }"
               "QScrollBar::handle:vertical { background: @border; border-radius: 5px; min-height: 24px; }"
               "QScrollBar::handle:vertical:pressed { background: @accent; }"
               "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"))
        .replace(QStringLiteral("@window"), QLatin1String(kWindow))
        .replace(QStringLiteral("@text"), text)
        .replace(QStringLiteral("@soft"), QLatin1String(kSoftAccent))
        .replace(QStringLiteral("@accent"), QLatin1String(kAccent))
        .replace(QStringLiteral("@surface"), surface)
        .replace(QStringLiteral("@muted"), muted)
        .replace(QStringLiteral("@hover"), QLatin1String(kAccentHover))
        .replace(QStringLiteral("@cardborder"), QLatin1String(kCardBorder))
        .replace(QStringLiteral("@border"), border)
        .replace(QStringLiteral("@selection"), QLatin1String(kSelection))
        .replace(QStringLiteral("@heading"), heading)
        .replace(QStringLiteral("@alt"), QLatin1String(kAltSurface));
}

// The kind picks the style sheet rule and is set before the button is first shown, so it needs no
// repolish. Without a parent, the button gets its owner when a layout that belongs to a widget
// takes it in.
QPushButton* button(const QString& text, const char* kind, QWidget* parent = nullptr)
{
    auto* b = new QPushButton(text, parent);
    b->setProperty("kind", kind);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// A label lays out its whole text at once: a model's answer of any length
// shows as a marked excerpt, and "결과 복사" copies the whole.
constexpr int kLabelChars = 2000;

QLabel* label(const QString& text, int points = 10, bool bold = false, const QString& color = {}, bool wrap = true)
{
    auto* l = new QLabel(marked_excerpt(text, kLabelChars));
    QFont font = ui::FONT_BODY();
    font.setPointSize(points);
    font.setBold(bold);
    l->setFont(font);
    l->setWordWrap(wrap);
    // An explicit minimum overrides the label's own size hint, so a wrapped label may shrink to 80
    // px and break its lines. Zero leaves the hint in force, which keeps an unwrapped label at its
    // full text width.
    l->setMinimumWidth(wrap ? 80 : 0);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A colour set on the label itself wins over the general QWidget text colour of the workspace
    // style sheet.
    if (!color.isEmpty())
        l->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    return l;
}

QLabel* muted(const QString& text, int points = 9) { return label(text, points, false, hex(QStringLiteral("muted"))); }
QLabel* accent(const QString& text, int points = 10) { return label(text, points, true, QLatin1String(kAccent)); }

// Returns a frame without a parent and hands its layout back through inner. The caller must add
// the frame to a layout, which then gives it an owner.
QFrame* card(QVBoxLayout** inner, int padding = 18)
{
    auto* frame = new QFrame;
    frame->setProperty("card", "true");
    *inner = new QVBoxLayout(frame);
    (*inner)->setContentsMargins(padding, padding, padding, padding);
    (*inner)->setSpacing(8);
    return frame;
}

// Empties a layout for redrawing, nested layouts included, and leaves the layout itself usable.
void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Redraws are often started by a click on a widget that sits in this very layout.
        // deleteLater() lets that signal handler finish first. The old widgets therefore remain
        // children of the window until the event loop runs again, which is why drawList() marks
        // its old check boxes as stale.
        if (QWidget* w = item->widget())
            w->deleteLater();
        else if (QLayout* l = item->layout())
            clearLayout(l);
        // takeAt() passed the item to us. For a nested layout the item is the layout object
        // itself, so this deletes it after the recursive call has emptied it.
        delete item;
    }
}

QScrollArea* scrolling(QVBoxLayout** inner)
{
    auto* area = new QScrollArea;
    // The content follows the width of the viewport, so labels wrap to the column. With the
    // horizontal bar switched off, anything wider would be cut.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    // The style sheet selects this name to paint the window colour behind the cards.
    content->setObjectName(QStringLiteral("content"));
    *inner = new QVBoxLayout(content);
    (*inner)->setContentsMargins(0, 0, 4, 0);
    (*inner)->setSpacing(10);
    // Qt wants the layout in place before setWidget(), otherwise the content does not show. The
    // area owns the content from here on, and widgets may still be added through inner.
    area->setWidget(content);
    return area;
}

// A titled section of the detail pane.
QFrame* section(const QString& title, const QList<QWidget*>& body)
{
    // The body widgets come in without an owner. Adding them to the card's layout makes them
    // children of the frame, so clearLayout() later removes them along with it.
    QVBoxLayout* inner = nullptr;
    QFrame* frame = card(&inner);
    inner->addWidget(accent(title));
    for (QWidget* w : body)
        inner->addWidget(w);
    return frame;
}

// Decides whether a source from the research gets an open button. A file path or a mail address
// fails on the scheme, and a web scheme with nothing behind it fails on the empty host. Such texts
// are still listed, just without the button.
bool openableUrl(const QString& text)
{
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// The verifier used when Setup brings none. It runs on a worker thread and passes the cancel flag
// on by pointer, so that a change made while the verification is running can be seen.
Json childVerify(const QStringList& names, const Json& cached, const std::atomic<bool>& cancel)
{
    return _run_verification_subprocess(names, cached, {}, VERIFY_TIMEOUT_SECONDS, &cancel);
}

} // namespace

// The order matters: the selection and m_research exist before buildLayout() and refresh() use
// them, and the timer and the first verification come last, since both redraw widgets that must
// already be there.
MedicationWorkspace::MedicationWorkspace(Setup setup, QWidget* parent) : QWidget(parent), m_setup(std::move(setup))
{
    setObjectName(QStringLiteral("MedicationWorkspace"));
    // A caller may supply its own verifier in Setup. It must bear being called from a worker
    // thread.
    if (!m_setup.verifier)
        m_setup.verifier = childVerify;
    setWindowTitle(identity::window_title(QStringLiteral("비급여 약제 검증")));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(workspaceStyleSheet());
    m_tab = kTabSummary;

    // A margin around it on every screen: the dialog sits above the chart it is about.
    const QScreen* screen = active_screen();
    // On an available area of 1366 x 768 this asks for 1160 x 698, as 768 - 70 is below 820. On
    // 1100 x 700 it asks for 1060 x 630.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
    place_window(this, QSize(std::min(1160, area.width() - 40), std::min(820, area.height() - 70)), QSize(920, 620));

    // 1. State and initial selection.
    m_state = load_medication_state(m_setup.statePath);
    // Names given by the caller start out both listed and ticked, and the first one is shown in
    // the detail pane.
    m_selected = _clean_name_list(json::member(m_setup.initialContext, "medications"));
    for (const QString& name : m_selected)
        m_included.insert(folded(name));
    if (!m_selected.isEmpty())
        m_active = m_selected.first();
    // Starts with research that has no verified parts for the names, so the first refresh() has
    // something to draw before the cache is consulted.
    m_research = merge_medication_research(m_selected, {});
    m_status = QStringLiteral("약제를 추가하면 저장된 결과를 먼저 확인합니다.");

    buildLayout();
    refresh();
    drawQuickLists();
    // Worker results reach the widgets through this timer. Workers just append to m_events, as
    // widgets may be touched on the GUI thread alone.
    m_poll = new QTimer(this);
    m_poll->setInterval(100);
    connect(m_poll, &QTimer::timeout, this, &MedicationWorkspace::poll);
    m_poll->start();
    // The focus is set once the event loop runs and the window can take it. With this as context,
    // the call is dropped if the window is destroyed before.
    QTimer::singleShot(100, this, [this] {
        if (m_entry)
            m_entry->setFocus();
    });
    if (!m_selected.isEmpty())
        start_verification(false);
}

// Covers destruction without a closeEvent(). After a normal close the worker list is already empty
// and the call does nothing more.
MedicationWorkspace::~MedicationWorkspace() { stopWorkers(); }

// Must run before the members are destroyed, because workers hold pointers to m_events,
// m_eventsLock and m_cancel. The flag is raised before the join, which would otherwise last as
// long as the verification. Nothing below lowers it again, so this is for closing and not for
// replacing a running verification.
void MedicationWorkspace::stopWorkers()
{
    // A running verifier's result is never used after closing: stop it and
    // its group rather than leave it calling the relay.
    m_cancel = true;
    m_workers.clear(); // joins; each stops its child within 100 ms
}

// Creates the fixed frame of the window. m_listBox, m_quickBox, m_headerBox and m_detailBox stay
// empty here; the draw methods clear and refill them, so nothing permanent may be put into those
// four.
void MedicationWorkspace::buildLayout()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(26, 12, 26, 10);
    header->addWidget(label(QStringLiteral("비급여 약제 소견서"), 18, true));
    // start_verification() refreshes this selector, and refresh() locks it while a verification
    // runs.
    m_model = new ui::ModelStatus(this);
    header->addWidget(m_model);
    root->addLayout(header);

    // Content: two columns.
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(26, 0, 26, 0);
    columns->setSpacing(18);
    root->addLayout(columns, 1);

    QVBoxLayout* left = nullptr;
    QScrollArea* leftArea = scrolling(&left);
    leftArea->setObjectName(QStringLiteral("leftColumn"));
    leftArea->setFixedWidth(320);
    columns->addWidget(leftArea);

    QVBoxLayout* addCard = nullptr;
    left->addWidget(card(&addCard));
    addCard->addWidget(accent(QStringLiteral("01   약제 추가")));
    addCard->addWidget(muted(QStringLiteral("제품명 또는 성분명")));
    m_entry = new QLineEdit;
    m_entry->setObjectName(QStringLiteral("medicationEntry"));
    // Lets eventFilter() see Enter and the paste shortcut before the line edit does.
    m_entry->installEventFilter(this);
    addCard->addWidget(m_entry);
    addCard->addWidget(muted(QStringLiteral("쉼표·줄바꿈으로 여러 약제 추가")));
    QPushButton* add = button(QStringLiteral("+  약제 추가"), "primary");
    connect(add, &QPushButton::clicked, this, &MedicationWorkspace::add_from_text);
    addCard->addWidget(add);

    auto* countRow = new QHBoxLayout;
    m_countLabel = label(QStringLiteral("선택한 약제  0"), 10, true, {}, false);
    countRow->addWidget(m_countLabel);
    countRow->addStretch(1);
    countRow->addWidget(label(QStringLiteral("약제명 → 상세 보기"), 9, false, hex(QStringLiteral("muted")), false));
    left->addLayout(countRow);
    m_listBox = new QVBoxLayout;
    m_listBox->setSpacing(8);
    left->addLayout(m_listBox);
    m_quickBox = new QVBoxLayout;
    m_quickBox->setSpacing(6);
    left->addLayout(m_quickBox);
    // The stretch takes up the spare height, so the list and the quick entries stay at the top
    // however few there are.
    left->addStretch(1);

    // Right column.
    auto* right = new QVBoxLayout;
    right->setSpacing(10);
    columns->addLayout(right, 1);
    auto* toolbar = new QHBoxLayout;
    toolbar->addWidget(label(QStringLiteral("02   검증 결과"), 10, true, QLatin1String(kAccent), false));
    toolbar->addStretch(1);
    m_copy = button(QStringLiteral("이 약제 결과 복사"), "quiet");
    connect(m_copy, &QPushButton::clicked, this, &MedicationWorkspace::copy_current);
    toolbar->addWidget(m_copy);
    m_reverify = button(QStringLiteral("다시 검증"), "normal");
    // True skips the cache and asks again for every listed name, unlike the calls made when names
    // are added or removed.
    connect(m_reverify, &QPushButton::clicked, this, [this] { start_verification(true); });
    toolbar->addWidget(m_reverify);
    right->addLayout(toolbar);
    m_progress = new QProgressBar;
    // An empty range turns the bar into a busy indicator, as a verification reports no progress in
    // between.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(3);
    right->addWidget(m_progress);
    m_headerBox = new QVBoxLayout;
    right->addLayout(m_headerBox);
    auto* tabs = new QHBoxLayout;
    for (const QString& name : {kTabSummary, kTabApprovals, kTabSources}) {
        QPushButton* tab = button(name, "quiet");
        // The name is captured by value because the loop variable is gone when the click comes.
        connect(tab, &QPushButton::clicked, this, [this, name] { select_tab(name); });
        tabs->addWidget(tab);
        m_tabs.push_back(tab);
    }
    tabs->addStretch(1);
    right->addLayout(tabs);
    QVBoxLayout* detail = nullptr;
    right->addWidget(scrolling(&detail), 1);
    m_detailBox = detail;

    // Footer.
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(26, 12, 26, 18);
    m_statusLabel = muted(m_status);
    m_statusLabel->setObjectName(QStringLiteral("status"));
    footer->addWidget(m_statusLabel);
    auto* actions = new QHBoxLayout;
    m_summary = accent(QStringLiteral("소견서에 포함할 약제를 선택하세요"));
    actions->addWidget(m_summary, 1);
    QPushButton* cancel = button(QStringLiteral("취소"), "quiet");
    // Cancel, Escape and the window's close button all end in closeEvent() and leave the result
    // output unwritten.
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    actions->addWidget(cancel);
    m_submit = button(QStringLiteral("소견서 작성하기  →"), "primary");
    // updateSubmitState() enables the button once the ticked names are covered by the research.
    m_submit->setEnabled(false);
    connect(m_submit, &QPushButton::clicked, this, &MedicationWorkspace::submit);
    actions->addWidget(m_submit);
    footer->addLayout(actions);
    root->addLayout(footer);
}

// Returning true keeps the key from the line edit. After a paste this matters most: the edit would
// otherwise insert the clipboard text a second time, in its raw form.
bool MedicationWorkspace::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_entry && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            add_from_text();
            return true;
        }
        if (key->matches(QKeySequence::Paste)) {
            paste();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Two fifths of the width, held between 220 and 320. A width of 1160 gives 464 and so 320, 700
// gives 280, and 500 gives 200 and so 220. From 800 px upwards the column keeps its full 320.
void MedicationWorkspace::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // 320 px, narrower only where the screen leaves the right column too little
    // (a small screen at a large scale).
    if (auto* left = findChild<QScrollArea*>(QStringLiteral("leftColumn")))
        left->setFixedWidth(std::clamp(width() * 2 / 5, 220, 320));
}

void MedicationWorkspace::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Raising m_generation and setting m_closed makes poll() ignore any event that is still queued.
// The timer stops before the workers are joined, and the join blocks until they have ended.
void MedicationWorkspace::closeEvent(QCloseEvent* event)
{
    m_closed = true;
    ++m_generation;
    if (m_poll)
        m_poll->stop();
    stopWorkers();
    event->accept();
}

// The text is also kept in m_status, so that the constructor can set it before the label exists;
// buildLayout() then creates the label from it.
void MedicationWorkspace::setStatus(const QString& text)
{
    m_status = text;
    if (m_statusLabel)
        m_statusLabel->setText(text);
}

void MedicationWorkspace::paste()
{
    // Reads the clipboard itself so that normalize_medication_paste() gets the text as copied,
    // before a single-line field can alter its line breaks.
    const QString text = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text() : QString();
    const QString shown = normalize_medication_paste(text);
    if (shown.isEmpty())
        return;
    m_entry->insert(shown); // replaces a selection, else inserts at the cursor
}

void MedicationWorkspace::add_from_text()
{
    const QStringList names = split_medication_names(m_entry->text());
    // The field is cleared after this test, so input that yields no name stays there for the user
    // to correct.
    if (names.isEmpty()) {
        setStatus(QStringLiteral("제품명 또는 성분명을 입력하세요."));
        return;
    }
    m_entry->clear();
    add_names(names);
}

bool MedicationWorkspace::isIncluded(const QString& name) const { return m_included.contains(folded(name)); }

// Adds names and ticks them, including those that were already listed but unticked. With A and B
// listed, adding B and C ticks both, makes C active and starts a verification; adding B alone just
// ticks it and redraws.
void MedicationWorkspace::add_names(const QStringList& names)
{
    const QStringList given = clean_name_list(names);
    const QStringList before = m_selected;
    m_selected = clean_name_list(m_selected + given);
    QSet<QString> newFolded;
    for (const QString& name : given)
        newFolded.insert(folded(name));
    // Goes through the list and not through the given names, so that a listed name is matched by
    // its key even if it is spelled differently there.
    for (const QString& name : m_selected)
        if (newFolded.contains(folded(name)))
            m_included.insert(folded(name));
    if (m_selected.size() > before.size()) {
        // The old length is the index of the first new name. This relies on clean_name_list()
        // keeping the earlier names in front and in order.
        m_active = m_selected.at(before.size());
        start_verification(false);
        return;
    }
    if (!given.isEmpty() && m_selected.contains(given.first()))
        m_active = given.first();
    setStatus(QStringLiteral("이미 선택한 약제입니다."));
    refresh();
}

// Changes what is shown and nothing else. m_research covers the whole list, so no verification is
// needed to switch.
void MedicationWorkspace::select_drug(const QString& name)
{
    if (!m_selected.contains(name))
        return;
    m_active = name;
    drawList();
    drawDetail();
}

// Flips the tick and rebuilds the list, because the card behind the name changes its colour too.
// The check box that was clicked is replaced in the process.
void MedicationWorkspace::toggle_included(const QString& name)
{
    const QString key = folded(name);
    if (m_included.contains(key))
        m_included.remove(key);
    else
        m_included.insert(key);
    // After this call the old and the new check box both carry the name in "drug" until the event
    // loop deletes the old one. The stale mark set by drawList() tells the loop below which one is
    // current.
    drawList();
    updateSubmitState();
    // The rebuilt check box of the name keeps the keyboard focus.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        if (box->property("drug").toString() == name && !box->property("stale").toBool())
            box->setFocus();
}

void MedicationWorkspace::select_all(bool include)
{
    // Clearing first leaves no keys behind, so the set ends up as either empty or exactly the
    // listed names.
    m_included.clear();
    if (include)
        for (const QString& name : m_selected)
            m_included.insert(folded(name));
    drawList();
    updateSubmitState();
}

// Drops the name from the list and the ticks, but not from the saved results. If it was the active
// one, the first remaining name takes its place, or none if the list is now empty.
void MedicationWorkspace::remove(const QString& name)
{
    const QString key = folded(name);
    m_selected.removeIf([&](const QString& n) { return folded(n) == key; });
    m_included.remove(key);
    if (folded(m_active) == key)
        m_active = m_selected.isEmpty() ? QString() : m_selected.first();
    // Rebuilds m_research for the shorter list. An answer still under way belongs to the older
    // generation and is dropped, so names it covered that are not cached are asked for again.
    start_verification(false);
}

// A failed save is logged in both cases. After a verification the exception goes on to poll(),
// which has its own wording for it; otherwise the status line reports it here and the caller
// carries on with the state in memory.
void MedicationWorkspace::saveState(bool afterVerification)
{
    try {
        save_medication_state(m_setup.statePath, m_state);
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Could not save the medication state: ") + QString::fromUtf8(e.what()));
        if (afterVerification)
            throw;
        setStatus(QStringLiteral("약제 목록을 저장하지 못했습니다: ") + QString::fromUtf8(e.what()));
    }
}

// Works as a switch: it removes a favourite or appends a new one. The detail pane is redrawn
// because the caption of its star button depends on the outcome.
void MedicationWorkspace::favorite(const QString& name)
{
    if (m_state.isFavorite(name)) {
        m_state = remove_medication_state_entries(m_state, StateField::Favorites, {name});
    } else {
        m_state.favorites << name;
    }
    saveState();
    drawQuickLists();
    drawDetail();
}

void MedicationWorkspace::remove_quick(StateField field, const QString& name)
{
    m_state = remove_medication_state_entries(m_state, field, {name});
    saveState();
    drawQuickLists();
}

void MedicationWorkspace::delete_saved()
{
    if (m_active.isEmpty())
        return;
    m_state = remove_medication_state_entries(m_state, StateField::ResearchCache, {m_active});
    saveState();
    // An answer still under way would put the deleted data back into the cache, so it is made
    // obsolete. As poll() then skips its event, m_running has to be lowered here.
    ++m_generation;
    m_running = false;
    m_error = QStringLiteral("저장 자료를 삭제했습니다. 다시 검증해 주세요.");
    setStatus(m_error);
    // Rebuilds the research from the reduced cache, so the active name loses its product and
    // drawDetail() shows m_error in its place.
    m_research = get_cached_medication_research(m_state, m_selected, true).first;
    refresh();
}

void MedicationWorkspace::select_tab(const QString& tab)
{
    m_tab = tab;
    drawDetail();
}

// Brings m_research in line with the current list. Without force, cached names are shown at once
// and just the others are verified; with force, the research is emptied and all names are asked
// for. Call it after m_selected and m_active have been updated.
void MedicationWorkspace::start_verification(bool force)
{
    if (m_model)
        m_model->refresh();
    // Makes answers to earlier calls obsolete. A worker already running is not stopped by this, as
    // m_cancel is shared by all workers; its event is merely skipped in poll().
    const quint64 generation = ++m_generation;
    m_error.clear();
    QStringList toVerify;
    if (force) {
        m_research = merge_medication_research(m_selected, {});
        toVerify = m_selected;
    } else {
        auto [research, missing] = get_cached_medication_research(m_state, m_selected, true);
        m_research = research;
        toVerify = missing;
    }
    // Nothing to verify means no worker: this covers both an empty list and one that the cache
    // answers in full.
    m_running = !toVerify.isEmpty();
    refresh();
    if (!m_running) {
        setStatus(m_selected.isEmpty()
                      ? QStringLiteral("약제를 추가해 주세요.")
                      : QStringLiteral("저장된 검증 결과 %1건을 불러왔습니다.").arg(m_selected.size()));
        return;
    }
    m_startedAt.start();
    setStatus(QStringLiteral("약제 %1건을 검증하고 있습니다. 저장된 결과는 바로 볼 수 있습니다.").arg(toVerify.size()));
    // The worker gets its own copies of the research and the names, since the GUI thread may
    // replace the members while it runs.
    const Json cachedPart = m_research;
    const Json reusable = get_cached_medication_research(m_state, toVerify, false).first;
    const QStringList listed = m_selected;
    const Verifier verifier = m_setup.verifier;
    // These three pointers are the worker's whole access to the window. They stay valid because
    // stopWorkers() joins every thread before the members go.
    std::mutex* lock = &m_eventsLock;
    std::vector<Event>* events = &m_events;
    const std::atomic<bool>* cancel = &m_cancel;
    m_workers.emplace_back([=] {
        // The event starts as a failure without text: research is empty until a complete result
        // exists. It carries both the full list and the names actually asked for, which poll()
        // needs separately.
        Event event{generation, listed, std::nullopt, {}, false, {}, toVerify};
        try {
            // The cached part goes to the verifier when it matches all names being asked for and
            // the user did not force a new check. Otherwise the verifier gets an empty value and
            // starts from nothing.
            const bool onlyLabels = !force && _medication_research_matches(reusable, toVerify);
            const Json verified = verifier(toVerify, onlyLabels ? reusable : Json(), *cancel);
            // Joins old and new parts over the whole list. With A cached and B and C asked for,
            // the merged result must match A, B and C; if C did not come back, the event keeps no
            // research and reports an incomplete result.
            const Json merged = merge_medication_research(listed, {cachedPart, verified});
            if (_medication_research_matches(merged, listed))
                event.research = merged;
            else
                event.failure = QStringLiteral("일부 약제의 검증 결과가 완전하지 않습니다.");
        } catch (const MedicationRequestError& e) {
            // This handler stands before the general one because it alone keeps the code, from
            // which poll() works out whether the request may have arrived.
            event.failure = QString::fromUtf8(e.what());
            event.requestFailed = true;
            event.code = e.code();
        } catch (const std::exception& e) {
            event.failure = QString::fromUtf8(e.what());
        }
        // The lock is held just for the append and not during the verification, so poll() does not
        // wait for a slow request.
        std::lock_guard guard(*lock);
        events->push_back(std::move(event));
    });
}

// Takes finished work from the workers and applies it on the GUI thread. It also renews the
// elapsed time in the status line on each tick.
void MedicationWorkspace::poll()
{
    std::vector<Event> taken;
    {
        std::lock_guard guard(m_eventsLock);
        // Swapping empties the shared list in one short step. The events are then handled without
        // the lock, so workers can append during the redraw.
        taken.swap(m_events);
    }
    for (Event& event : taken) {
        // Skips answers to a list that has since changed, been asked again or had its saved data
        // deleted. m_running is left alone then, as it describes the newer request.
        if (event.generation != m_generation || m_closed)
            continue;
        m_running = false;
        // m_inDoubt holds names from a failed request that may still have arrived. Example: a
        // request for A breaks off and may have arrived, so A is noted. If the next request for A
        // is not sent at all, its own message would be too reassuring, so it is replaced by words
        // that allow for the first one.
        bool earlierInDoubt = false;
        for (const QString& name : event.asked)
            earlierInDoubt = earlierInDoubt || m_inDoubt.contains(qo::casefold(name));
        const relay::Delivery delivery = relay::delivery_of(event.code);
        if (event.requestFailed && delivery == relay::Delivery::NotSent && earlierInDoubt) {
            // This request never left, but an earlier one of the same names may have been processed.
            if (const std::optional<QString> words = relay::not_sent_words(event.code, relay::Work::Verification))
                event.failure = *words;
        }
        // Success clears the doubt about the names asked for, and a failure that may have arrived
        // records it. Other failures say nothing about earlier requests and leave the set as it
        // is.
        if (event.research) {
            for (const QString& name : event.asked)
                m_inDoubt.remove(qo::casefold(name));
        } else if (event.requestFailed && delivery == relay::Delivery::MayHaveArrived) {
            for (const QString& name : event.asked)
                m_inDoubt.insert(qo::casefold(name));
        }
        // Empty after a success. drawDetail() shows this text for a name that has no product.
        m_error = event.failure;
        if (!event.research && event.requestFailed) {
            // The service failed, not the names: its own words say what happened and what to do.
            setStatus(QStringLiteral("검증에 실패했습니다. ") + event.failure);
        } else if (!event.research) {
            setStatus(QStringLiteral("검증에 실패했습니다. 제품명·성분명을 확인한 뒤 다시 검증해 주세요."));
        } else {
            m_research = *event.research;
            // Stores the results in the state before saving. If the save fails, they remain in
            // memory and can still be read and submitted in this window.
            m_state = cache_medication_research(m_state, m_research, event.names);
            try {
                // True makes saveState() pass the exception on, so the message of success is not
                // shown when the file could not be written.
                saveState(true);
                setStatus(QStringLiteral("약제 %1건의 검증이 완료되었습니다. 왼쪽 약제를 클릭해 각각 확인하세요.")
                              .arg(event.names.size()));
            } catch (const std::exception&) {
                setStatus(QStringLiteral("검증은 완료했지만 결과를 저장하지 못했습니다. 현재 결과는 확인할 수 있습니다."));
            }
            drawQuickLists();
        }
        refresh();
    }
    // Whole seconds since the start: 12,340 ms show as 12. As this runs every 100 ms, a message
    // set elsewhere during a verification is soon replaced.
    if (m_running)
        setStatus(QStringLiteral("검색·검토 중 · %1초  |  약제를 클릭하면 저장된 결과를 볼 수 있습니다.")
                      .arg(m_startedAt.elapsed() / 1000));
}

// Redraws what depends on the list, the research and m_running. The quick lists depend on m_state
// alone and are redrawn by the methods that change it.
void MedicationWorkspace::refresh()
{
    if (m_model)
        m_model->set_enabled(!m_running);
    m_reverify->setEnabled(!m_running && !m_selected.isEmpty());
    m_progress->setVisible(m_running);
    drawList();
    drawDetail();
    updateSubmitState();
}

// Collects the ticked names in list order and allows submitting when no verification runs and the
// research matches them. Names that are listed but unticked do not hold it up.
void MedicationWorkspace::updateSubmitState()
{
    QStringList included;
    for (const QString& name : m_selected)
        if (isIncluded(name))
            included << name;
    m_summary->setText(QStringLiteral("소견서에 %1개 약제 포함").arg(included.size()));
    m_submit->setText(QStringLiteral("선택한 %1개로 작성  →").arg(included.size()));
    m_submit->setEnabled(!m_running && _medication_research_matches(m_research, included));
}

void MedicationWorkspace::drawList()
{
    // Marks the present check boxes before they are replaced, since they can still be found as
    // children until they are really deleted. toggle_included() skips marked ones when it returns
    // the focus.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        box->setProperty("stale", true);
    clearLayout(m_listBox);
    m_countLabel->setText(QStringLiteral("추가한 약제  %1").arg(m_selected.size()));
    if (m_selected.isEmpty()) {
        m_listBox->addWidget(muted(QStringLiteral("아직 추가한 약제가 없습니다.")));
        return;
    }
    auto* control = new QHBoxLayout;
    control->addWidget(muted(QStringLiteral("소견서에 넣을 약제")), 1);
    QPushButton* all = button(QStringLiteral("전체 선택"), "link");
    connect(all, &QPushButton::clicked, this, [this] { select_all(true); });
    QPushButton* none = button(QStringLiteral("전체 해제"), "link");
    connect(none, &QPushButton::clicked, this, [this] { select_all(false); });
    control->addWidget(all);
    control->addWidget(none);
    m_listBox->addLayout(control);
    for (const QString& name : m_selected) {
        auto* frame = new QFrame;
        // The value selects between the tinted and the plain card in the style sheet.
        frame->setProperty("card", isIncluded(name) ? "included" : "true");
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(15, 16, 15, 16);
        auto* text = new QVBoxLayout;
        const bool active = folded(name) == folded(m_active);
        QPushButton* title = button(active ? name + QStringLiteral("  ›") : name, "name");
        QFont font = ui::FONT_BODY();
        font.setPointSize(11);
        font.setBold(true);
        title->setFont(font);
        if (active)
            title->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kAccent)));
        connect(title, &QPushButton::clicked, this, [this, name] { select_drug(name); });
        text->addWidget(title);
        // Anything but an object means that there is no verified product for this name. Whether
        // the row then says searching or needs checking depends on m_running.
        const Json& product = product_for(m_research, name);
        QString state;
        if (product.is_object())
            state = ingredient_level(product) ? QStringLiteral("성분명 확인") : QStringLiteral("제품 확인");
        else
            state = m_running ? QStringLiteral("검색 중…") : QStringLiteral("확인 필요");
        text->addWidget(muted(state));
        row->addLayout(text, 1);
        auto* box = new QCheckBox;
        box->setChecked(isIncluded(name));
        box->setProperty("drug", name);
        // The box has no caption of its own, so a screen reader gets the name from here.
        box->setAccessibleName(name);
        // Uses clicked because setChecked() does not emit it; filling in the state during a redraw
        // therefore cannot toggle the name.
        connect(box, &QCheckBox::clicked, this, [this, name] { toggle_included(name); });
        row->addWidget(box);
        m_listBox->addWidget(frame);
    }
}

void MedicationWorkspace::drawQuickLists()
{
    clearLayout(m_quickBox);
    const std::pair<QString, StateField> sections[] = {{QStringLiteral("즐겨찾기"), StateField::Favorites},
                                                       {QStringLiteral("최근 사용"), StateField::Recent}};
    for (const auto& [title, field] : sections) {
        m_quickBox->addWidget(label(title, 9, true, hex(QStringLiteral("muted"))));
        // Shows the first three entries of each list; the state may hold more.
        const QStringList names = (field == StateField::Favorites ? m_state.favorites : m_state.recent).mid(0, 3);
        if (names.isEmpty())
            m_quickBox->addWidget(label(QStringLiteral("등록한 약제가 없습니다"), 9, false, hex(QStringLiteral("faint"))));
        for (const QString& name : names) {
            auto* row = new QHBoxLayout;
            QPushButton* add = button(name, "link");
            connect(add, &QPushButton::clicked, this, [this, name] { add_names({name}); });
            QPushButton* drop = button(QStringLiteral("×"), "link");
            // Copied into a plain variable because field is a structured binding, which a lambda
            // could not capture before C++20.
            const StateField which = field;
            connect(drop, &QPushButton::clicked, this, [this, which, name] { remove_quick(which, name); });
            row->addWidget(add, 1);
            row->addWidget(drop);
            m_quickBox->addLayout(row);
        }
    }
}

// Rebuilds the header card and the body for m_active from m_research, m_tab, m_running and
// m_error. A name without a product gets the same notice on every tab.
void MedicationWorkspace::drawDetail()
{
    clearLayout(m_headerBox);
    clearLayout(m_detailBox);
    for (size_t i = 0; i < m_tabs.size(); ++i)
        m_tabs[i]->setProperty("kind", m_tabs[i]->text() == m_tab ? "normal" : "quiet");
    // A style sheet rule that depends on a property is not applied again when the property
    // changes. Polishing anew makes the selected tab take its colours.
    for (QPushButton* tab : m_tabs)
        tab->style()->polish(tab);
    // The conditional produces a temporary whose life this reference extends, so product is a
    // value of its own and not a view into m_research.
    const Json& product = m_active.isEmpty() ? Json() : product_for(m_research, m_active);
    m_copy->setEnabled(product.is_object());
    if (m_active.isEmpty()) {
        m_detailBox->addWidget(section(QStringLiteral("약제별 검증 결과"),
                                       {label(QStringLiteral("왼쪽에서 약제를 추가해 주세요.\n약제를 클릭하면 이곳에 해당 결과만 "
                                                             "표시됩니다."))}));
        m_detailBox->addStretch(1);
        return;
    }
    const bool hasProduct = product.is_object();
    const bool ingredient = hasProduct && ingredient_level(product);

    QVBoxLayout* head = nullptr;
    m_headerBox->addWidget(card(&head));
    QString badge = hasProduct ? (ingredient ? QStringLiteral("성분명 확인 · 특정 제품 미지정") : QStringLiteral("제품 확인"))
                               : (m_running ? QStringLiteral("검색·검토 중") : QStringLiteral("확인 필요"));
    head->addWidget(accent(badge, 9));
    head->addWidget(label(m_active, 20, true));
    if (hasProduct)
        head->addWidget(muted(json::stringValue(product, "matched_product_name"), 10));
    auto* row = new QHBoxLayout;
    // The buttons below keep the name they were drawn for, and do not read m_active at the time of
    // the click.
    const QString active = m_active;
    QPushButton* fav = button(m_state.isFavorite(active) ? QStringLiteral("★ 즐겨찾기 해제") : QStringLiteral("☆ 즐겨찾기"),
                              "quiet");
    connect(fav, &QPushButton::clicked, this, [this, active] { favorite(active); });
    QPushButton* drop = button(QStringLiteral("약제 제거"), "quiet");
    connect(drop, &QPushButton::clicked, this, [this, active] { remove(active); });
    row->addWidget(fav);
    row->addStretch(1);
    row->addWidget(drop);
    head->addLayout(row);

    if (!hasProduct) {
        if (m_running)
            m_detailBox->addWidget(section(QStringLiteral("확인 중입니다"),
                                           {label(QStringLiteral("확인된 제품명·성분·허가 근거를 여기에 표시합니다."))}));
        else
            m_detailBox->addWidget(section(QStringLiteral("검증 결과가 없습니다"),
                                           {label(m_error.isEmpty() ? QStringLiteral("다시 검증을 눌러 주세요.") : m_error)}));
    } else if (m_tab == kTabSummary) {
        QList<QWidget*> body;
        for (const QString& l : ingredient_labels(product))
            body << label(l, 10, true);
        for (const QString& l : ingredient_details_for(product))
            body << muted(l, 10);
        const QString maker = json::stringValue(product, "manufacturer").trimmed();
        // The + belongs to the second branch: an ingredient result shows just the notice, while a
        // product result shows its manufacturer or that none was confirmed.
        body << muted(ingredient ? QStringLiteral("성분명 기준의 결과입니다. 제품별 함량은 ‘허가 품목’에서 확인하세요.")
                                 : QStringLiteral("제조사  ·  ") + (maker.isEmpty() ? QStringLiteral("확인되지 않음") : maker));
        m_detailBox->addWidget(section(QStringLiteral("성분·함량"), body));
        const QString basis = json::stringValue(product, "official_basis").trimmed();
        m_detailBox->addWidget(
            section(QStringLiteral("허가·공식 근거"), {label(basis.isEmpty() ? QStringLiteral("확인되지 않음") : basis)}));
    } else if (m_tab == kTabApprovals) {
        const Json& approvals = json::member(product, "representative_approvals");
        if (!approvals.is_array() || approvals.empty()) {
            m_detailBox->addWidget(section(QStringLiteral("대표 허가 품목"),
                                           {label(QStringLiteral("저장된 결과에 대표 품목별 상세 정보가 없습니다. "
                                                                 "요약·성분에서 확인된 근거를 참고하세요."))}));
        } else {
            // Counts the entries shown and not their position, so skipping one that is not an
            // object leaves no gap. Of three entries with a bad second one, the headings read 01
            // and 02.
            int n = 0;
            for (const Json& approval : approvals) {
                if (!approval.is_object())
                    continue;
                ++n;
                const QString item = json::stringValue(approval, "item_name").trimmed();
                const QString maker = json::stringValue(approval, "manufacturer").trimmed();
                const QStringList lines = ingredient_details_for(product, approval);
                const QString use = json::stringValue(approval, "authorized_use").trimmed();
                m_detailBox->addWidget(section(
                    QStringLiteral("%1   ").arg(n, 2, 10, QLatin1Char('0'))
                        + (item.isEmpty() ? QStringLiteral("품목명 미상") : item),
                    {muted(maker.isEmpty() ? QStringLiteral("제조사 확인되지 않음") : maker),
                     label(QStringLiteral("성분·함량"), 10, true),
                     label(lines.isEmpty() ? QStringLiteral("상세 정보 없음") : lines.join(u'\n')),
                     label(QStringLiteral("허가 효능·효과"), 10, true),
                     label(use.isEmpty() ? QStringLiteral("확인되지 않음") : use)}));
            }
        }
    } else {
        m_detailBox->addWidget(section(QStringLiteral("검색 전체의 참고 출처"),
                                       {label(QStringLiteral("현재 저장 자료에는 약제별 출처 연결 정보가 없습니다. 아래는 "
                                                             "검색 결과에 포함된 전체 출처입니다."))}));
        // The sources belong to the search as a whole, so the same list appears whichever name is
        // active. Entries without a URL are left out.
        for (const Json& source : json::member(m_research, "grounding_sources")) {
            const QString url = json::stringValue(source, "url").trimmed();
            if (!source.is_object() || url.isEmpty())
                continue;
            const QString title = json::stringValue(source, "title").trimmed();
            QList<QWidget*> body{muted(url)};
            if (openableUrl(url)) {
                QPushButton* open = button(QStringLiteral("출처 열기  ↗"), "quiet");
                connect(open, &QPushButton::clicked, this, [this, url] {
                    // The callback can come after the window has been destroyed. The QPointer is
                    // then null and the status line is not touched.
                    QPointer<MedicationWorkspace> self(this);
                    desktop_open::open(url, QStringLiteral("medication source"), [self](bool opened) {
                        if (self && !opened)
                            self->setStatus(QStringLiteral("출처를 열지 못했습니다. ")
                                            + QString::fromUtf8(desktop_open::BROWSER_FAILED));
                    });
                });
                body << open;
            }
            m_detailBox->addWidget(section(title.isEmpty() ? QStringLiteral("검색 근거") : title, body));
        }
        QPushButton* erase = button(QStringLiteral("이 약제의 저장 자료 삭제"), "quiet");
        // delete_saved() works on m_active, which is the name drawn here, because select_drug()
        // redraws this pane when it changes.
        connect(erase, &QPushButton::clicked, this, &MedicationWorkspace::delete_saved);
        m_detailBox->addWidget(section(QStringLiteral("저장 자료 관리"),
                                       {muted(QStringLiteral("저장한 검증 결과를 삭제하면 다시 검증해야 소견서를 작성할 수 "
                                                             "있습니다.")),
                                        erase}));
    }
    // Warnings also concern the whole search and follow the content on every tab, even when the
    // active name has no product. Entries that are not text, or are blank, are skipped.
    for (const Json& warning : json::member(m_research, "warnings")) {
        const QString text = warning.is_string() ? QString::fromStdString(warning.get<std::string>()).trimmed() : QString();
        if (!text.isEmpty())
            m_detailBox->addWidget(section(QStringLiteral("⚠️ 검증 방식 안내"), {label(text)}));
    }
    m_detailBox->addStretch(1);
}

void MedicationWorkspace::copy_current()
{
    // Asks for a match with the active name alone, so one result can be copied while others are
    // still being verified.
    if (m_active.isEmpty() || !_medication_research_matches(m_research, {m_active}))
        return;
    // The report is formatted from research narrowed to this one name. It does not pass through
    // label(), so the text is not shortened.
    QString report = format_verification_details(merge_medication_research({m_active}, {m_research}), {m_active});
    // Renames the heading to say that the sources are not tied to one medication. It works by
    // matching the formatter's exact wording, so a change there must be repeated here.
    report.replace(QStringLiteral("인터넷 검색 근거 출처"), QStringLiteral("검색 전체의 참고 출처 (약제별 연결 정보 없음)"));
    QGuiApplication::clipboard()->setText(report);
    setStatus(m_active + QStringLiteral("의 검증 결과를 복사했습니다."));
}

// Checks, writes the result, then saves and closes. Each early return leaves the window open with
// a message, except after a result has already gone out.
void MedicationWorkspace::submit()
{
    if (m_submitted)
        return;
    // A name typed but not yet added would otherwise be left out of the result unnoticed. It is
    // added first, and the user submits again once it has been verified.
    if (!split_medication_names(m_entry->text()).isEmpty()) {
        add_from_text();
        setStatus(QStringLiteral("새로 추가한 약제의 검증이 끝나면 작성할 수 있습니다."));
        return;
    }
    QStringList included;
    for (const QString& name : m_selected)
        if (isIncluded(name))
            included << name;
    if (included.isEmpty()) {
        setStatus(QStringLiteral("소견서에 포함할 약제를 한 개 이상 선택하세요."));
        return;
    }
    // Repeats the condition of updateSubmitState(), so that the result does not depend on the
    // button having been disabled in time.
    if (m_running || !_medication_research_matches(m_research, included)) {
        setStatus(QStringLiteral("포함할 약제의 검증이 완료되어야 합니다."));
        return;
    }
    // Holds the ticked names in list order, with the research narrowed to them.
    const Json result{{"medications", json::stringArray(included)},
                      {"selection_source", "user_selected"},
                      {"medication_research", merge_medication_research(included, {m_research})}};
    try {
        // If writing fails, m_submitted is still false and the window stays open, so the user can
        // try again.
        ai::write_result(result, m_setup.resultFd);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Could not write the medication dialog result: ") + QString::fromUtf8(e.what()));
        setStatus(QStringLiteral("결과를 전달하지 못했습니다: ") + QString::fromUtf8(e.what()));
        return;
    }
    // The line is out: it is never written again, whatever the save does.
    m_submitted = true;
    // Recent names are updated after the result has gone out. A failed save is logged and does not
    // keep the window open, as the caller already has the result.
    m_state = update_recent_medications(m_state, included);
    try {
        save_medication_state(m_setup.statePath, m_state);
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Could not save the medication state after submitting: ")
                       + QString::fromUtf8(e.what()));
    }
    close();
}

namespace {

// Reads until the other end closes, so a caller that keeps the pipe open keeps the dialog waiting.
// A read error ends the loop as well and returns what has arrived so far, which the JSON check in
// the caller then judges.
QByteArray readAllInput(int fd)
{
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt read() before any data arrives; that is no end of input, so the
        // call is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return data;
        data.append(buffer, n);
    }
}

} // namespace

// Returns 2 if the dialog could not be started and 0 once its window has been closed. Zero covers
// a cancelled dialog too, so the caller has to look at the output to learn whether there is a
// result.
int run_medication_dialog(int argc, char** argv, const DialogOptions& options)
{
    const ai::ProtocolStreams streams = ai::protocol_streams();
    int input = streams.input;
    int output = streams.output;
    if (!options.memory) {
        // The file forms hold medication research on disk: only while storing is allowed.
        if (!storage::storage_allowed() || options.initialPath.isEmpty() || options.resultPath.isEmpty()) {
            std::fprintf(stderr, "medication dialog: --initial and --result need a storage folder; use --memory\n");
            return 2;
        }
        input = ::open(QFile::encodeName(options.initialPath).constData(), O_RDONLY | O_CLOEXEC);
        // Opened and emptied before the window appears, so after a cancelled dialog the file is
        // there but empty. The mode 0600 applies when the file is created, and O_CLOEXEC keeps the
        // descriptor from programs the dialog starts.
        output = ::open(QFile::encodeName(options.resultPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (input < 0 || output < 0) {
            std::fprintf(stderr, "medication dialog: cannot open --initial or --result\n");
            return 2;
        }
    }
    // Read before the application object exists, so bad input ends with a message and no window.
    const std::optional<Json> initial = json::tryParse(readAllInput(input));
    if (!initial || !initial->is_object()) {
        std::fprintf(stderr, "medication dialog: the initial context on stdin is not a JSON object\n");
        return 2;
    }
    // Without a display, QApplication would abort the process. Testing first gives a plain message
    // and an exit code. A platform named in QT_QPA_PLATFORM passes the test, which allows one that
    // needs no display.
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
        && qEnvironmentVariable("QT_QPA_PLATFORM").isEmpty()) {
        std::fprintf(stderr, "medication dialog: no display\n");
        return 2;
    }
    LoggingApplication app(argc, argv, QStringLiteral("Medication dialog callback failed"));
    QApplication::setQuitOnLastWindowClosed(true);
    // The font and the translations need the application object and must be in place before the
    // window creates its widgets.
    install_application_font();
    install_qt_korean_translations();
    MedicationWorkspace::Setup setup;
    setup.statePath = options.statePath;
    setup.initialContext = *initial;
    setup.resultFd = output;
    // Declared after app and therefore destroyed before it, as Qt requires of widgets. Its
    // constructor may already start a verification.
    MedicationWorkspace window(std::move(setup));
    apply_window_icon(&window);
    hide_from_dock(); // macOS: an accessory process without a Dock icon
    window.show();
    // Raised once the event loop is running. The window is the timer's context, so the call is
    // dropped if it no longer exists.
    QTimer::singleShot(100, &window, [&window] { present_tk_window(&window, true); });
    app.exec();
    return 0;
}

} // namespace qo::ui::medication
