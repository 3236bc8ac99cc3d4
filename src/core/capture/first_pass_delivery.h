#pragma once
// Delivering a first-pass answer, in a fixed order: the work job learns the
// text; the text goes to the clipboard (with a final line break), the
// last-result file and the remote-clipboard focus pulse; the work record and
// the input and result blocks of the extraction history are written; a
// notification tells the user. Every step fails softly: a failed step is
// named in the notification title and marks the job failed, but never undoes
// the steps before it.

#include "core/child_io/worker_answer.h"
#include "platform/focus.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::capture {

// Delivery error labels, in the order they can occur.
inline constexpr const char* CLIPBOARD_FAILED = "클립보드 복사 실패";
inline constexpr const char* RECORD_FAILED = "원본 보관 실패";
inline constexpr const char* HISTORY_FAILED = "history 기록 실패";

// Said with an answer the model stopped at its output limit (worker result
// `truncated`): in the notice and as the job's `notice`.
inline constexpr const char* TRUNCATED_NOTICE = "응답이 길이 제한에서 끊겨 결과가 완전하지 않을 수 있습니다. 원본과 대조하세요.";

// The result notice's button and the text shown of an answer.
inline constexpr const char* COPIED_ACTION_LABEL = "클립보드에 복사됨";
inline constexpr int NOTICE_TEXT_LIMIT = 200;
// The notice's thumbnail fits in this box.
inline constexpr int THUMBNAIL_WIDTH = 364;
inline constexpr int THUMBNAIL_HEIGHT = 180;

struct FirstPassDelivery {
    QList<QImage> images;        // the run's images, in order
    QString text;                // the answer to deliver
    QString title;               // notification title (event and delay prefixes applied)
    Json entry;                  // the working prompt entry: `system` and `user` go into the input history
    QString modeKey;
    QString modeName;
    QString captureSource;       // auto, multi, document, or empty to infer
    ai::WorkerAnswer workerResult; // request_id, response_delayed, truncated, diagnostics {model, response_seconds}
    Json groundingSources;       // records of title and url
    Json specimenEvent;          // the first-pass event, or null
    bool requireStorageCandidate = false;
    std::optional<platform::WindowSnapshot> restoreWindow;
    QImage thumbnail;            // the notification's picture
    settings::Settings settings; // the run settings
};

// Delivers the answer; returns the delivery errors (empty when every step
// worked). With errors the current work job ends failed (delivery_failed).
QStringList deliver_first_pass(const FirstPassDelivery& delivery);

// The first-pass notice body: the answer, preceded for a save_error event by
// "저장 실패: <error>" and a blank line, for a validation_error event by
// "검체 저장 보류: 구조화 데이터 검증 실패" and a blank line.
QString first_pass_notification_body(const QString& text, const Json& event);

// A storage folder never chosen is told on the first capture of a run only;
// this makes the next capture tell it again (a new run, in tests).
void forget_no_folder_told();

// "⚠️ <labels joined by ' · '> — <title>", or the title when there are no errors.
QString delivery_title(const QString& title, const QStringList& errors);

// The first 200 characters and "..." when the body is longer.
QString shown_notice_text(const QString& body);

// A copy scaled down (never up, aspect kept) to fit in 364 by 180 pixels.
QImage notification_thumbnail(const QImage& image);

} // namespace qo::capture
