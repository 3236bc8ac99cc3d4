/*
 * Shows the stored data by group, lets the user tick what to remove and moves the confirmed groups
 * to the Trash. Slow work goes through run_task(), which runs it on a worker thread while m_busy
 * holds off further tasks and closing; the timer's poll() then collects m_outcome and runs the
 * follow-up step on the window's thread. The worker hands its result over under m_lock. A removal
 * takes two tasks: confirm_local() stops the program, takes a fresh inventory and asks the
 * question, then final_local() moves the groups that were asked about.
 */
#include "ui/cleanup/data_review_window.h"

#include "core/cleanup/app_cleanup.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace qo::ui::cleanup {

using namespace qo::cleanup;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

QLabel* label(QWidget* parent, const QString& text, int size, bool bold = false, const char* colour = hub::INK)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(colour)));
    l->setMaximumWidth(820);
    return l;
}

// Fixed to English so that the grouping does not follow the system locale: 12345 gives "12,345".
QString thousands(qint64 n) { return QLocale(QLocale::English).toString(n); }

// An error replaces the counts, since a group that could not be read has no figures to rely on.
// The unit is 1048576 bytes, so a size of 5242880 shows as "5.0 MB".
QString detailOf(const Group& g)
{
    if (!g.error.isEmpty())
        return g.error;
    const double mib = double(g.size()) / 1048576.0;
    return thousands(g.files()) + u("개 파일 · ") + QLocale(QLocale::English).toString(mib, 'f', 1) + u(" MB");
}

// No is the default button, so pressing Enter at once moves nothing, and any result other than Yes
// counts as a refusal. exec() runs a nested event loop, so the window's timer keeps firing while
// the question is open.
bool askYesNo(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

ListWindow::ListWindow(const QString& title, const QStringList& lines, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    // The window frees itself once closed. The dialog therefore keeps QPointers to its lists,
    // which turn null by themselves.
    setAttribute(Qt::WA_DeleteOnClose);
    hub::initialize_window(this);
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 8);
    m_text = new QPlainTextEdit(this);
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFont(hub::font(10));
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; }")
                              .arg(QString::fromLatin1(hub::WHITE), QString::fromLatin1(hub::INK)));
    // True for no lines at all and also for nothing but blank ones: show_list() adds a blank
    // separator even when a group has neither roots nor entries.
    const bool empty = std::all_of(lines.begin(), lines.end(), [](const QString& l) { return l.isEmpty(); });
    m_text->setPlainText(empty ? u("보관된 항목이 없습니다.") : lines.join(QLatin1Char('\n')));
    layout->addWidget(with_slim_scrollbar(m_text, this), 1);
    auto* close = new hub::Button(u("닫기"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    layout->addSpacing(8);
    layout->addWidget(close, 0, Qt::AlignLeft);
    place_window(this, QSize(850, 560), QSize(480, 320));
}

void ListWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

QString ListWindow::text() const { return m_text->toPlainText(); }

DataCleanupDialog::DataCleanupDialog(const settings::Settings& config, const QString& sourceApp, const InventoryPlaces& places,
                                     QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_config(config)
    , m_sourceApp(sourceApp)
    , m_places(places)
    , m_asker(&askYesNo)
{
    // Without an explicit prefix the inventory uses the program that is being cleaned up.
    if (m_places.installPrefix.isEmpty())
        m_places.installPrefix = sourceApp;
    hub::initialize_window(this);
    setWindowTitle(u("Quillorbit · 데이터 검토"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, hub::qcolor(hub::BG));
    setPalette(pal);

    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(22, 18, 22, 18);
    window->setSpacing(0);
    // Everything above the button bar scrolls where the window is shorter
    // than its content (a small or scaled screen); the bar stays in view.
    auto* scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroller);
    content->setAutoFillBackground(true);
    content->setPalette(pal);
    scroller->viewport()->setAutoFillBackground(true);
    scroller->viewport()->setPalette(pal);
    scroller->setWidget(content);
    window->addWidget(with_slim_scrollbar(scroller, this), 1);
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(label(this, u("데이터 검토"), 20, true));
    outer->addSpacing(4);
    outer->addWidget(label(this, u("선택한 로컬 자료만 휴지통으로 이동합니다. 기본값은 모두 보존입니다."), 10));
    outer->addSpacing(12);

    auto* panel = new hub::Panel(this);
    m_groupBody = panel->body();
    m_groupGrid = new QGridLayout(m_groupBody);
    m_groupGrid->setContentsMargins(0, 0, 0, 0);
    m_groupGrid->setHorizontalSpacing(12);
    m_groupGrid->setVerticalSpacing(0);
    m_groupGrid->setColumnStretch(0, 1);
    outer->addWidget(panel);

    outer->addSpacing(12);
    outer->addWidget(label(this, u("원격 개인 프롬프트는 설정 → AI·프롬프트 → 내 개인 프롬프트 관리에서 별도로 관리합니다."), 9));
    outer->addSpacing(12);
    outer->addStretch(1);

    outer->addWidget(label(this,
                           u("패키지 관리자로 앱을 제거해도 설정과 파일로 저장한 기록은 남습니다.\n"
                             "키링 로그인 정보·검토 목록 밖의 파일·따로 내보낸 파일은 보존됩니다.\n"
                             "로그인 정보를 지우려면 먼저 내 계정에서 로그아웃하세요."),
                           9));
    outer->addSpacing(8);
    m_status = label(this, u("저장 경로를 확인하는 중…"), 10);
    m_status->setMaximumWidth(850);
    outer->addWidget(m_status);
    window->addSpacing(12);

    auto* bar = new QHBoxLayout();
    auto* close = new hub::Button(u("닫기"), this);
    auto* refreshButton = new hub::Button(u("목록 새로 확인"), this);
    auto* confirm = new hub::Button(u("선택 내용 최종 확인"), this, QStringLiteral("HubPrimary.TButton"));
    connect(close, &QPushButton::clicked, this, [this] { close_window(); });
    connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    connect(confirm, &QPushButton::clicked, this, [this] { confirm_local(); });
    bar->addWidget(close);
    bar->addSpacing(8);
    bar->addWidget(refreshButton);
    bar->addStretch(1);
    bar->addWidget(confirm);
    window->addLayout(bar);
    // Filled before refresh() below, because run_task() disables these controls through
    // set_controls(). The list buttons in the grid are not kept here; they come and go with each
    // rebuild.
    m_controls = {close, refreshButton, confirm};
    place_window(this, QSize(920, 780), QSize(760, 480));

    // Results reach the window through this timer alone. If it stopped, m_busy would stay set
    // after a task, and the window could neither start another nor close.
    m_poll = new QTimer(this);
    m_poll->setInterval(100);
    connect(m_poll, &QTimer::timeout, this, &DataCleanupDialog::poll);
    m_poll->start();
    // The first inventory starts during construction, so the grid, status label and controls must
    // exist by now. Its result is shown once the event loop runs.
    refresh();
}

// The worker writes to m_outcome through `this`, so it has to end before the members go.
// Destroying a std::thread that is still joinable would also terminate the process. A running task
// is waited for, not cancelled.
DataCleanupDialog::~DataCleanupDialog()
{
    if (m_worker.joinable())
        m_worker.join();
}

QString DataCleanupDialog::status_text() const { return m_status->text(); }

// The bar's buttons are searched first because the list windows are children too and have a close
// button with the same text. Among equal texts elsewhere, such as the groups' list buttons, the
// first one found is returned.
QPushButton* DataCleanupDialog::button(const QString& text) const
{
    for (QWidget* w : m_controls)
        if (auto* b = qobject_cast<QPushButton*>(w); b && b->text() == text)
            return b;
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

QList<ListWindow*> DataCleanupDialog::list_windows() const
{
    QList<ListWindow*> out;
    // Windows closed and deleted since then have left null pointers behind, which are skipped.
    for (const auto& w : m_lists)
        if (w)
            out.append(w);
    return out;
}

void DataCleanupDialog::set_status(const QString& text) { m_status->setText(text); }

// Enabling is not uniform: the box of a group with an error stays disabled. After a finished move
// m_groups is empty, so the loop over it leaves the boxes in the disabled state final_local() gave
// them.
void DataCleanupDialog::set_controls(bool enabled)
{
    for (QWidget* w : std::as_const(m_controls))
        w->setEnabled(enabled);
    for (const Group& g : std::as_const(m_groups))
        if (QCheckBox* box = m_boxes.value(g.key))
            box->setEnabled(enabled && g.error.isEmpty());
    for (auto* b : m_groupBody->findChildren<QPushButton*>())
        b->setEnabled(enabled);
}

// `work` runs on the worker thread and must not touch widgets; `then` runs later on the window's
// thread, and only if `work` succeeded. A call during a running task is dropped without notice, so
// callers must not count on `then` being run.
void DataCleanupDialog::run_task(std::function<Value()> work, Step then)
{
    if (m_busy)
        return;
    m_busy = true;
    set_controls(false);
    set_status(u("처리 중입니다…"));
    m_then = std::move(then);
    // Assigning to a std::thread that is still joinable terminates the process. poll() normally
    // has joined the last worker already.
    if (m_worker.joinable())
        m_worker.join();
    m_worker = std::thread([this, work = std::move(work)] {
        Outcome outcome;
        // An exception leaving the thread function would end the process, so its text is carried
        // to poll() instead.
        try {
            outcome.value = work();
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
            if (outcome.error.isEmpty())
                outcome.error = u("알 수 없는 오류");
        }
        // Held just for the handover, not during the work, so poll() does not block the window
        // while a task runs.
        std::lock_guard guard(m_lock);
        m_outcome = std::move(outcome);
    });
}

void DataCleanupDialog::poll()
{
    std::optional<Outcome> outcome;
    {
        // Swapping empties m_outcome, so each result is handled once. The lock is released before
        // the step runs.
        std::lock_guard guard(m_lock);
        outcome.swap(m_outcome);
    }
    if (!outcome)
        return;
    // The outcome has been stored, so the worker is at its end and this join is brief.
    if (m_worker.joinable())
        m_worker.join();
    // The busy state is cleared and m_then moved out before the step is called, because the step
    // may start the next task itself, as confirm_local()'s does through final_local(). With m_busy
    // still set, that task would be dropped.
    m_busy = false;
    set_controls(true);
    Step then = std::move(m_then);
    m_then = nullptr;
    if (!outcome->error.isEmpty()) {
        set_status(u("중단됨: ") + outcome->error + u(" 목록과 휴지통을 확인한 뒤 다시 시도하세요."));
        return;
    }
    if (then)
        then(outcome->value);
}

void DataCleanupDialog::refresh()
{
    // Copies, so the worker does not read the window's members from its own thread.
    const settings::Settings config = m_config;
    const InventoryPlaces places = m_places;
    run_task([config, places]() -> Value { return inventory(config, places); },
             [this](const Value& value) {
                 m_groups = std::get<QList<Group>>(value);
                 QMap<QString, bool> none;
                 rebuild_groups();
                 set_status(u("목록을 검토한 뒤 삭제할 항목만 선택하세요. 선택하지 않은 항목은 보존됩니다."));
             });
}

void DataCleanupDialog::rebuild_groups()
{
    // Ticks are remembered by group key, so they survive a new inventory and changes in the order
    // of groups. A group that is new starts unticked.
    QMap<QString, bool> ticked;
    for (auto it = m_boxes.begin(); it != m_boxes.end(); ++it)
        ticked[it.key()] = it.value()->isChecked();
    // Taking an item out of a layout leaves its widget alive, so the two are freed separately.
    // deleteLater() puts the widget's deletion off until control is back in the event loop.
    while (QLayoutItem* item = m_groupGrid->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    m_boxes.clear();
    int row = 0;
    for (const Group& g : std::as_const(m_groups)) {
        auto* box = new QCheckBox(g.label, m_groupBody);
        ThemeStyle::apply(box, QStringLiteral("HubCard.TCheckbutton"));
        box->setFont(hub::font(10));
        box->setEnabled(g.error.isEmpty() && !m_busy);
        // A remembered tick is dropped when the group now has an error, so a disabled box cannot
        // stay chosen.
        box->setChecked(g.error.isEmpty() && ticked.value(g.key, false));
        box->setContentsMargins(0, 8, 0, 0);
        m_boxes.insert(g.key, box);
        auto* detail = label(m_groupBody, detailOf(g), 9, false, g.error.isEmpty() ? hub::MUTED : hub::ERROR);
        detail->setContentsMargins(22, 0, 0, 6);
        auto* list = new hub::Button(u("목록 보기"), m_groupBody);
        // Captured by value: m_groups is replaced by each inventory, so a reference to the group
        // would dangle.
        const QString key = g.key;
        connect(list, &QPushButton::clicked, this, [this, key] { show_list(key); });
        m_groupGrid->addWidget(box, row, 0);
        // Each group takes two grid rows, the third one rows 4 and 5. The button spans both,
        // beside the box and the detail line.
        m_groupGrid->addWidget(list, row, 1, 2, 1, Qt::AlignVCenter);
        m_groupGrid->addWidget(detail, row + 1, 0);
        row += 2;
    }
}

// Looks the group up when called, so the list shows the latest inventory: the roots, a blank line,
// then each entry's path. After a move has emptied m_groups, no window opens.
void DataCleanupDialog::show_list(const QString& key)
{
    for (const Group& g : std::as_const(m_groups)) {
        if (g.key != key)
            continue;
        QStringList lines = g.roots;
        lines.append(QString());
        for (const Entry& e : g.entries)
            lines.append(e.path);
        auto* window = new ListWindow(g.label, lines, this);
        m_lists.append(window);
        window->show();
        return;
    }
}

// Walks m_groups and not m_boxes, so once a finished move has cleared the groups nothing counts as
// chosen, even though the boxes are still on display.
QStringList DataCleanupDialog::chosen_keys() const
{
    QStringList keys;
    for (const Group& g : m_groups)
        if (QCheckBox* box = m_boxes.value(g.key); box && box->isChecked())
            keys.append(g.key);
    return keys;
}

// Built from the inventory taken after the program was stopped, so the counts are those of the
// groups about to be moved. A group that is not chosen is named on the line of kept data, so the
// user sees both sides of the decision.
QString DataCleanupDialog::question_text(const QList<Group>& fresh, const QStringList& chosen) const
{
    QStringList lines;
    QStringList kept;
    for (const Group& g : fresh) {
        if (!chosen.contains(g.key)) {
            kept.append(g.label);
            continue;
        }
        lines.append(u("• ") + g.label + u(": ") + thousands(g.files()) + u("개 파일"));
        for (const QString& root : g.roots)
            lines.append(u("  ") + root);
    }
    lines.append(QString());
    lines.append(u("보존: ") + kept.join(u(", ")));
    lines.append(u("원격 개인 프롬프트: 보존 (AI·프롬프트에서 별도로 관리)"));
    lines.append(u("앱: 보존"));
    lines.append(u("키링·검토 목록 밖 파일·따로 내보낸 파일: 보존"));
    lines.append(QString());
    lines.append(u("Quillorbit와 보조 창을 종료한 뒤 확인한 목록입니다. 선택한 로컬 자료를 휴지통으로 이동합니다. "
                   "휴지통에서 복원할 수 있습니다. 계속할까요?"));
    return lines.join(QLatin1Char('\n'));
}

void DataCleanupDialog::confirm_local()
{
    if (m_busy)
        return;
    // The selection is fixed at this moment and passed on by key; the groups themselves are
    // replaced by the fresh inventory.
    const QStringList chosen = chosen_keys();
    if (chosen.isEmpty()) {
        set_status(u("삭제할 데이터를 선택하세요."));
        return;
    }
    for (const Group& g : std::as_const(m_groups))
        if (chosen.contains(g.key) && !g.error.isEmpty()) {
            set_status(u("경로 오류가 있는 항목은 삭제할 수 없습니다."));
            return;
        }
    const settings::Settings config = m_config;
    const InventoryPlaces places = m_places;
    const QString app = m_sourceApp;
    const StopTimings timings = m_timings;
    run_task(
        [config, places, app, timings]() -> Value {
            // Stopping comes before the inventory, so that the program does not add or change
            // files after they are listed. If stopping throws, nothing is listed, no question is
            // asked and poll() shows the error.
            stop_app(app, timings);
            return inventory(config, places);
        },
        [this, chosen](const Value& value) {
            const QList<Group> fresh = std::get<QList<Group>>(value);
            m_groups = fresh;
            rebuild_groups();
            // Checked a second time because a path that was fine in the earlier list may fail in
            // this one.
            for (const Group& g : fresh)
                if (chosen.contains(g.key) && !g.error.isEmpty()) {
                    set_status(u("경로 오류가 있습니다. 목록을 새로 확인하세요."));
                    return;
                }
            if (!m_asker(this, u("삭제할 내용 최종 확인"), question_text(fresh, chosen))) {
                set_status(u("이동하지 않았습니다. 선택한 자료는 그대로 보존됩니다."));
                return;
            }
            QList<Group> selected;
            for (const Group& g : fresh)
                if (chosen.contains(g.key))
                    selected.append(g);
            // The very groups shown in the question are passed on, not a newer listing, so what is
            // moved was confirmed.
            final_local(selected);
        });
}

void DataCleanupDialog::final_local(const QList<Group>& selected)
{
    const QString app = m_sourceApp;
    run_task(
        [app, selected]() -> Value {
            // The question can stay open for any length of time, and the program may have been
            // started again meanwhile. Throwing here leaves all files in place.
            if (!processes(app).isEmpty())
                throw CleanupError(u("앱이 다시 실행되었습니다. 종료 후 다시 확인하세요."));
            return trash_reviewed(selected);
        },
        [this](const Value& value) {
            const QList<TrashRow> rows = std::get<QList<TrashRow>>(value);
            int moved = 0;
            int failed = 0;
            QStringList lines;
            // Rows succeed or fail one by one, so a partial move is reported as such: 12 rows with
            // 2 failures give 10 moved and 2 failed.
            for (const TrashRow& row : rows) {
                (row.ok ? moved : failed) += 1;
                lines.append((row.ok ? u("이동 완료: ") : u("실패: ")) + row.path);
            }
            set_status(u("휴지통 이동 %1건 · 실패 %2건.").arg(moved).arg(failed));
            auto* window = new ListWindow(u("정리 결과"), lines, this);
            m_lists.append(window);
            window->show();
            // A new removal starts from a new review.
            m_groups.clear();
            // With m_groups empty and the boxes disabled, confirming again just asks for a
            // selection until refresh() has built a new list.
            for (QCheckBox* box : std::as_const(m_boxes)) {
                box->setChecked(false);
                box->setEnabled(false);
            }
        });
}

// The result is that of close(), which passes through closeEvent().
bool DataCleanupDialog::close_window()
{
    if (m_busy)
        return false;
    return close();
}

void DataCleanupDialog::keyPressEvent(QKeyEvent* event)
{
    // As the close button: nothing while a task runs.
    if (event->key() == Qt::Key_Escape) {
        close_window();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DataCleanupDialog::closeEvent(QCloseEvent* event)
{
    // Never end the process in the middle of a move.
    if (m_busy) {
        event->ignore();
        return;
    }
    // Open lists are closed along with the window they belong to.
    for (const auto& w : std::as_const(m_lists))
        if (w)
            w->close();
    event->accept();
}

int run_data_cleanup(int& argc, char** argv, const QString& sourceApp)
{
    QString validated;
    // The prefix and the settings are checked before the application object exists, so these
    // failures reach stderr and exit with 1 without opening a window.
    try {
        validated = validate_app(sourceApp);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // Without readable settings the storage folder is unknown; a review
    // that silently left the patient files out would mislead.
    if (const std::optional<settings::ConfigProblem> problem = settings::config_problem()) {
        std::fprintf(stderr, "%s\n", problem->message().toUtf8().constData());
        return 1;
    }
    // With no problem reported, an absent result stands for default settings.
    const settings::Settings config = settings::load_config_exact().value_or(settings::Settings());
    qo::ui::LoggingApplication app(argc, argv, QStringLiteral("Data review callback failed"));
    // Font and translations are installed after the application object and before the dialog, so
    // its widgets are created with them.
    install_application_font();
    install_qt_korean_translations();
    InventoryPlaces places;
    places.userData = paths::get_user_data_dir();
    places.installPrefix = validated;
    // Declared after `app`, so it is destroyed first, and its destructor joins the worker while
    // the application still exists.
    DataCleanupDialog dialog(config, validated, places);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    app.exec();
    // Failed moves do not change the exit code; they are reported in the window.
    return 0;
}

} // namespace qo::ui::cleanup
