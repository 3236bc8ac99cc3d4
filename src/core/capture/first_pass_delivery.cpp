/*
 * Runs one finished answer through a chain of steps: job text, clipboard, work record with
 * history, notice, and last the job's failed state. One list of error labels and one keep decision
 * travel down the chain; each step may add to them, and the notice is built from what they hold by
 * then. The steps that write or show something sit in try blocks, so a throw in one becomes a
 * label or a log line and the next step still runs. The notice itself is shown by a background
 * task that owns copies of its data.
 */
#include "core/capture/first_pass_delivery.h"

#include "core/capture/document_purposes.h"
#include "core/jobs/history_append.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/task_store.h"
#include "utils/app_identity.h"
#include "utils/background_tasks.h"
#include "utils/clipboard_text.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"

#include <QDir>
#include <QFile>

#include <atomic>

namespace qo::capture {

namespace {

// A storage folder never chosen is said on the first capture of a run only.
std::atomic<bool> g_noFolderTold{false};

// The count is in code points, the unit shown_notice_text also measures with, so the length test
// and the cut agree on text with characters outside the basic plane.
QString codePointsLeft(const QString& text, qsizetype count)
{
    return jobs::left_code_points(text, count);
}

// What the background task needs to show one notice. It holds values, not references, because the
// task can still be running after deliver_first_pass has returned and its FirstPassDelivery is
// gone.
struct Notice {
    QString title;
    QString text;
    QString requestId;
    bool sound = false;
    QImage thumbnail;
};

// Shows the result notice off the delivery's thread; on failure shows it
// once more without thumbnail, button or sound.
void showResultNotice(const Notice& notice)
{
    // The lambda takes the notice by copy; a reference would dangle once the caller's temporary is
    // destroyed.
    background::run(QStringLiteral("QuillorbitResultNotice"), [notice] {
        try {
            // The patient picture travels inside the notification; it is
            // never written outside the storage folder.
            const QImage thumbnail = notice.thumbnail.isNull() ? QImage() : notification_thumbnail(notice.thumbnail);
            notifications::show_image_notification(notice.title, notice.text, QStringLiteral("long"), thumbnail,
                                              QString::fromUtf8(COPIED_ACTION_LABEL),
                                              QString::fromLatin1(identity::COPY_PROTOCOL_URL), notice.sound,
                                              notice.requestId);
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Error creating thumbnail/notification; exception=") +
                         background::exception_type(e));
            // The second attempt has its own catch, so a failure here ends in the log and does not
            // leave the task as an exception.
            try {
                notifications::show_notification(notice.title, notice.text, QStringLiteral("long"), {}, {}, {}, false,
                                                  notice.requestId);
            } catch (const std::exception& e2) {
                QO_LOG_ERROR(QStringLiteral("Fallback notification error; exception=") +
                             background::exception_type(e2));
            }
        }
    });
}

} // namespace

// Picks the words by the event's type. Any type other than the two tested here,
// missing_registration among them, gives the answer text unchanged.
QString first_pass_notification_body(const QString& text, const Json& event)
{
    const QString type = json::stringValue(event, "type");
    if (type == QLatin1String("save_error")) {
        QString error = json::stringValue(event, "error");
        if (error.isEmpty())
            error = QStringLiteral("unknown error");
        return QStringLiteral("저장 실패: ") + error + QStringLiteral("\n\n") + text;
    }
    if (type == QLatin1String("validation_error"))
        return QStringLiteral("검체 저장 보류: 구조화 데이터 검증 실패\n\n") + text;
    return text;
}

// Clears the flag that deliver_first_pass sets with an atomic exchange. The exchange hands back
// the old value, so the first capture reads false and tells the user, later ones read true and
// stay quiet, and two captures at once cannot both be first.
void forget_no_folder_told() { g_noFolderTold = false; }

// With two labels A and B and the title T the result is "⚠️ A · B — T"; the labels keep the order
// of the list.
QString delivery_title(const QString& title, const QStringList& errors)
{
    if (errors.isEmpty())
        return title;
    return QStringLiteral("⚠️ ") + errors.join(QStringLiteral(" · ")) + QStringLiteral(" — ") + title;
}

QString shown_notice_text(const QString& body)
{
    // A body of exactly 200 code points passes whole; one of 201 becomes its first 200 plus three
    // dots, 203 in all.
    if (jobs::code_point_count(body) > NOTICE_TEXT_LIMIT)
        return codePointsLeft(body, NOTICE_TEXT_LIMIT) + QStringLiteral("...");
    return body;
}

QImage notification_thumbnail(const QImage& image)
{
    // A null image, or one that already fits, returns here, which is what keeps small pictures
    // from being enlarged. Both sides must fit: 800 by 100 is still scaled, by its width.
    if (image.isNull() || (image.width() <= THUMBNAIL_WIDTH && image.height() <= THUMBNAIL_HEIGHT))
        return image.copy();
    // The tighter side decides the scale: 1920 by 1080 is bound by its height (180/1080) and
    // becomes 320 by 180, not 364 wide.
    return image.scaled(THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Works through the steps on the calling thread; only the showing of a full result notice is
// handed to a background task. The order matters: the title and the job's final state are made
// from the errors the earlier steps collected.
QStringList deliver_first_pass(const FirstPassDelivery& d)
{
    // Labels are added in the order clipboard, record, history, which is also the order the user
    // reads in the title.
    QStringList errors;
    const Json& diagnostics = d.workerResult.diagnostics();
    const std::optional<double> responseSeconds = jobs::response_seconds(json::member(diagnostics, "response_seconds"));
    const QString& requestId = d.workerResult.request_id();
    const bool delayed = d.workerResult.response_delayed();
    const bool truncated = d.workerResult.truncated();
    if (truncated)
        QO_LOG_WARNING(QStringLiteral("Answer was cut short at the output limit; delivered with a notice"));

    // The work job learns the text.
    try {
        jobs::TaskChange change{.text = d.text, .response_seconds = jobs::or_null(responseSeconds)};
        if (truncated)
            change.notice = QString::fromUtf8(TRUNCATED_NOTICE);
        jobs::note(change);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("First-pass job text not recorded; exception=") + background::exception_type(e));
    }

    // Clipboard, last result, remote-clipboard pulse.
    try {
        // These three calls share one try: a throw from the copy skips the saved last text and the
        // focus pulse, and a throw from any of them gives the same clipboard label.
        clipboard_text::copy_text_to_clipboard(d.text);
        QO_LOG_INFO(QStringLiteral("Success! Text copied to clipboard (length: %1 chars)")
                        .arg(jobs::code_point_count(d.text)));
        clipboard_text::save_last_clipboard_text(d.text, d.settings);
        window_memory::schedule_remote_clipboard_sync(d.settings, d.restoreWindow);
    } catch (const std::exception& e) {
        errors << QString::fromUtf8(CLIPBOARD_FAILED);
        QO_LOG_ERROR(QStringLiteral("First-pass clipboard delivery failed; exception=") +
                     background::exception_type(e));
    }

    // Work record and history, only where the result is kept: one decision,
    // whose every "no" this capture's notice tells.
    storage::KeepDecision keep = storage::keep_decision(d.settings);
    if (keep.kept()) {
        try {
            // Key and name pairs of the document modes, handed to the metadata builder below along
            // with this run's own mode key.
            std::vector<std::pair<QString, QString>> documentModes;
            for (const DocumentMode& mode : document_modes())
                documentModes.emplace_back(mode.key, mode.name);
            jobs::HistoryDelivery history;
            history.settings = d.settings;
            history.images = d.images;
            history.text = d.text;
            history.sources = d.groundingSources;
            history.system_prompt = json::stringValue(d.entry, "system");
            history.user_prompt = json::stringValue(d.entry, "user");
            history.metadata = jobs::history_entry_metadata(d.modeKey, d.modeName, d.title, int(d.images.size()),
                                                            d.captureSource, json::member(diagnostics, "model"),
                                                            json::member(diagnostics, "response_seconds"), documentModes);
            // Outside a work job there is no current job, and the history entry is written without
            // a job id.
            if (const auto job = jobs::current())
                history.job_id = job->id;
            // The decision goes in by pointer, so the call can change it; that is why the code
            // further down asks kept() again instead of relying on the test above.
            const QStringList historyErrors = jobs::append_history_entry(history, nullptr, &keep);
            // Failures come back as labels and are matched by their text, so the callee must use
            // the same constants as this file.
            if (historyErrors.contains(QString::fromUtf8(RECORD_FAILED))) {
                QO_LOG_WARNING(QStringLiteral("Work originals could not be archived; keep result history"));
                errors << QString::fromUtf8(RECORD_FAILED);
            }
            if (historyErrors.contains(QString::fromUtf8(HISTORY_FAILED))) {
                QO_LOG_ERROR(QStringLiteral("First-pass history write failed"));
                errors << QString::fromUtf8(HISTORY_FAILED);
            }
        } catch (const std::exception& e) {
            // The label may already be in the list from the lines above; the test keeps it from
            // appearing twice in the title.
            if (!errors.contains(QString::fromUtf8(HISTORY_FAILED)))
                errors << QString::fromUtf8(HISTORY_FAILED);
            // Only a decision that still says "kept" is replaced by the exception's cause; a
            // refusal already recorded keeps its own reason for the notice.
            if (keep.kept())
                keep = storage::keep_failure(e, d.settings.storage_folder());
            QO_LOG_ERROR(QStringLiteral("First-pass history write failed; exception=") +
                         background::exception_type(e));
        }
    } else {
        QO_LOG_WARNING(QStringLiteral("Result not kept in the work records; cause=%1").arg(static_cast<int>(keep.cause)));
    }

    // A job whose state file could not be stored is no more kept than a lost
    // work record: the user must hear of it.
    if (keep.kept() && !errors.contains(QString::fromUtf8(RECORD_FAILED))) {
        if (const auto job = jobs::current()) {
            const auto data = jobs::store().get(job->id);
            if (data && !json::stringValue(*data, "storage_error").isEmpty()) {
                QO_LOG_WARNING(QStringLiteral("Work job could not be stored; keep result history"));
                // The record label goes before a history label to keep the fixed order: from
                // [clipboard, history] the index is 1 and the list becomes [clipboard, record,
                // history]. Without a history label the index is -1 and it is appended.
                const qsizetype at = errors.indexOf(QString::fromUtf8(HISTORY_FAILED));
                errors.insert(at < 0 ? errors.size() : at, QString::fromUtf8(RECORD_FAILED));
            }
        }
    }

    // The notification.
    try {
        const bool copyFailed = errors.contains(QString::fromUtf8(CLIPBOARD_FAILED));
        const QString title = delivery_title(d.title, errors);
        // When a storage candidate was required and the event is missing_registration, the
        // ordinary notice is held back. A delayed answer is shown even then.
        const bool suppressed = d.requireStorageCandidate
                                && json::stringValue(d.specimenEvent, "type") == QLatin1String("missing_registration")
                                && !delayed;
        const bool show = d.settings.show_notification() && !suppressed;
        const bool sound = d.settings.notification_sound();
        const bool stored = storage::storage_allowed();
        // A result not kept is said on its own capture whatever the switches
        // say; only a folder never chosen is said once per run.
        const bool tell = !keep.kept() && !(keep.once_per_run() && g_noFolderTold.exchange(true));
        // The exchange above runs only for an unkept result whose cause is told once per run, so
        // other captures do not use up that one telling.
        if ((show || tell) && !stored) {
            // Without a storage folder the answer text never leaves the clipboard.
            QString text = (copyFailed ? QStringLiteral("클립보드 복사에 실패했습니다.")
                                       : QStringLiteral("결과를 클립보드에 복사했습니다."))
                           + (truncated ? QStringLiteral(" ") + QString::fromUtf8(TRUNCATED_NOTICE) : QString());
            if (tell)
                text += QLatin1Char('\n') + keep.words();
            notifications::show_simple_toast(QString::fromLatin1(identity::PRODUCT_NAME), text,
                                              truncated || tell ? QStringLiteral("long") : QStringLiteral("short"),
                                              requestId, sound);
        } else if (show || tell) {
            // The body is built from the inside out: event words, then the delay line, then the
            // truncation warning in front. The cut to 200 code points takes from the end, so what
            // was put in front survives and the answer is shortened.
            QString body = first_pass_notification_body(d.text, d.specimenEvent);
            if (delayed) {
                body = QStringLiteral("30초를 넘겨 결과가 도착했습니다. ")
                       + (copyFailed ? QStringLiteral("클립보드 복사에 실패했습니다.")
                                     : QStringLiteral("클립보드에 복사했습니다."))
                       + QStringLiteral(" (요청 ") + requestId.left(8) + QStringLiteral(")\n") + body;
            }
            if (truncated)
                body = QString::fromUtf8(TRUNCATED_NOTICE) + QLatin1Char('\n') + body;
            body = shown_notice_text(body);
            // The words lead, whole: the answer's excerpt is cut, never they.
            if (tell)
                body = keep.words() + QStringLiteral("\n\n") + body;
            QO_LOG_INFO(QStringLiteral("Notification shown: title=") + title);
            // Without a thumbnail of its own the delivery uses its first image; the isEmpty test
            // is needed because constFirst must not be called on an empty list.
            showResultNotice({title, body, requestId, sound,
                              d.thumbnail.isNull() && !d.images.isEmpty() ? d.images.constFirst() : d.thumbnail});
        }
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("First-pass notification delivery failed; exception=") +
                     background::exception_type(e));
    }

    // A failed step leaves the job failed, so the work history offers the retry.
    if (!errors.isEmpty()) {
        // This comes last so that a failure in any labelled step counts. A notice that could not
        // be shown adds no label and so does not fail the job.
        try {
            jobs::note({.status = "failed", .error_code = "delivery_failed"});
        } catch (const std::exception& e) {
            QO_LOG_ERROR(QStringLiteral("Delivery failure not recorded on the job; exception=") +
                         background::exception_type(e));
        }
    }
    return errors;
}

} // namespace qo::capture
