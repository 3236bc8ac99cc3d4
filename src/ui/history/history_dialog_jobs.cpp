#include "ui/history/history_dialog.h"

#include "core/inbox/command_inbox.h"
#include "ui/history/history_widgets.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/native_switch.h"

#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

// The job side of the window: requests to the hub run on threads of their
// own and post their answers, which the poll takes in on the window's thread.

namespace qo::ui::history {

using namespace widgets;

namespace {

bool ok(const Json& answer) { return json::truthy(json::member(answer, "ok")); }

} // namespace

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

// ------------------------------------------------------------ paste-back ----

void queue_history_paste(const QString& baseDir)
{
    const QString folder =
        baseDir.isEmpty() ? QString() : QDir(baseDir).filePath(QString::fromLatin1(inbox::INBOX_FOLDER));
    inbox::queue_streamdeck_command(QStringLiteral("history-paste"), folder);
}

} // namespace qo::ui::history
