/*
 * Shows the dosing data as one page: a drug list and a site list pick the table, and the footer
 * holds its sources, the copy button and the close button. start() loads the data and draws the
 * first page; after that a list change or a changed data file leads back to refresh(), which
 * settles the profile key, draws the panel, prepares the copy text and renews the references. The
 * window may be shown only after start() has returned true. In Resident mode closing just hides
 * the window, unless destroy_viewer() asked for the close; in the other mode closing ends the
 * application.
 */
#include "ui/medication/renal_viewer_window.h"

#include "core/medication/dose_view.h"
#include "ui/medication/dose_panel.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/topmost_hold.h"
#include "ui/toolkit/window_geometry.h"
#include "ui/toolkit/window_icon.h"
#include "utils/app_identity.h"
#include "utils/clipboard_text.h"
#include "utils/logging.h"
#include "utils/desktop_open.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace qo::ui::medication {

namespace {

using namespace qo::medication;
using namespace qo::ui::hub;

// Milliseconds between two looks at the data files, so a replaced file reaches the page about a
// second and a half later at the earliest convenience of the event loop.
constexpr int kPollMs = 1500;
// Selected at start when the data offers this key; otherwise fillDrugs() settles on the first
// entry.
const char kInitialDrug[] = "ampicillin_sulbactam";

// Plain text format keeps Qt from reading markup into strings that come from the data files. The
// label has no parent until a layout adopts it.
QLabel* text(const QString& value, int size, bool bold, const char* color)
{
    auto* l = new QLabel(value);
    l->setFont(font(size, bold));
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    return l;
}

// The comparison is case-sensitive and covers only these two schemes, so a file path or any other
// scheme is not handed to the desktop.
bool isWebAddress(const QString& url)
{
    return url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("http://"));
}

} // namespace

// Builds the widgets but loads nothing. The timer is only set up here; start() runs it after the
// first good load, so check_data() has a signature to compare with.
RenalViewerWindow::RenalViewerWindow(Mode mode, const QString& dataPath, QWidget* parent)
    : QWidget(parent), m_mode(mode), m_dataPath(dataPath)
{
    initialize_window(this);
    apply_window_icon(this);
    setWindowTitle(identity::window_title(QStringLiteral("신기능별 항균제 용량")));
    buildLayout();
    placeOnScreen();
    m_poll = new QTimer(this);
    m_poll->setInterval(kPollMs);
    connect(m_poll, &QTimer::timeout, this, &RenalViewerWindow::check_data);
    m_topmost = new TopmostHold(this, m_mode == Mode::Resident ? 350 : 500);
}

void RenalViewerWindow::buildLayout()
{
    // The page scrolls above the footer: on a small or scaled screen
    // (1366×768 at 200 %) the window is shorter than its content, and the
    // page keeps a readable height instead of being squeezed away while
    // "닫기" and "내용 복사" stay in view.
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* window = new QHBoxLayout;
    window->setSpacing(0);
    // The stretch of 1 gives spare height to the scrolling part; the footer joins the same layout
    // without stretch, outside the scroll area.
    page->addLayout(window, 1);
    auto* scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    auto* windowBar = new SlimScrollbar;
    drive_scroll_area(windowBar, scroller);
    window->addWidget(scroller, 1);
    window->addWidget(windowBar);
    auto* content = new QWidget;
    scroller->setWidget(content);
    for (QWidget* ground : {scroller->viewport(), content}) {
        ground->setAutoFillBackground(true);
        QPalette palette = ground->palette();
        palette.setColor(QPalette::Window, qcolor(BG));
        ground->setPalette(palette);
    }
    // The bar only where the window is shorter than its content.
    windowBar->hide();
    // The maximum is how far the content overhangs the viewport: content of 700 in a viewport of
    // 500 gives 200 and shows the bar, content that fits gives 0 and hides it.
    connect(scroller->verticalScrollBar(), &QScrollBar::rangeChanged, windowBar,
            [windowBar](int, int maximum) { windowBar->setVisible(maximum > 0); });
    auto* root = new QVBoxLayout(content);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* frame = new QWidget;
    auto* outer = new QVBoxLayout(frame);
    outer->setContentsMargins(24, 18, 24, 0);
    outer->setSpacing(0);

    // Heading: logo, title and subtitle, the review label at the right.
    auto* heading = new QHBoxLayout;
    heading->setSpacing(12);
    auto* logo = new QLabel;
    const int side = 40;
    const QPixmap icon(QFileInfo(identity::icon_path()).dir().filePath(QStringLiteral("icon.png")));
    if (!icon.isNull()) {
        // Scaled in device pixels and then tagged with the ratio: at 2.0 the picture is 80 by 80
        // pixels but still covers 40 by 40 in the layout, so it stays sharp. If the icon is
        // missing, the fixed size below leaves an empty square and the titles do not move.
        const qreal ratio = devicePixelRatioF();
        QPixmap scaled = icon.scaled(QSize(side, side) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        logo->setPixmap(scaled);
    }
    logo->setFixedSize(side, side);
    heading->addWidget(logo);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(text(QStringLiteral("항균제 용량"), 18, true, INK));
    titles->addWidget(text(QStringLiteral("신기능별 용량과 투여 참고 자료"), 9, false, MUTED));
    heading->addLayout(titles, 1);
    m_review = text(QString(), 9, false, MUTED);
    m_review->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    heading->addWidget(m_review);
    outer->addLayout(heading);
    outer->addSpacing(14);

    // The two lists in a card, 3 : 2.
    auto* controls = new Panel(nullptr, 12);
    auto* grid = new QGridLayout(controls->body());
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(6);
    grid->addWidget(text(QStringLiteral("항균제 / 특수 병합"), 9, false, MUTED), 0, 0);
    grid->addWidget(text(QStringLiteral("적용 부위"), 9, false, MUTED), 0, 1);
    m_drugs = new QComboBox;
    m_sites = new QComboBox;
    for (QComboBox* list : {m_drugs, m_sites}) {
        list->setFont(hub::font(10));
        // The width hint comes from the minimum length of 8 characters, not from the longest
        // entry, so a long drug label cannot force the window wider.
        list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        list->setMinimumContentsLength(8);
    }
    grid->addWidget(m_drugs, 1, 0);
    grid->addWidget(m_sites, 1, 1);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    outer->addWidget(controls);

    m_panel = new DosePanel;
    m_panel->setMinimumHeight(280);
    outer->addWidget(m_panel, 1);
    root->addWidget(frame, 1);

    // Footer: the sources, the copy status and the buttons.
    auto* footer = new QWidget;
    footer->setAutoFillBackground(true);
    QPalette palette = footer->palette();
    palette.setColor(QPalette::Window, qcolor(WHITE));
    footer->setPalette(palette);
    auto* rows = new QVBoxLayout(footer);
    rows->setContentsMargins(24, 12, 24, 12);
    rows->setSpacing(0);
    auto* sourceTitle = new QHBoxLayout;
    sourceTitle->setSpacing(10);
    sourceTitle->addWidget(text(QStringLiteral("이 용량표의 근거 자료"), 9, true, INK));
    m_kind = text(QStringLiteral("검토 근거"), 8, false, PURPLE);
    m_kind->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 2px 8px;")
                              .arg(QLatin1String(PURPLE), QLatin1String(SOFT)));
    sourceTitle->addWidget(m_kind);
    sourceTitle->addStretch(1);
    rows->addLayout(sourceTitle);
    rows->addSpacing(8);
    auto* sources = new QHBoxLayout;
    sources->setSpacing(10);
    m_references = new QComboBox;
    m_references->setFont(hub::font(9));
    m_references->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_references->setMinimumContentsLength(10);
    sources->addWidget(m_references, 1);
    m_open = new Button(QStringLiteral("원문 열기"));
    sources->addWidget(m_open);
    rows->addLayout(sources);
    rows->addSpacing(10);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_status = text(QStringLiteral("선택한 용량표와 주의사항을 함께 복사합니다."), 8, false, MUTED);
    m_status->setWordWrap(true);
    actions->addWidget(m_status, 1);
    auto* close = new Button(QStringLiteral("닫기"));
    m_copy = new Button(QStringLiteral("내용 복사"), nullptr, QStringLiteral("HubPrimary.TButton"));
    actions->addWidget(close);
    actions->addWidget(m_copy);
    rows->addLayout(actions);
    page->addWidget(footer);

    // Connected last because refresh() touches the panel, the labels, the copy button and the
    // reference list, which must all exist. The handlers ignore the index and read the current
    // selection themselves.
    connect(m_drugs, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(m_sites, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(m_references, &QComboBox::currentIndexChanged, this, [this] {
        QString kind = QStringLiteral("검토 근거");
        for (const PageReference& reference : m_pageReferences) {
            if (reference.display == m_references->currentText())
                kind = reference.kind;
        }
        // Without references the list holds a single placeholder line, and its label, set by
        // refreshReferences(), must stay.
        if (!m_pageReferences.isEmpty())
            m_kind->setText(kind);
    });
    connect(m_open, &QPushButton::clicked, this, [this] { openReference(); });
    connect(m_copy, &QPushButton::clicked, this, [this] { copy_table(); });
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
}

void RenalViewerWindow::placeOnScreen()
{
    // Room for the taskbar and the title bar around it, on the screen it opens on.
    QScreen* screen = active_screen();
    // On a 1920×1080 screen this asks for the full 1040×900; on 1366×768, also the fallback when
    // no screen is found, the height drops to 768 - 90 = 678 and the width stays 1040.
    const QSize room = screen ? screen->geometry().size() : QSize(1366, 768);
    place_window(this, QSize(std::min(1040, room.width() - 60), std::min(900, room.height() - 90)), QSize(860, 680));
}

// False means there is no page to show and the timer is not running. With quiet set the failure
// goes to stderr by exception type only; otherwise a box with the full message blocks until it is
// dismissed.
bool RenalViewerWindow::start(bool quiet)
{
    try {
        m_data = load_renal_dosing(m_dataPath);
        m_signature = dosing_source_signature(m_dataPath);
    } catch (const std::exception& error) {
        if (quiet) {
            // Nobody asked for the window yet: the tray sees no ready and
            // opens a one-shot viewer, which shows the box, when asked.
            std::fprintf(stderr, "Renal dose data could not load: %s\n",
                         log::exception_type_name(error).toUtf8().constData());
            return false;
        }
        QMessageBox box(QMessageBox::Critical, QStringLiteral("용량표 로드 오류"),
                        QStringLiteral("신기능별 용량표를 불러오지 못했습니다.\n\n") + QString::fromUtf8(error.what()),
                        QMessageBox::Ok, this);
        box.exec();
        return false;
    }
    fillDrugs(QString::fromLatin1(kInitialDrug));
    {
        // Seeds the list with the first profile so that refresh(), which keeps the site shown
        // before, prefers it when the drug has it. Signals are blocked so the page is drawn once,
        // by the call below.
        QSignalBlocker block(m_sites);
        m_sites->clear();
        m_sites->addItem(PROFILE_OPTIONS()[0].label, PROFILE_OPTIONS()[0].key);
    }
    refresh();
    m_poll->start();
    return true;
}

// Rebuilds the list and selects keepKey, or the first entry when that key is gone. With no choices
// the index is -1 and drug_key() turns empty. The caller has to run refresh() afterwards, since
// the change is not signalled.
void RenalViewerWindow::fillDrugs(const QString& keepKey)
{
    const QList<DrugChoice> choices = viewer_choices(m_data);
    // Clearing the list and adding its first entry both move the current index; unblocked, each
    // would draw a page from a half-filled list.
    QSignalBlocker block(m_drugs);
    m_drugs->clear();
    int selected = choices.isEmpty() ? -1 : 0;
    for (int i = 0; i < choices.size(); ++i) {
        // The key travels with each entry: a label never stands for another drug.
        m_drugs->addItem(choices[i].label, choices[i].key);
        if (choices[i].key == keepKey)
            selected = i;
    }
    m_drugs->setCurrentIndex(selected);
}

// Empty when nothing is selected, which refresh() and refreshReferences() treat as no drug.
QString RenalViewerWindow::drug_key() const { return m_drugs->currentData().toString(); }

// Brings the page in line with the selected drug in three cases: no drug, the CRAB entry with its
// one fixed profile, and an ordinary drug whose sites depend on the data. The list changes made
// here are blocked from signalling, or they would call this method again.
void RenalViewerWindow::refresh()
{
    const QString key = drug_key();
    // Emptied first and set again only after the panel has drawn, so a page that failed or has no
    // table leaves the copy button off instead of offering the previous drug's text.
    m_copyText.clear();
    // The date of the whole data set is the fallback; a page that draws replaces it with the date
    // from its own view.
    QString reviewed = value_text(json::member(m_data, "reviewed_at"));
    if (reviewed.isEmpty())
        reviewed = QStringLiteral("미표기");
    QString unavailable;
    if (key.isEmpty()) {
        m_profileKey.clear();
    } else if (key == QLatin1String(CRAB_KEY)) {
        QSignalBlocker block(m_sites);
        m_sites->clear();
        m_sites->addItem(crab_profile_label(), QString::fromLatin1(CRAB_PROFILE_KEY));
        m_sites->setEnabled(false);
        m_profileKey = QString::fromLatin1(CRAB_PROFILE_KEY);
    } else {
        // Read before the list is cleared, so the site survives a change of drug by its label. If
        // the third option was shown and the new drug has only the first and third, findText()
        // gives 1 and the third stays selected; a label not on offer falls back to row 0.
        const QString previous = m_sites->currentText();
        const QStringList keys = available_profiles(m_data, key);
        QSignalBlocker block(m_sites);
        m_sites->clear();
        // Walking the options, not the drug's keys, keeps the sites in the same order for each
        // drug.
        for (const ProfileOption& option : PROFILE_OPTIONS()) {
            if (keys.contains(option.key))
                m_sites->addItem(option.label, option.key);
        }
        m_sites->setEnabled(true);
        const int keep = m_sites->findText(previous);
        m_sites->setCurrentIndex(keep >= 0 ? keep : (keys.isEmpty() ? -1 : 0));
        // With no row to select the data is invalid and the key becomes empty, which leads to the
        // message below instead of a lookup.
        m_profileKey = m_sites->currentData().toString();
        if (m_profileKey.isEmpty())
            unavailable = QStringLiteral("선택한 항균제의 용량표가 없습니다.");
    }

    if (key.isEmpty()) {
        m_panel->render_unavailable(QString());
    } else if (!unavailable.isEmpty()) {
        m_panel->render_unavailable(unavailable);
    } else {
        try {
            // The view and its copy text are both built before the panel is touched, so an
            // exception from either puts the message on the page and not a table that cannot be
            // copied.
            const DoseView view = profile_view(m_data, key, m_profileKey);
            const QString copy = format_dose_table(m_data, key, m_profileKey);
            m_panel->render(view, key == QLatin1String(CRAB_KEY));
            m_copyText = copy;
            reviewed = view.reviewed;
        } catch (const std::exception& error) {
            // Data the page cannot draw: say so instead of leaving the last drug up.
            m_panel->render_unavailable(QString::fromUtf8(error.what()));
        }
    }
    m_review->setText(QStringLiteral("성인\n자료 검토일 ") + reviewed);
    // Clears a copy result or a browser failure that belonged to the page shown before.
    m_status->setText(QStringLiteral("선택한 용량표와 주의사항을 함께 복사합니다."));
    m_copy->setEnabled(!m_copyText.isEmpty());
    refreshReferences();
}

// Needs m_profileKey already settled, so refresh() calls it last. Signals are blocked while the
// list is rebuilt, which is why the kind label is set here by hand.
void RenalViewerWindow::refreshReferences()
{
    m_pageReferences = drug_key().isEmpty() || m_profileKey.isEmpty()
                           ? QList<PageReference>()
                           : page_references(m_data, drug_key(), m_profileKey);
    QSignalBlocker block(m_references);
    m_references->clear();
    for (const PageReference& reference : m_pageReferences)
        m_references->addItem(reference.display);
    if (m_pageReferences.isEmpty()) {
        m_references->addItem(QStringLiteral("등록된 온라인 근거 없음"));
        m_kind->setText(QStringLiteral("근거 없음"));
    } else {
        m_kind->setText(m_pageReferences.first().kind);
    }
    m_references->setCurrentIndex(0);
    m_open->setEnabled(!m_pageReferences.isEmpty());
}

// Finds the reference by its shown text and opens the first match that has a web address. With the
// placeholder line, or with another kind of address, nothing happens.
void RenalViewerWindow::openReference()
{
    for (const PageReference& reference : m_pageReferences) {
        if (reference.display == m_references->currentText() && isWebAddress(reference.url)) {
            // Turns null when the window is destroyed, so a late answer from the desktop does not
            // touch a dead label.
            QPointer<RenalViewerWindow> self(this);
            desktop_open::open(reference.url, QStringLiteral("dose reference"), [self](bool opened) {
                if (self && !opened)
                    self->m_status->setText(QStringLiteral("근거 자료를 열지 못했습니다. ")
                                            + QString::fromUtf8(desktop_open::BROWSER_FAILED));
            });
            return;
        }
    }
}

// Copies the text refresh() prepared for the page on view, so the clipboard and the table cannot
// come from different selections.
void RenalViewerWindow::copy_table()
{
    if (m_copyText.isEmpty())
        return;
    try {
        // Emptied before the copy, so that if copying then throws, an older table is not left to
        // be pasted as this one.
        QGuiApplication::clipboard()->clear();
        clipboard_text::copy_content(m_copyText);
        m_status->setText(QStringLiteral("용량표와 주의사항을 복사했습니다."));
    } catch (const std::exception& error) {
        m_status->setText(QString::fromUtf8(error.what()));
    }
}

// Runs on the timer and reloads only when the signature differs. The new data is read into a local
// and the signature is stored only after a good load, so a failed load leaves the page as it is
// and is tried again at the next tick.
void RenalViewerWindow::check_data()
{
    SourceSignature signature;
    try {
        // Taken before loading: if the files change again during the load, the stored signature is
        // already outdated and the next check loads once more.
        signature = dosing_source_signature(m_dataPath);
    } catch (const std::exception&) {
        return; // a file being replaced: look again at the next check
    }
    if (signature == m_signature)
        return;
    Json data;
    try {
        data = load_renal_dosing(m_dataPath);
    } catch (const std::exception&) {
        return; // the last good page stays until the files load again
    }
    // Read before fillDrugs() clears the list, so the reader stays on the same drug if the new
    // data still has it; refresh() does the same for the site.
    const QString key = drug_key();
    m_data = std::move(data);
    m_signature = signature;
    fillDrugs(key);
    refresh();
}

void RenalViewerWindow::show_window()
{
    show();
    // Removes only the minimized bit, so a window that was maximized before it was minimized comes
    // back maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    QCoreApplication::processEvents();
    raise();
    activateWindow();
    m_topmost->hold();
}

// Also settles the layout and handles pending events, so the caller gets back a window that is
// already laid out.
void RenalViewerWindow::show_viewer()
{
    show_window();
    if (QLayout* box = layout())
        box->activate();
    QCoreApplication::processEvents();
}

// Qt still counts a minimized window as visible, hence the second test.
bool RenalViewerWindow::viewable() const { return isVisible() && !isMinimized(); }

void RenalViewerWindow::destroy_viewer()
{
    // Set before close(), because closeEvent() would otherwise only hide a Resident window.
    m_closing = true;
    close();
}

void RenalViewerWindow::prepare_hidden()
{
    ensurePolished();
    if (QLayout* box = layout())
        box->activate();
    // Asking for the id makes Qt create the native window without showing it, which leaves less
    // work for the first show.
    winId();
    QCoreApplication::processEvents();
}

// Shared by the close button and Escape. A hidden Resident window keeps its data and its running
// timer, so it is still up to date when shown again.
void RenalViewerWindow::close_window()
{
    if (m_mode == Mode::Resident) {
        hide();
        return;
    }
    m_closing = true;
    close();
}

// The title bar's close button arrives here directly, without close_window(), so the Resident rule
// has to be applied here as well.
void RenalViewerWindow::closeEvent(QCloseEvent* event)
{
    if (m_mode == Mode::Resident && !m_closing) {
        event->ignore();
        hide();
        return;
    }
    m_poll->stop();
    event->accept();
    // Asked for explicitly, since the controlled run turns off quitting on the last closed window
    // and its event loop would go on.
    QCoreApplication::quit();
}

void RenalViewerWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close_window();
        return;
    }
    QWidget::keyPressEvent(event);
}

QString RenalViewerWindow::copy_status() const { return m_status->text(); }
QString RenalViewerWindow::kind_text() const { return m_kind->text(); }

} // namespace qo::ui::medication
