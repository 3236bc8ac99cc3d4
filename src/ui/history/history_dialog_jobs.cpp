/*
 * Runs the history window's job traffic and shows its results. Detached threads carry requests out
 * and push answers into a shared queue; drainPosted takes them out on the window's thread, where
 * takePosted hands each to the list, copy, preview or status handling. List answers update
 * m_taskRows, and mergeTasks then rebuilds the shown entries from those rows and the log entries.
 * poll_tasks starts list passes one at a time: a full one first, then passes that ask only for
 * changes since a known store revision. Rows, selection and widgets are touched on the window's
 * thread only, so the workers get copies.
 */
#include "ui/history/history_dialog.h"

#include "core/inbox/command_inbox.h"
#include "core/jobs/history_metadata.h"
#include "ui/history/history_widgets.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/native_switch.h"
#include "utils/logging.h"

#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

// The job side of the window: requests to the hub run on threads of their
// own and post their answers, which the poll takes in on the window's thread.

namespace qo::ui::history {

using namespace widgets;

namespace {

bool ok(const Json& answer) { return json::truthy(json::member(answer, "ok")); }

} // namespace

// Answers reach the window's thread at once: the first one posted since the
// last drain asks the window's event loop for a drain.
void HistoryDialog::PostQueue::push(Posted posted)
{
    // wake is called with this lock held, and drainPosted takes the same non-recursive mutex. So
    // wake may only schedule a drain on the event loop; calling drainPosted from it directly would
    // lock the mutex twice on one thread.
    std::lock_guard guard(lock);
    items.push_back(std::move(posted));
    if (wake && !wakePending) {
        // Further answers need no wake of their own until drainPosted clears the flag, so a burst
        // of pages costs one event instead of one per page.
        wakePending = true;
        wake();
    }
}

void HistoryDialog::task_call(const QString& action, const Json& data)
{
    // The thread is detached and can outlive the window, so it holds the queue by shared pointer
    // and copies of the rest, and must not capture this.
    std::shared_ptr<PostQueue> queue = m_queue;
    TaskRequest request = m_request;
    std::thread([queue, request, action, data] {
        Json answer = task_answer(request, action, data, Json());
        queue->push({action, data, std::move(answer)});
    }).detach();
}

// Begins one list pass. With m_listKnown set, the pass carries that revision and store and asks
// for changes only; without it every job is listed again, so the ids seen and the progress count
// start from zero.
void HistoryDialog::startListPass()
{
    TaskPass pass;
    // Each page comes back with this number, and takeListPage ignores pages whose number is not
    // the latest.
    pass.id = ++m_passId;
    if (m_listKnown) {
        pass.since = m_listKnown->first;
        pass.store = m_listKnown->second;
    } else {
        m_passSeen.clear();
        m_loadDone = 0;
    }
    m_passRevision.reset();
    // Stays true until the last page or a failed answer arrives; meanwhile poll_tasks starts no
    // second pass.
    m_taskBusy = true;
    // Collected here because m_baseEntries belongs to the window's thread; the worker gets the
    // finished set inside pass.
    pass.logged = loggedJobs();
    std::shared_ptr<PostQueue> queue = m_queue;
    TaskRequest request = m_request;
    // Only texts longer than a row's preview are worth reusing.
    Json cached = Json::object();
    for (const auto& [id, row] : m_taskRows) {
        const Json& length = json::member(row, "text_length");
        if (length.is_number_integer() && length.get<qint64>() > TASK_PREVIEW_CHARS)
            cached[id] = row;
    }
    // The callback runs on the worker thread for each answer. push has released the queue's lock
    // before the callback takes it again to look at wake.
    std::thread([queue, request, pass, cached] {
        fetch_task_pass(request, pass, cached, [&queue](const Json& data, const Json& answer) {
            queue->push({QStringLiteral("list"), data, answer});
            std::lock_guard guard(queue->lock);
            return static_cast<bool>(queue->wake); // the window is gone: stop paging
        });
    }).detach();
    refreshLoadState();
}

void HistoryDialog::main_request(const Json& message)
{
    std::shared_ptr<PostQueue> queue = m_queue;
    TaskRequest request = m_request;
    std::thread([queue, request, message] {
        Json answer = main_answer(request, message);
        queue->push({QStringLiteral("main"), message, std::move(answer)});
    }).detach();
}

// Takes in the queued answers, then merges changed rows into the list if a merge is due. m_inPoll
// stops a second drain from starting inside the first: takePosted can open a modal dialog whose
// nested event loop still delivers wakes and poll ticks. Answers arriving then stay queued, and
// the outer loop takes them afterwards.
void HistoryDialog::drainPosted()
{
    if (m_shutDown || m_inPoll)
        return;
    m_inPoll = true;
    for (;;) {
        std::optional<Posted> posted;
        {
            std::lock_guard guard(m_queue->lock);
            // Cleared under the same lock as the queue is read, so an answer pushed later either
            // is found by this loop or asks for a new wake; none is left lying without one.
            m_queue->wakePending = false;
            if (!m_queue->items.empty()) {
                posted = std::move(m_queue->items.front());
                m_queue->items.pop_front();
            }
        }
        if (!posted)
            break;
        // Handled with the lock released, so workers can go on posting while a page is applied or
        // a dialog is open.
        takePosted(*posted);
        // A dialog opened by takePosted runs the event loop, so the window may have been shut down
        // before it returned.
        if (m_shutDown)
            break;
    }
    // Pages that came together are merged once; while a long list streams
    // in, at most every m_mergeIntervalMs, and at once when the jobs waiting
    // for the user are all in or the pass has ended. A merge of a long list
    // costs more, so the interval grows with it: merging stays a small share
    // of the loading time.
    if (m_rowsChanged && !m_shutDown) {
        // Before the first merge the clock is not valid; the full interval counts as elapsed, so
        // the first rows show without a wait.
        const qint64 since = m_lastMerge.isValid() ? m_lastMerge.elapsed() : m_mergeIntervalMs;
        if (!m_taskBusy || m_mergeNow || since >= m_mergeIntervalMs) {
            m_rowsChanged = false;
            m_mergeNow = false;
            m_lastMerge.start();
            mergeTasks();
            // Four times the cost of the merge just done, kept within 250 to 2000 ms: 30 ms gives
            // 120 and so 250, 100 ms gives 400, and 700 ms gives 2800 and so 2000.
            m_mergeIntervalMs = std::clamp<qint64>(m_lastMerge.elapsed() * 4, MERGE_INTERVAL_MS, MERGE_INTERVAL_MAX_MS);
        } else if (!m_mergeScheduled) {
            m_mergeScheduled = true;
            // Waits only for the rest of the interval: with an interval of 400 ms and 150 ms gone,
            // 250 ms. Without this timer, rows held back here would wait for the next answer or
            // poll.
            QTimer::singleShot(int(m_mergeIntervalMs - since), this, [this] {
                m_mergeScheduled = false;
                drainPosted();
            });
        }
    }
    m_inPoll = false;
    if (!m_shutDown)
        noteLoadProgress();
}

// How long the clinician waited for the jobs that need them, and for the
// whole list, once per start (counts only, for the log).
void HistoryDialog::noteLoadProgress()
{
    // -1 in the log means that the clock has not been started by a show.
    const qint64 since = m_openClock.isValid() ? m_openClock.elapsed() : -1;
    const auto failedCount = [this] {
        for (hub::StatusFilterButton* button : m_statusButtons) {
            if (button->property("qoTaskFilter").toString() == QLatin1String("failed"))
                return button->count().value_or(0);
        }
        return qlonglong(0);
    };
    if (m_attentionKnown && !m_attentionLogged) {
        m_attentionLogged = true;
        QO_LOG_INFO(QStringLiteral("History jobs waiting for the user shown: count=%1 after_ms=%2").arg(failedCount()).arg(since));
    }
    if (m_listComplete && !m_completeLogged) {
        m_completeLogged = true;
        QO_LOG_INFO(QStringLiteral("History job list complete: jobs=%1 waiting=%2 after_ms=%3")
                        .arg(qlonglong(m_taskRows.size()))
                        .arg(failedCount())
                        .arg(since));
    }
}

void HistoryDialog::poll_tasks()
{
    // Answers are taken in first, so a pass whose last page is already queued frees m_taskBusy and
    // the next one can start in this same tick. A hidden window still drains and keeps its timer
    // running, but asks for no list.
    drainPosted();
    if (m_shutDown)
        return;
    // The job list is asked for once the log is read: which jobs the log
    // already holds decides what the tray sends.
    if (!isHidden() && !m_taskBusy && !m_logReading)
        startListPass();
    m_pollTimer->start(m_setup.pollIntervalMs);
}

void HistoryDialog::takeListPage(const Json& data, const Json& answer)
{
    if (json::intValue(data, "pass", -1) != m_passId)
        return;
    const bool last = json::truthy(json::member(data, "last"));
    // A failed answer ends the pass but keeps the rows received so far. m_listKnown is left
    // unchanged, so the next poll repeats the same kind of pass, full or changes only.
    if (!ok(answer)) {
        m_taskBusy = false;
        refreshLoadState();
        return;
    }
    const QString recordsProblem = json::stringValue(answer, "records_problem");
    // A problem with the stored records is named before one with the configuration; only one of
    // them fits in the note.
    const QString configProblem = !recordsProblem.isEmpty() ? recordsProblem : json::stringValue(answer, "config_problem");
    m_storageNote->setText(QStringLiteral("보관 상태 · ")
                           + (json::truthy(json::member(answer, "work_records_available"))
                                  ? QStringLiteral("이 PC에 보관 · 앱 재실행 후에도 확인")
                              : !configProblem.isEmpty()
                                  ? QStringLiteral("현재 실행에서만 유지 · ") + configProblem
                                  : QStringLiteral("현재 실행에서만 유지 · 보관 폴더를 설정하세요.")));
    // A job whose file is damaged keeps its result in the list but loses its
    // pictures and its retry: said once above the list, with the file.
    const qint64 damaged = json::intValue(answer, "damaged_count", 0);
    const Json& damagedFiles = json::member(answer, "damaged_files");
    const QString firstDamaged = damagedFiles.is_array() && !damagedFiles.empty() && damagedFiles[0].is_string()
                                     ? QDir::toNativeSeparators(toQ(damagedFiles[0].get<std::string>()))
                                     : QString();
    // The notice needs both a count and a file name, and a later page without them clears it. The
    // path and the suffix go in through one two-argument arg call, so a percent sign followed by a
    // digit in the path is not taken for a placeholder.
    m_jobsNotice = damaged > 0 && !firstDamaged.isEmpty()
                       ? QStringLiteral("작업 파일 %1개가 손상되어 읽지 못했습니다 (%2%3). 해당 작업은 이미지와 재시도 "
                                        "없이 결과 기록만 표시됩니다. 파일을 지우지 말고 전산 담당자에게 알려 주세요.")
                             .arg(damaged)
                             .arg(firstDamaged, damaged > 1 ? QStringLiteral(" 외") : QString())
                       : QString();
    refreshReadNotice();
    const Json& revision = json::member(answer, "revision");
    const QString store = json::stringValue(answer, "store");
    // The first revision of the pass is kept, not the last: a job changed while later pages were
    // being fetched is then newer than the kept revision, and the next pass asks for it again.
    if (!m_passRevision && revision.is_number_unsigned() && !store.isEmpty())
        m_passRevision = std::make_pair(revision.get<quint64>(), store);
    const QString phase = json::stringValue(data, "phase");
    const Json& rows = json::member(answer, "jobs");
    if (rows.is_array()) {
        for (const Json& row : rows) {
            const std::string id = toStd(json::stringValue(row, "id"));
            if (id.empty())
                continue;
            // Only the full listing counts as proof that a job still exists; keep_only later drops
            // the rows that are not in this set.
            if (phase == QLatin1String("all"))
                m_passSeen.insert(id);
            // Rows that set reports as unchanged ask for no merge, so a quiet poll does not
            // rebuild the list.
            if (m_taskRows.set(id, row))
                m_rowsChanged = true;
        }
    }
    const Json& total = json::member(answer, "total");
    if (phase == QLatin1String("all")) {
        // Counted from the set of ids, so a job sent on two pages, as can happen when the list
        // shifts between them, counts once.
        m_loadDone = static_cast<qint64>(m_passSeen.size());
        if (total.is_number_integer())
            m_loadTotal = total.get<qint64>();
    }
    // The jobs waiting for the user have all arrived, so m_mergeNow has drainPosted show them
    // without waiting for the merge interval.
    if (phase == QLatin1String("attention") && json::truthy(json::member(data, "phase_done"))) {
        m_attentionKnown = true;
        m_mergeNow = true;
    }
    if (!last) {
        refreshLoadState();
        return;
    }
    // With this cleared, drainPosted merges the remaining changes at once, whatever the interval.
    m_taskBusy = false;
    if (phase == QLatin1String("all")) {
        m_rowsChanged = true; // the counts become final
        // Jobs gone from the store since the last full pass go from the list.
        if (m_taskRows.keep_only([this](const std::string& id) { return m_passSeen.count(id) > 0; }))
            m_rowsChanged = true;
        m_passSeen.clear();
        m_listComplete = true;
        m_attentionKnown = true;
        // If no page carried a usable revision and store, this is empty and the next pass is a
        // full one again.
        m_listKnown = m_passRevision;
    } else if (phase == QLatin1String("since")) {
        // A job dropped without a trace (one kept only in memory) shows as a
        // count that no longer adds up: the next pass lists everything again.
        const Json& count = json::member(answer, "count");
        // For example, 41 rows here against a count of 40 means one is stale. Forgetting the known
        // revision forces a full pass, whose keep_only removes it. The zero timer lets the current
        // drain finish before poll_tasks runs.
        if (count.is_number_integer() && count.get<qint64>() != qint64(m_taskRows.size())) {
            m_listKnown.reset();
            QTimer::singleShot(0, this, [this] { poll_tasks(); });
        } else {
            m_listKnown = m_passRevision;
        }
    }
    refreshLoadState();
    // Iterates over a copy, because the loop erases from m_taskConfirm and the dialog's event loop
    // can run other code that changes it.
    const std::set<QString> confirm = m_taskConfirm;
    for (const QString& id : confirm) {
        const Json& row = m_taskRows.at(toStd(id));
        if (json::truthy(json::member(row, "confirmation_required"))
            && json::stringValue(row, "status") == QLatin1String("unknown")) {
            // Erased before the dialog opens, so one retry leads to one question. If the user
            // declines, nothing is sent; if they accept, the retry goes out marked as confirmed.
            m_taskConfirm.erase(id);
            if (confirmNewRequest())
                task_call(QStringLiteral("retry"), Json{{"id", toStd(id)}, {"confirmed", true}});
        }
    }
}

void HistoryDialog::refreshLoadState()
{
    // Once m_listComplete is set the text stays empty, so the later passes that fetch changes run
    // without showing a loading note.
    QString text;
    if (!m_listComplete && m_taskBusy) {
        if (!m_attentionKnown)
            text = QStringLiteral("작업 목록 불러오는 중…");
        else if (m_loadTotal > 0)
            text = QStringLiteral("작업 목록 불러오는 중 · %1 / %2건").arg(format_count(m_loadDone), format_count(m_loadTotal));
        else
            text = QStringLiteral("작업 목록 불러오는 중…");
    } else if (!m_listComplete) {
        text = QStringLiteral("작업 목록을 아직 받지 못했습니다.");
    }
    m_loadNote->setText(text);
    m_loadNote->setVisible(!text.isEmpty());
}

void HistoryDialog::takePosted(const Posted& posted)
{
    const Json& answer = posted.answer;
    if (posted.action == QLatin1String("list")) {
        takeListPage(posted.data, answer);
        return;
    }
    if (posted.action == QLatin1String("copy")) {
        historyCopyResult(posted.data, answer);
        return;
    }
    if (posted.action == QLatin1String("preview")) {
        const QString id = json::stringValue(posted.data, "id");
        const int index = static_cast<int>(json::intValue(posted.data, "index", -1));
        // The user may have moved to another picture or job since the request; an answer for
        // anything but the current m_previewKey is dropped.
        if (!m_previewKey || m_previewKey->first != id || m_previewKey->second != index)
            return;
        QImage image;
        if (ok(answer)) {
            const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(
                json::stringValue(answer, "image").toStdString()));
            image.loadFromData(bytes, "JPEG");
        }
        // A refused request and bytes that do not decode both end here. m_previewKey is kept, so
        // refreshes of the same detail do not request the picture again and again.
        if (image.isNull()) {
            m_previewSource = QImage();
            m_previewFit.reset();
            m_preview->setPixmap(QPixmap());
            m_preview->setText(QString::fromUtf8(PREVIEW_FAILED));
            return;
        }
        // Fits the picture into 440 by 130 with its proportions kept: 2000 by 1000 becomes 260 by
        // 130. fitPreview then scales this smaller copy at each resize instead of the full
        // picture.
        setTaskPreviewImage(image.scaled(QSize(440, 130), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return;
    }
    // Success here only means that the request was accepted. The job's new state comes with a
    // later list pass.
    if (ok(answer)) {
        setStatus(QStringLiteral("요청했습니다."));
    } else {
        const QString error = json::stringValue(answer, "error");
        setStatus(error.isEmpty() ? QString::fromUtf8(TASK_REQUEST_FAILED) : error);
        const QString id = json::stringValue(posted.data, "id");
        // A retry that failed to go through has nothing to confirm, so a later list page must not
        // ask about it.
        if (!id.isEmpty())
            m_taskConfirm.erase(id);
    }
}

bool HistoryDialog::confirmNewRequest()
{
    // takeListPage may ask about several jobs in a row; after a shutdown during one dialog, the
    // next must not open.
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
    // A wrapping label has no height of its own until its width is known; fixing the width lets
    // the sizeHint below make room for all its lines.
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
    // Blocks in a nested event loop while the window goes on living. Closing the dialog or
    // pressing Escape counts as going back, so only the retry button returns true.
    return dialog.exec() == QDialog::Accepted;
}

LoggedJobs HistoryDialog::loggedJobs() const
{
    LoggedJobs logged;
    // Entries without a record id cannot be tied to a job and are left out.
    for (const HistoryEntry& entry : m_baseEntries)
        if (!entry.record.isEmpty())
            logged.insert(toStd(entry.record));
    return logged;
}

void HistoryDialog::mergeTasks()
{
    // A job whose whole text was left to the log while it was logged, and no
    // longer is (the log was rewritten): the next pass lists every job again
    // and fetches it.
    if (m_listKnown) {
        const LoggedJobs logged = loggedJobs();
        for (const auto& [id, row] : m_taskRows) {
            const Json& length = json::member(row, "text_length");
            // Such a row holds less text than its job has, for example 300 code points of 5000.
            // Both sides must count code points: QString's own length counts a character outside
            // the basic plane as two. Only completed or reviewed jobs are looked at.
            if (!logged.count(id) && length.is_number_integer()
                && jobs::code_point_count(json::stringValue(row, "text")) < length.get<qint64>()
                && (json::stringValue(row, "status") == QLatin1String("completed") || json::member(row, "review").is_object())) {
                m_listKnown.reset();
                break;
            }
        }
    }
    // Kept as a copy, because the entries are rebuilt below and the selection has to be found
    // again among the new ones.
    const std::optional<HistoryEntry> remembered = m_selected;
    m_allEntries = merge_tasks(m_baseEntries, m_taskRows, m_config.history_list_count());
    // These texts belong to the old m_allEntries, so they must go before apply_filters can search
    // the new list.
    m_haystacks.clear();
    m_selected.reset();
    if (remembered) {
        for (const HistoryEntry& entry : m_allEntries) {
            // A shared job id is enough to match, so a selected job stays selected when its other
            // fields have changed; entries without a job id are compared by same_entry. The new
            // entry replaces the old copy.
            if ((!entry.task_id.isEmpty() && entry.task_id == remembered->task_id) || same_entry(entry, *remembered)) {
                m_selected = entry;
                break;
            }
        }
    }
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    // Asks for the first row to be selected only if the earlier selection is gone or there was
    // none.
    apply_filters(!m_selected.has_value());
    // An id asked for before its entry existed is tried again after each merge, once the filters
    // have been applied.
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
    const Json* found = m_taskRows.find(id);
    if (entry.task_id.isEmpty() || !found) {
        hideTaskPanel();
        return;
    }
    const Json& row = *found;
    m_taskPanel->show();
    const TaskButtons buttons = task_buttons(row);
    m_checkButton->setEnabled(buttons.check);
    m_retryButton->setEnabled(buttons.retry);
    m_deleteButton->setEnabled(buttons.remove);
    m_checkButton->setText(QStringLiteral("서버 상태 확인"));
    m_retryButton->setText(buttons.retryText);
    setDetailText(task_detail_text(entry, row));

    const int count = static_cast<int>(json::intValue(row, "image_count", 0));
    // The index is kept between calls but must fit this job: index 4 with 3 pictures becomes 2,
    // and with no pictures it is 0.
    m_taskImageIndex = count > 0 ? std::clamp(m_taskImageIndex, 0, count - 1) : 0;
    m_taskHasOriginal = task_has_original(row);
    if (m_taskHasOriginal) {
        m_position->setText(QStringLiteral("%1 / %2").arg(m_taskImageIndex + 1).arg(count));
        m_previousImage->setEnabled(m_taskImageIndex > 0);
        m_nextImage->setEnabled(m_taskImageIndex + 1 < count);
        m_navRow->show();
        const std::pair<QString, int> key{entry.task_id, m_taskImageIndex};
        // This method can run again for the same job; comparing the key keeps it from clearing a
        // loaded picture and fetching it again.
        if (!m_previewKey || *m_previewKey != key) {
            m_preview->setPixmap(QPixmap());
            m_preview->setText(QString::fromUtf8(PREVIEW_LOADING));
            m_previewKey = key;
            // Emptied so that fitPreview, should a resize call it before the answer arrives, does
            // not draw the previous picture under the new key.
            m_previewSource = QImage();
            task_call(QStringLiteral("preview"), Json{{"id", id}, {"index", m_taskImageIndex}});
        }
    } else {
        m_navRow->hide();
        m_preview->setPixmap(QPixmap());
        m_preview->setText(QString::fromUtf8(NO_ORIGINAL));
        // Without a key, a preview answer still on its way is dropped by takePosted and cannot
        // replace this text.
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
    const Json& row = m_taskRows.at(toStd(m_selected->task_id));
    const int count = static_cast<int>(json::intValue(row, "image_count", 0));
    if (count <= 0)
        return;
    // Stops at both ends instead of wrapping round. showTaskDetail then updates the position and
    // the buttons, and requests the picture if the index has changed.
    m_taskImageIndex = std::clamp(m_taskImageIndex + delta, 0, count - 1);
    showTaskDetail(*m_selected);
}

void HistoryDialog::setTaskPreviewImage(const QImage& image)
{
    m_previewSource = image;
    // A new picture can have the same box and key as the last fit, and fitPreview would then skip
    // drawing it.
    m_previewFit.reset();
    m_preview->setText(QString());
    fitPreview();
}

void HistoryDialog::fitPreview()
{
    if (m_previewSource.isNull() || !m_previewKey)
        return;
    const int width = std::max(120, m_taskPanel->width() - 48);
    // A quarter of the detail pane: a readable picture in a low window too.
    const int height = std::clamp(m_detailPanel->height() / 4, 64, 130);
    // For example, a task panel 600 wide and a detail pane 400 high give 552 by 100; a pane 800
    // high is held to 130 and one 200 high to 64.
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
    // Copied, because the delete question runs an event loop in which a merge can replace
    // m_selected.
    const QString id = m_selected->task_id;
    const Json& row = m_taskRows.at(toStd(id));
    QString action = requested;
    // Must come before the retry check below: a job that needs input is sent as a supplement and
    // is not entered in m_taskConfirm.
    if (action == QLatin1String("retry") && json::stringValue(row, "status") == QLatin1String("needs_input"))
        action = QStringLiteral("supplement");
    if (action == QLatin1String("delete")) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("작업 삭제"), task_delete_message(row),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(QStringLiteral("historyConfirmDelete"));
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    // Remembers that the user asked for this retry. If a later list pass shows the job as unknown
    // and in need of confirmation, takeListPage asks the question.
    if (action == QLatin1String("retry"))
        m_taskConfirm.insert(id);
    setStatus(QStringLiteral("작업 상태를 확인하고 있습니다…"));
    // Keeps a second click from sending the action twice; showTaskDetail sets the buttons again
    // from the job's row.
    m_checkButton->setEnabled(false);
    m_retryButton->setEnabled(false);
    m_deleteButton->setEnabled(false);
    task_call(action, Json{{"id", toStd(id)}});
}

void HistoryDialog::historyCopyResult(const Json& data, const Json& answer)
{
    // Only the copy still being waited for is finished; an answer for a job clicked earlier is
    // ignored.
    if (!m_pendingCopy || m_pendingCopy->entry.task_id != json::stringValue(data, "id"))
        return;
    const PendingCopy pending = *m_pendingCopy;
    m_pendingCopy.reset();
    if (!ok(answer)) {
        const QString error = json::stringValue(answer, "error");
        setStatus(error.isEmpty() ? QStringLiteral("복사하지 못했습니다. 다시 시도하세요.") : error);
        return;
    }
    // Time has passed since the click, so pasting needs quick copy still on, the window still
    // shown and the same entry still selected. Otherwise the text is only copied.
    const bool paste = pending.pasteBack && m_quickCopy->get() && !isHidden() && m_selected
                       && same_entry(*m_selected, pending.entry);
    finishCopy(pending.entry, paste);
}

// ------------------------------------------------------------ paste-back ----

void queue_history_paste(const QString& baseDir)
{
    // A given baseDir is joined with the inbox folder's name; without one, an empty folder is
    // passed on to the queue call.
    const QString folder =
        baseDir.isEmpty() ? QString() : QDir(baseDir).filePath(QString::fromLatin1(inbox::INBOX_FOLDER));
    inbox::queue_streamdeck_command(QStringLiteral("history-paste"), folder);
}

} // namespace qo::ui::history
