#pragma once
// What a clinician reads of a failed AI request. The worker's `error` keeps
// the wire's texts (a failure text begins "Error:", the tray's own ones "AI
// worker …"), which callers and logs rely on; a notice, a review line or a
// medication message shows this Korean form instead. A relay failure already
// carries the relay's Korean message, so only its prefix goes; the fixed
// English texts get a Korean line each; the request id suffix " (요청 …)"
// stays where it was.

#include "core/child_io/worker_answer.h"

#include <QString>

namespace qo::ai {

// The Korean form of a worker failure text; empty for an empty text. A text
// already in Korean (the relay's messages, a caller's own) is kept as it is.
QString user_failure_text(const QString& error);

// user_failure_text of the answer's error, else `fallback` when it has none.
QString user_failure_text(const WorkerAnswer& answer, const QString& fallback);

} // namespace qo::ai
