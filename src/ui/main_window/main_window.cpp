/*
 * Keeps a resident window in step with a tray process and shows what it reports on pages built at
 * first visit. One timer asks for a snapshot, a detached worker makes the blocking hub request,
 * and a second timer takes the queued answer on the GUI thread. Applying it replaces the shared
 * state, may open a page the tray asked for or end the process, then repaints if something
 * differs. Navigation, sign-in and changed preference files feed the same repaint. Pages must be
 * registered before navigation reaches them, and work functions must leave widgets alone because
 * they run off the GUI thread.
 */
#include "ui/main_window/main_window.h"

#include "base/errors.h"
#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_actions.h"
#include "core/hub/hub_ipc.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/paint_batch.h"
#include "ui/toolkit/scrolling.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/window_geometry.h"
#include "ui/toolkit/window_presentation.h"
#include "utils/config_watch.h"
#include "utils/fatal_log.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/model_choice.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <signal.h>

namespace qo::ui::main_window {

namespace {

// A value that is not a JSON string becomes an empty QString, so callers can test for emptiness
// instead of checking types.
QString textOf(const Json& value) { return value.is_string() ? toQ(value.get<std::string>()) : QString(); }

QString sheetColor(const char* token) { return QString::fromLatin1(token); }

void paintBackground(QWidget* widget, const char* token)
{
    // A child widget does not fill its own background by default, so without this the palette
    // colour would not show. Calling the function again just swaps the colour, which the notice
    // band relies on.
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, hub::qcolor(token));
    widget->setPalette(palette);
}

// The settings pages share one sidebar button and the segment bar.
bool is_settings_page(const QString& key)
{
    // The tab list itself is the test, so a tab added there gets the segment bar and the shared
    // sidebar highlight without a change here.
    for (const auto& [page, caption] : qo::hub::settings_tabs()) {
        if (page == key)
            return true;
    }
    return false;
}

} // namespace

// The queue between worker threads and the GUI thread. It is held by shared_ptr, and each worker
// keeps its own reference, so a detached job that finishes after the window is gone still has
// somewhere valid to put its result.
struct MainWindow::Pending {
    struct Result {
        QString key;
        Done done;
        Json value;
        QString error;
        bool failed = false;
    };
    // Guards the deque below; workers push and drainResults swaps, and neither runs a callback
    // while holding it.
    std::mutex lock;
    std::deque<Result> results;
};

MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_results(std::make_shared<Pending>())
{
    // Decides whether the first snapshot counts as a page request. Started with sequence 4, a
    // snapshot carrying 4 asks for nothing and one carrying 5 opens its page. Started hidden
    // without a number, the first snapshot's number is merely adopted, so the window stays hidden
    // until a later number differs.
    if (m_options.sequence) {
        m_sequence = *m_options.sequence;
        m_adoptSequence = false;
    } else {
        m_adoptSequence = m_options.hidden;
    }
    setWindowTitle(QStringLiteral("Quillorbit"));
    guard_wheel_in_scroll_areas();
    hub::initialize_window(this);
    paintBackground(this, hub::BG);
    buildLayout();
    place_window(this, QSize(1080, 800), QSize(760, 480));

    m_configWatch = new settings::ConfigWatch(config_path(), this);
    m_speechWatch = new settings::ConfigWatch(speechPreferencesPath(), this);
    // Both files lead to one slot because their values are cached together as one set.
    for (settings::ConfigWatch* watch : {m_configWatch, m_speechWatch})
        connect(watch, &settings::ConfigWatch::changed, this, &MainWindow::preferencesChanged);

    m_drainTimer = new QTimer(this);
    m_drainTimer->setInterval(m_options.drain_interval_ms);
    connect(m_drainTimer, &QTimer::timeout, this, &MainWindow::drainResults);
    // An early first drain lets the snapshot requested below be taken without waiting a full drain
    // interval; the regular ticking starts after it.
    QTimer::singleShot(50, this, [this] {
        drainResults();
        m_drainTimer->start();
    });
    m_snapshotTimer = new QTimer(this);
    // Single shot, so polling goes on only because fetchSnapshot arms it again, with an interval
    // that fits whether the window is showing.
    m_snapshotTimer->setSingleShot(true);
    connect(m_snapshotTimer, &QTimer::timeout, this, &MainWindow::fetchSnapshot);
    // Going through the timer leaves the creator time to register pages after construction, before
    // the event loop delivers the first answer.
    scheduleSnapshot(10);
}

MainWindow::~MainWindow() = default;

// ---- layout --------------------------------------------------------------------

void MainWindow::buildLayout()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_header = new QWidget(this);
    paintBackground(m_header, hub::WHITE);
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(22, 12, 22, 12);
    header->addWidget(label(m_header, QStringLiteral("Quillorbit"), 16, hub::PURPLE, true, false));
    header->addStretch(1);
    m_headerIdentity = label(m_header, QString(), 11, hub::INK, true, false);
    header->addSpacing(12);
    header->addWidget(m_headerIdentity);
    header->addSpacing(20);
    m_collapse = button(m_header, QStringLiteral("트레이로 접기"), [this] { hide_window(); });
    m_collapse->setObjectName(QStringLiteral("collapseToTray"));
    header->addWidget(m_collapse);
    outer->addWidget(m_header);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The stretch gives this row the height the header leaves; inside it the sidebar keeps its
    // fixed width and the main column takes the rest.
    outer->addLayout(row, 1);

    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("mainSidebar"));
    sidebar->setFixedWidth(174);
    paintBackground(sidebar, hub::NAV_BG);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(12, 20, 12, 20);
    side->setSpacing(3);
    const QList<std::pair<QString, QString>> nav{{QStringLiteral("홈"), QStringLiteral("home")},
                                                 {QStringLiteral("기록"), QStringLiteral("records")},
                                                 {QStringLiteral("내 계정"), QStringLiteral("account")},
                                                 {QStringLiteral("설정"), QStringLiteral("connection")},
                                                 {QStringLiteral("사용 안내"), QStringLiteral("guide")}};
    for (const auto& [text, key] : nav) {
        // The handler outlives the loop, so it captures its own copy of the key.
        const QString target = key;
        hub::Button* item = button(sidebar, text, [this, target] { navigate(target); }, false,
                                   QStringLiteral("HubNav.TButton"));
        // Without focus, a click here leaves the keyboard focus where it was.
        item->setFocusPolicy(Qt::NoFocus);
        item->setObjectName(QStringLiteral("nav_") + key);
        side->addWidget(item);
        // Settings has a single entry, under "connection"; selectNav maps the other settings tabs
        // onto it.
        m_nav.insert(key, item);
    }
    side->addStretch(1);
    m_version = label(sidebar, QStringLiteral("버전 확인 중"), 9, hub::MUTED, false, false);
    m_version->setContentsMargins(0, 0, 0, 6);
    side->addWidget(m_version);
    row->addWidget(sidebar);

    auto* main = new QWidget(this);
    paintBackground(main, hub::BG);
    auto* mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(28, 20, 28, 20);
    mainLayout->setSpacing(0);
    m_noticeLine = new QWidget(main);
    paintBackground(m_noticeLine, hub::BG);
    auto* lineLayout = new QVBoxLayout(m_noticeLine);
    lineLayout->setContentsMargins(0, 0, 0, 8);
    // The band is coloured apart from the gap under it, so that its text
    // stands in the middle of the colour.
    m_noticeBand = new QWidget(m_noticeLine);
    m_noticeBand->setObjectName(QStringLiteral("mainNoticeBand"));
    paintBackground(m_noticeBand, hub::BG);
    auto* noticeRow = new QHBoxLayout(m_noticeBand);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    noticeRow->setSpacing(0);
    // This loading text stands until set_access has supplied an access record or a failed snapshot
    // or job replaces it, since paintNotice does nothing before then.
    m_notice = label(m_noticeBand, QString::fromUtf8(NOTICE_LOADING), 9, hub::MUTED, false, true);
    m_notice->setObjectName(QStringLiteral("mainNotice"));
    noticeRow->addWidget(m_notice, 1);
    m_noticeLogin = button(m_noticeBand, QStringLiteral("로그인하기"), [this] { navigate(QStringLiteral("account")); });
    noticeRow->addSpacing(12);
    noticeRow->addWidget(m_noticeLogin);
    m_noticeLogin->hide();
    lineLayout->addWidget(m_noticeBand);
    mainLayout->addWidget(m_noticeLine);
    m_content = new QWidget(main);
    paintBackground(m_content, hub::BG);
    // Starts empty: navigate adds a page's frame the first time that page is visited.
    m_stack = new QStackedLayout(m_content);
    m_stack->setContentsMargins(0, 0, 0, 0);
    mainLayout->addWidget(m_content, 1);
    row->addWidget(main, 1);
}

QLabel* MainWindow::label(QWidget* parent, const QString& text, int size, const char* color, bool bold, bool wrap)
{
    auto* item = new QLabel(text, parent);
    item->setFont(hub::font(size, bold));
    // The transparent background lets a parent's colour show through, so recolouring the notice
    // band needs no second change for the label's background.
    item->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(sheetColor(color ? color : hub::INK)));
    item->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    item->setWordWrap(wrap);
    item->setTextInteractionFlags(Qt::NoTextInteraction);
    return item;
}

hub::Button* MainWindow::button(QWidget* parent, const QString& text, std::function<void()> command, bool primary,
                                const QString& style)
{
    // An explicit style name wins over the primary flag, which matters only when the name is
    // empty.
    const QString name =
        !style.isEmpty() ? style : (primary ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("Hub.TButton"));
    auto* item = new hub::Button(text, parent, name);
    // An empty command leaves the button unconnected, for callers that wire it themselves or want
    // it inert.
    if (command)
        connect(item, &QPushButton::clicked, this, [command] { command(); });
    return item;
}

// Returns the panel's inner body, not the panel, so callers add their widgets to the body's
// layout. The panel is placed in the parent's layout if there is one, and a box layout also gets a
// 12 pixel gap after it; a parent without a layout leaves placement to the caller.
QWidget* MainWindow::card(QWidget* parent, const QString& title)
{
    auto* panel = new hub::Panel(parent, 18);
    if (parent && parent->layout()) {
        if (auto* box = qobject_cast<QBoxLayout*>(parent->layout())) {
            box->addWidget(panel);
            box->addSpacing(12);
        } else {
            parent->layout()->addWidget(panel);
        }
    }
    QFrame* body = panel->body();
    // A widget can hold one layout at a time, so one of another kind has to be deleted before a
    // vertical one is installed. With no layout at all, the delete acts on null and does nothing.
    auto* layout = qobject_cast<QVBoxLayout*>(body->layout());
    if (!layout) {
        delete body->layout();
        layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->setSpacing(4);
    if (!title.isEmpty()) {
        QLabel* heading = label(body, title, 12, hub::INK, true, false);
        layout->addWidget(heading);
        layout->addSpacing(10);
    }
    return body;
}

// Builds the frame around a page: title, subtitle, optional segment bar and scroll area. The key
// must be registered, because the page is dereferenced without a check. The result is neither
// stored nor shown here; navigate records it, adds it to the stack and lets the page fill the
// empty body.
MainWindow::Shell MainWindow::buildShell(const QString& key)
{
    const std::shared_ptr<Page> spec = m_registered.value(key);
    Shell shell;
    shell.frame = new QWidget(m_content);
    shell.frame->setObjectName(QStringLiteral("page_") + key);
    paintBackground(shell.frame, hub::BG);
    auto* layout = new QVBoxLayout(shell.frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QLabel* title = label(shell.frame, spec->title(), key == QLatin1String("account") ? 18 : 20, hub::INK, true, false);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setContentsMargins(0, 2, 0, 6);
    layout->addWidget(title);
    QLabel* subtitle = label(shell.frame, spec->subtitle(), 10, hub::MUTED);
    layout->addWidget(subtitle);
    layout->addSpacing(18);
    if (is_settings_page(key)) {
        auto* bar = new hub::Panel(shell.frame, 3, hub::qcolor(hub::SEGMENT_BG), hub::qcolor(hub::SEGMENT_BG), 10.0);
        auto* barLayout = new QHBoxLayout(bar->body());
        barLayout->setContentsMargins(0, 0, 0, 0);
        barLayout->setSpacing(1);
        // Every tab is built; those this account may not use stay hidden until the role changes.
        const auto shown = qo::hub::settings_destinations(m_access);
        for (const auto& tab : qo::hub::settings_tabs()) {
            const auto& [target, text] = tab;
            const QString to = target;
            // The selected look can be fixed here because each settings page carries its own bar,
            // on which its own tab is the selected one.
            hub::Button* segment = button(bar->body(), text, [this, to] { navigate(to); }, false,
                                          to == key ? QStringLiteral("HubSegmentSelected.TButton")
                                                    : QStringLiteral("HubSegment.TButton"));
            segment->setFocusPolicy(Qt::NoFocus);
            segment->setObjectName(QStringLiteral("segment_") + to);
            barLayout->addWidget(segment);
            if (std::find(shown.begin(), shown.end(), tab) == shown.end())
                segment->hide();
        }
        auto* barRow = new QHBoxLayout;
        barRow->addWidget(bar);
        barRow->addStretch(1);
        layout->addLayout(barRow);
        layout->addSpacing(14);
    }
    shell.scroll = new QScrollArea(shell.frame);
    shell.scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width. With the horizontal bar switched off, content that
    // cannot shrink or wrap to that width would be cut off.
    shell.scroll->setWidgetResizable(true);
    shell.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    shell.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    paintBackground(shell.scroll->viewport(), hub::BG);
    // Created without a parent because setWidget below hands ownership to the scroll area.
    shell.body = new QWidget;
    shell.body->setObjectName(QStringLiteral("body_") + key);
    paintBackground(shell.body, hub::BG);
    auto* bodyLayout = new QVBoxLayout(shell.body);
    bodyLayout->setContentsMargins(0, 0, 6, 0);
    bodyLayout->setSpacing(0);
    // Keeps a short page packed at the top instead of spreading its widgets over the full height.
    bodyLayout->setAlignment(Qt::AlignTop);
    shell.scroll->setWidget(shell.body);
    layout->addWidget(with_slim_scrollbar(shell.scroll, shell.frame), 1);
    return shell;
}

// ---- pages and navigation ---------------------------------------------------

void MainWindow::register_page(const QString& key, std::unique_ptr<Page> page)
{
    // Registering a key again replaces the page object, but a shell already built for that key
    // stays as it is.
    m_registered.insert(key, std::shared_ptr<Page>(std::move(page)));
}

QWidget* MainWindow::page_shell(const QString& key) const
{
    // A page has no shell until its first visit, so this lookup and the two like it return null
    // before then.
    const auto it = m_shells.find(key);
    return it == m_shells.end() ? nullptr : it->frame;
}

QScrollArea* MainWindow::page_scroll(const QString& key) const
{
    const auto it = m_shells.find(key);
    return it == m_shells.end() ? nullptr : it->scroll;
}

QWidget* MainWindow::page_body(const QString& key) const
{
    const auto it = m_shells.find(key);
    return it == m_shells.end() ? nullptr : it->body;
}

void MainWindow::navigate(const QString& requested)
{
    // Requests made during sign-in are dropped, not queued. This covers sidebar clicks as well as
    // calls through show_page.
    if (m_signingIn)
        return;
    QString target = requested;
    if (!m_registered.contains(target))
        target = QStringLiteral("home");
    // The sidebar's settings button asks for "connection" whatever the role, so this redirect is
    // what gives other accounts a settings page they can open.
    if (target == QLatin1String("connection") && !administrator())
        target = QStringLiteral("updates");
    window_paint_batch(this, [&] {
        // Comes before the same-page check, so asking for the page already shown still brings its
        // controls up to date with the files.
        refresh_preference_controls();
        if (target == m_page)
            return;
        const QString previous = m_page;
        const bool fresh = !m_shells.contains(target);
        try {
            if (fresh) {
                Shell shell = buildShell(target);
                // Stored before build runs, so that the page can already find its own frame,
                // scroll area and body through the lookup methods.
                m_shells.insert(target, shell);
                m_stack->addWidget(shell.frame);
                m_registered.value(target)->build(*this, shell.body);
            }
            // Has to be set before entered and the refresh, because the notice and the repaint
            // comparison both read the current page.
            m_page = target;
            m_stack->setCurrentWidget(m_shells[target].frame);
            m_registered.value(target)->entered(*this);
            refresh_shortcut_labels();
            refresh_display(false);
        } catch (...) {
            // A page that failed on its first visit is removed, so the next visit builds it from
            // scratch. One that was built earlier keeps its shell even if entered threw this time.
            if (fresh) {
                const Shell shell = m_shells.take(target);
                if (shell.frame) {
                    m_stack->removeWidget(shell.frame);
                    shell.frame->deleteLater();
                }
            }
            // On the very first navigation the previous key is empty and has no shell, hence the
            // check before switching back.
            m_page = previous;
            if (m_shells.contains(previous))
                m_stack->setCurrentWidget(m_shells[previous].frame);
            throw;
        }
        // Reached only after success; a failed navigation leaves the earlier sidebar button
        // highlighted.
        selectNav(target);
        hub::Button* selected = m_nav.value(is_settings_page(target) ? QStringLiteral("connection") : target);
        QO_LOG_INFO(QStringLiteral("Main UI page ready: %1 theme=%2 background=%3 navigation=%4")
                        .arg(target, QApplication::style() ? QApplication::style()->name() : QString(),
                             QString::fromLatin1(hub::BG),
                             selected ? selected->base_style() : QStringLiteral("none")));
    });
}

void MainWindow::selectNav(const QString& page)
{
    const QString selected = is_settings_page(page) ? QStringLiteral("connection") : page;
    for (auto it = m_nav.begin(); it != m_nav.end(); ++it)
        it.value()->set_style(it.key() == selected ? QStringLiteral("HubSelected.TButton")
                                                   : QStringLiteral("HubNav.TButton"));
}

// ---- jobs --------------------------------------------------------------------

bool MainWindow::job(const QString& key, Work work, Done done)
{
    // One job per key at a time. A refused call returns false and its done callback is not run.
    // The key is released when drainResults takes the result, not when the thread finishes.
    if (m_pending.count(key))
        return false;
    m_pending.insert(key);
    std::shared_ptr<Pending> results = m_results;
    // The work runs on this thread, while done is merely carried along and called later by
    // drainResults. Work must therefore capture what it needs by value and not rely on the window
    // still existing.
    std::thread([results, key, work = std::move(work), done = std::move(done)]() mutable {
        fatal::set_current_thread_name(QStringLiteral("QuillorbitHub-") + key);
        Pending::Result result{key, std::move(done), Json(), QString(), false};
        try {
            Json value = work();
            // A reply can report failure without throwing. An object with "ok": false is turned
            // into an error and its content dropped, while an object without "ok", or with a
            // non-boolean one, passes as a normal value. The type checks come first so that get is
            // reached with a boolean.
            if (value.is_object() && value.contains("ok") && value["ok"].is_boolean() && !value["ok"].get<bool>()) {
                result.failed = true;
                result.error = QString::fromUtf8(JOB_REFUSED);
            } else {
                result.value = std::move(value);
            }
        } catch (const std::exception& error) {
            result.failed = true;
            result.error = QString::fromUtf8(error.what());
            // Callbacks read an empty error as success, so a failure without a message must be
            // given one.
            if (result.error.isEmpty())
                result.error = QString::fromUtf8(JOB_REFUSED);
        } catch (...) {
            result.failed = true;
            result.error = QString::fromUtf8(JOB_REFUSED);
        }
        // Taken after the work is done, so a slow request does not hold up the GUI thread at the
        // lock.
        std::lock_guard guard(results->lock);
        results->results.push_back(std::move(result));
    }).detach();
    return true;
}

void MainWindow::drainResults()
{
    std::deque<Pending::Result> ready;
    {
        std::lock_guard guard(m_results->lock);
        // Swapping the queue out keeps the lock short and lets callbacks run without it; results
        // that arrive meanwhile wait for the next drain.
        ready.swap(m_results->results);
    }
    for (Pending::Result& result : ready) {
        // Released before the callback, so that the callback may start a job with the same key, as
        // the snapshot callback does when it fetches again.
        m_pending.erase(result.key);
        if (result.done) {
            try {
                result.done(result.value, result.failed ? result.error : QString());
            } catch (const std::exception& error) {
                QO_LOG_EXCEPTION(QStringLiteral("Main UI callback failed"), log::describe_exception(error));
            }
        } else if (result.failed) {
            set_notice(QString::fromUtf8(NOTICE_JOB_FAILED), QStringLiteral("fail"));
        }
        // A callback may have ended the process, as applySnapshot can; the results still left in
        // this batch are then dropped.
        if (m_ending)
            return;
    }
}

Json MainWindow::hub_request(const Json& request) const
{
    // Makes the request on the calling thread and waits there for the reply or the timeout;
    // hub_work wraps the same call for use in a job.
    return hub_ipc::request(request, m_options.endpoint, hub_ipc::DEFAULT_TIMEOUT);
}

MainWindow::Work MainWindow::hub_work(const Json& request) const
{
    // The endpoint is copied because the returned function runs on a worker thread and must not
    // reach back into the window.
    const QString endpoint = m_options.endpoint;
    return [endpoint, request] { return hub_ipc::request(request, endpoint, hub_ipc::DEFAULT_TIMEOUT); };
}

void MainWindow::action(const QString& id, const Json& record)
{
    // For these three the window is hidden before the request is handed over.
    if (id == QLatin1String("capture") || id == QLatin1String("multi") || id == QLatin1String("document"))
        hide_window();
    Json request{{"command", "action"}, {"action", toStd(id)}};
    if (!record.is_null())
        request["record"] = record;
    // Actions share one job key, so one asked for while another is still unanswered is not sent.
    job(QStringLiteral("action"), hub_work(request));
}

// ---- snapshot cycle ------------------------------------------------------------

void MainWindow::scheduleSnapshot(int delayMs) { m_snapshotTimer->start(delayMs); }

void MainWindow::fetchSnapshot()
{
    if (m_ending)
        return;
    // Remembered with the request and compared when the answer comes: if the counter moved from 3
    // to 4 in between, the answer may describe the state before that change and is fetched again.
    const quint64 asked = m_localChanges;
    job(QStringLiteral("snapshot"), hub_work(Json{{"command", "snapshot"}}),
        [this, asked](const Json& value, const QString& error) {
            // Errors skip the retry and go to applySnapshot, which has to check whether the tray
            // is still alive.
            if (asked != m_localChanges && error.isEmpty()) {
                // The tray answered before a change it has since confirmed.
                m_wakeAgain = false;
                fetchSnapshot();
                return;
            }
            applySnapshot(value, error);
            // A wake during this request may have missed the news it brought.
            if (std::exchange(m_wakeAgain, false))
                fetchSnapshot();
        });
    // Armed whether or not the job started. If a snapshot is still pending, the call above is
    // refused and this keeps the polling going.
    scheduleSnapshot(withdrawn() ? m_options.hidden_interval_ms : m_options.shown_interval_ms);
}

void MainWindow::wake()
{
    if (m_ending)
        return;
    // A second request under the same key would be refused, so the wake is noted and served once
    // the pending answer has been applied.
    if (m_pending.count(QStringLiteral("snapshot"))) {
        m_wakeAgain = true;
        return;
    }
    fetchSnapshot();
    // The answer is taken at once, not at the next drain tick.
    m_drainTimer->setInterval(5);
    // Restores the configured interval, not the one found on entry, so overlapping wakes cannot
    // leave the fast rate in place.
    QTimer::singleShot(400, this, [this] { m_drainTimer->setInterval(m_options.drain_interval_ms); });
}

bool MainWindow::parentAlive() const
{
    // For kill, zero and negative numbers address process groups, so they must not reach the call
    // below.
    if (m_options.parent_pid <= 0)
        return false;
    // Signal 0 delivers nothing and just tests whether the process exists. EPERM also means it
    // exists, though this process may not signal it.
    if (::kill(static_cast<pid_t>(m_options.parent_pid), 0) == 0)
        return true;
    return errno == EPERM;
}

void MainWindow::endProcess()
{
    if (m_ending)
        return;
    // Set before hiding and exiting: from here on closeEvent accepts, new snapshots and wakes are
    // ignored, and drainResults stops.
    m_ending = true;
    m_snapshotTimer->stop();
    m_drainTimer->stop();
    QO_LOG_INFO(QStringLiteral("Main UI ends: the tray is gone"));
    hide();
    QCoreApplication::exit(0);
}

void MainWindow::applySnapshot(const Json& value, const QString& error)
{
    const Json& pid = json::member(value, "parent_pid");
    // An answer without an integer parent_pid is treated like a failed request, since it cannot be
    // matched to the tray that owns this window.
    const bool bad = error.isEmpty() && (!value.is_object() || !pid.is_number_integer());
    if (!error.isEmpty() || bad) {
        // Forgetting the last display forces a repaint at the next good snapshot. Without it an
        // unchanged state would compare equal and the reconnect notice would stay.
        m_lastDisplay.reset();
        // A failed request ends the process only if the tray is gone; while the tray lives, the
        // old state is kept and polling continues. With no valid parent_pid in the options, the
        // first failure ends it.
        if (!parentAlive()) {
            endProcess();
            return;
        }
        if (!m_signingIn)
            set_notice(QString::fromUtf8(NOTICE_RECONNECT), QStringLiteral("fail"));
        return;
    }
    if (pid.get<qint64>() != m_options.parent_pid) {
        QO_LOG_INFO(QStringLiteral("Main UI ends: another tray answers"));
        endProcess();
        return;
    }
    ++m_snapshots;
    Json next = value;
    // Access set through set_access outranks what the tray reports, so a snapshot cannot undo it.
    if (!m_access.is_null())
        next["access"] = m_access;
    m_state = std::move(next);
    const Json& sequenceValue = json::member(m_state, "sequence");
    const std::optional<qint64> sequence =
        sequenceValue.is_number_integer() ? std::optional<qint64>(sequenceValue.get<qint64>()) : std::nullopt;
    if (m_adoptSequence) {
        if (sequence)
            m_sequence = *sequence;
        // Cleared after the first good snapshot even if it carried no number, so a number arriving
        // later counts as a page request.
        m_adoptSequence = false;
    }
    // During sign-in, page hooks and page requests are put off. The sequence is not marked as seen
    // here, so a page asked for meanwhile opens with the first snapshot applied afterwards.
    if (m_signingIn) {
        refresh_display(true);
        Q_EMIT snapshot_applied();
        return;
    }
    runPageHooks(&Page::snapshot);
    // Tests for a difference, not an increase, so a counter that starts over still works. With 4
    // stored, a snapshot with 5 and "records" opens that page; repeated snapshots with 5 leave the
    // user's later choice alone.
    if (sequence && *sequence != m_sequence) {
        m_sequence = *sequence;
        QString page = textOf(json::member(m_state, "page"));
        if (!qo::hub::is_page(page))
            page = QStringLiteral("home");
        show_page(page);
    } else if (m_page.isEmpty() && !withdrawn()) {
        // A shown window whose tray sent no usable page request still shows something.
        show_page(QStringLiteral("home"));
    }
    refresh_display(true);
    const Json& setupValue = json::member(m_state, "storage_setup_sequence");
    const qint64 setup = setupValue.is_number_integer() ? setupValue.get<qint64>() : 0;
    // Works like the page sequence, but zero or a missing value means no request. Values 0, 1, 1,
    // 2 in turn open the setup at the first 1 and at the 2. Unlike the page number, a non-zero
    // value in the first snapshot opens it too.
    if (!m_storageSetupSequence || *m_storageSetupSequence != setup) {
        m_storageSetupSequence = setup;
        if (setup != 0)
            open_storage_setup();
    }
    Q_EMIT snapshot_applied();
}

void MainWindow::open_storage_setup()
{
    show_page(QStringLiteral("settings"));
    // show_page logs a failed navigation instead of passing it on, so the page may have no scroll
    // area here. One visited before may be scrolled down, hence the reset to the top.
    if (QScrollArea* scroll = page_scroll(QStringLiteral("settings")))
        scroll->verticalScrollBar()->setValue(0);
}

// ---- showing and hiding ------------------------------------------------------

void MainWindow::show_page(const QString& page)
{
    window_paint_batch(this, [&] {
        // An empty name means bring the window up as it is; home is used only if no page has been
        // opened yet.
        if (!page.isEmpty() || m_page.isEmpty()) {
            try {
                navigate(page.isEmpty() ? QStringLiteral("home") : page);
            } catch (const std::exception& error) {
                // A page that fails to open does not keep the window from being shown below.
                QO_LOG_EXCEPTION(QStringLiteral("Main UI callback failed"), log::describe_exception(error));
            }
        }
    });
    if (isMinimized())
        showNormal();
    // Without a tray host (GNOME's default) there is nothing to collapse into.
    m_collapse->setVisible(QSystemTrayIcon::isSystemTrayAvailable());
    place_for_showing(this);
    present_tk_window(this);
    raise();
    activateWindow();
}

void MainWindow::hide_window() { hide(); }

// A minimised window still counts as visible in Qt, so it is polled at the shown interval.
bool MainWindow::withdrawn() const { return !isVisible(); }

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_ending) {
        event->accept();
        return;
    }
    // The window is resident: closing only withdraws it.
    event->ignore();
    hide_window();
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Arrives here only if the focused child did not consume the key itself.
    if (event->key() == Qt::Key_Escape) {
        hide_window();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) { return QWidget::eventFilter(watched, event); }

// ---- display -------------------------------------------------------------------

void MainWindow::set_notice(const QString& text, const QString& tone)
{
    Q_UNUSED(tone);
    m_notice->setText(text);
}

QString MainWindow::notice_text() const { return m_notice->text(); }

void MainWindow::set_access(const Json& access)
{
    m_access = access;
    m_accessRead = true;
    // Copied into the state as well, so that the next refresh_display sees a difference;
    // repainting is left to the caller.
    m_state["access"] = access;
}

bool MainWindow::administrator() const
{
    return qo::hub::diagnostic_access(m_access);
}

void MainWindow::set_signing_in(bool running)
{
    m_signingIn = running;
    // The flag is part of the compared display, so changing it repaints even though unchanged
    // displays are skipped.
    refresh_display(true);
}

void MainWindow::paintNotice()
{
    if (!m_accessRead)
        return;
    const bool allowed = json::truthy(json::member(m_access, "allowed"));
    const bool onAccount = m_page == QLatin1String("account");
    if (allowed)
        set_notice(QStringLiteral("인증 확인됨"), QStringLiteral("ok"));
    else if (onAccount)
        set_notice(QStringLiteral("로그인 필요"), QStringLiteral("warn"));
    else
        set_notice(QStringLiteral("로그인 필요 · 내 계정에서 확인하세요"), QStringLiteral("warn"));
    // Refusals with the status "login_required" get the coloured band, whose text replaces the one
    // just set. Refusals with another status keep the plain line.
    const bool banner = !allowed && textOf(json::member(m_access, "status")) == QLatin1String("login_required");
    if (banner) {
        set_notice(QStringLiteral("로그인 후 Quillorbit 기능을 이용할 수 있습니다."), QStringLiteral("warn"));
        paintBackground(m_noticeBand, hub::SOFT);
        m_notice->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(sheetColor(hub::PURPLE)));
        m_noticeLogin->setVisible(!onAccount);
        // As high on the account page, where the button is left out, as on the others.
        constexpr int kPadding = 6;
        m_noticeBand->layout()->setContentsMargins(12, kPadding, kPadding, kPadding);
        // Fixes the height by the button's size hint even where the button is hidden: a hint of 30
        // gives 30 + 2 * 6 = 42.
        m_noticeBand->setMinimumHeight(m_noticeLogin->sizeHint().height() + 2 * kPadding);
    } else {
        // The same widgets serve both looks, so whatever the banner branch changed has to be put
        // back here.
        paintBackground(m_noticeBand, hub::BG);
        m_notice->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(sheetColor(hub::MUTED)));
        m_noticeLogin->hide();
        m_noticeBand->layout()->setContentsMargins(0, 0, 0, 0);
        m_noticeBand->setMinimumHeight(0);
    }
    // On the account page a confirmed login needs no line, so the gap under the band goes with it.
    m_noticeLine->setVisible(!(onAccount && allowed));
}

void MainWindow::refresh_display(bool only_if_changed)
{
    // The comparison key: state, current page and sign-in flag. Something that should cause a
    // repaint by itself must be part of it, or the caller must pass false.
    Json display = Json::array({m_state, toStd(m_page), m_signingIn});
    if (only_if_changed && m_lastDisplay && *m_lastDisplay == display)
        return;
    // Stored before the hooks run, so a hook that calls back with true returns at the check above
    // instead of recursing, as long as the state is unchanged.
    m_lastDisplay = std::move(display);
    ++m_repaints;
    // While signing in, the version, hooks and pages stay as they are; the flip back to false
    // repaints them.
    if (m_signingIn) {
        set_notice(QStringLiteral("로그인 중입니다."), QStringLiteral("muted"));
        return;
    }
    const Json& version = json::member(m_state, "version");
    m_version->setText(QStringLiteral("버전 ") +
                       (version.is_string() && has_snapshot() ? textOf(version) : QStringLiteral("확인 중")));
    paintNotice();
    for (auto& [owner, hook] : m_refreshHooks) {
        // A hook whose owner has been destroyed stays in the list and is skipped, since it may
        // refer to that owner's widgets.
        if (!owner)
            continue;
        try {
            hook();
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Main UI callback failed"), log::describe_exception(error));
        }
    }
    runPageHooks(&Page::refresh);
}

// Calls the hook on pages that have been built, shown or not, so a hidden page is current when the
// user returns to it. An exception from one is logged and the others still run.
void MainWindow::runPageHooks(void (Page::*hook)(MainWindow&))
{
    for (auto it = m_shells.begin(); it != m_shells.end(); ++it) {
        const std::shared_ptr<Page> page = m_registered.value(it.key());
        if (!page)
            continue;
        try {
            ((*page).*hook)(*this);
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Main UI callback failed"), log::describe_exception(error));
        }
    }
}

void MainWindow::on_full_refresh(QObject* owner, std::function<void()> hook)
{
    // The hook lives as long as its owner and runs at full repaints, before the pages' own
    // refresh.
    m_refreshHooks.emplace_back(owner, std::move(hook));
}

// ---- preferences and shortcut labels -------------------------------------

QString MainWindow::config_path() const
{
    // The watcher and the readers both ask here, so they follow the same file.
    return m_options.config_path.isEmpty() ? settings::config_file_path() : m_options.config_path;
}

QString MainWindow::speechPreferencesPath() const
{
    return m_options.speech_preferences_path.isEmpty() ? dictation::preferences_path()
                                                       : m_options.speech_preferences_path;
}

void MainWindow::preferencesChanged()
{
    // Has to come first, or the refreshes below would read the values from before the change.
    m_preferenceCache.reset();
    window_paint_batch(this, [&] {
        refresh_preference_controls();
        refresh_shortcut_labels();
        refresh_display(false);
    });
}

std::optional<Json> PreferenceValues::value(const QString& key) const
{
    // Checked before the settings lookup because the model is read separately and is not taken
    // from the settings here.
    if (key == QLatin1String("model"))
        return toStd(model);
    const std::optional<settings::Key> named = settings::key_named(toStd(key));
    if (!named)
        return std::nullopt;
    // Returns the hotkey already resolved from the two files, not the raw settings entry. An
    // unknown key gives no value, which callers treat as leave things as they are.
    if (*named == settings::Key::SpeechHotkey)
        return toStd(speech_hotkey);
    return config.as_written(*named);
}

PreferenceValues MainWindow::preference_values()
{
    // Kept only while both files are watched: a file whose folder is not
    // there yet is read every time.
    const bool watched = m_configWatch->watching() && m_speechWatch->watching();
    if (watched && m_preferenceCache)
        return *m_preferenceCache;
    // An absent or unreadable file reads as empty settings. The controls
    // follow the file's entries by key as written.
    PreferenceValues values;
    values.config = settings::load_config_exact(config_path()).value_or(settings::Settings());
    values.speech_hotkey = dictation::load_preferences(speechPreferencesPath()).hotkey;
    const QString configured = textOf(values.config.as_written(settings::Key::SpeechHotkey).value_or(Json()));
    // The speech preferences file supplies the hotkey first and a non-blank entry in the settings
    // file overrides it. If that entry cannot be normalised, the exception is swallowed and the
    // first value stands.
    if (!configured.trimmed().isEmpty()) {
        try {
            values.speech_hotkey = dictation::normalize_hotkey(configured);
        } catch (const std::exception&) {
        }
    }
    values.model = models::read_model(QFileInfo(config_path()).absolutePath());
    if (watched)
        m_preferenceCache = values;
    else
        m_preferenceCache.reset();
    return values;
}

namespace {
bool isHotkeyKey(const QString& key)
{
    const std::optional<settings::Key> named = settings::key_named(toStd(key));
    return named && settings::key_info(*named).edit == settings::Edit::Hotkey;
}
} // namespace

void MainWindow::track_preference(const QString& key, std::function<Json()> get, std::function<void(const Json&)> set)
{
    Tracked row{key, std::move(get), std::move(set), Json()};
    // The control's value at registration becomes the baseline, so a control nobody has touched is
    // free to follow the file.
    row.last = row.get ? row.get() : Json();
    m_tracked.push_back(std::move(row));
}

void MainWindow::refresh_preference_controls()
{
    if (m_tracked.empty())
        return;
    const PreferenceValues values = preference_values();
    for (Tracked& row : m_tracked) {
        // A key without a value in the files falls back to the baseline, which leaves the control
        // unchanged.
        Json next = values.value(row.key).value_or(row.last);
        if (isHotkeyKey(row.key) && next.is_string())
            next = toStd(hotkey_display::editable_hotkey(textOf(next)));
        const Json current = row.get ? row.get() : Json();
        // Protects unsaved edits. With baseline A and B in the file, a control still at A is set
        // to B and one already at B just moves its baseline. A control at C has been edited, so it
        // and its baseline stay untouched.
        if (current == row.last || current == next) {
            if (row.set)
                row.set(next);
            row.last = next;
        }
    }
}

QLabel* MainWindow::shortcut_label(QWidget* parent, const QString& key, const QString& value, int size,
                                   const char* color)
{
    QLabel* item = label(parent, hotkey_display::display_hotkey(value), size, color ? color : hub::MUTED, false, false);
    item->setObjectName(QStringLiteral("shortcut_") + key);
    // Remembered by key, so that refresh_shortcut_labels can update the text when the files change
    // or a page is opened.
    m_shortcutLabels.emplace_back(key, item);
    return item;
}

void MainWindow::refresh_shortcut_labels()
{
    if (m_shortcutLabels.empty())
        return;
    const PreferenceValues values = preference_values();
    for (auto& [key, item] : m_shortcutLabels) {
        // The label may have gone with its page, for example when a failed first build was rolled
        // back.
        if (!item)
            continue;
        const QString value = textOf(values.value(key).value_or(Json()));
        // An unset or non-string value keeps the text already shown instead of blanking the label.
        if (!value.isEmpty())
            item->setText(hotkey_display::display_hotkey(value));
    }
}

} // namespace qo::ui::main_window
