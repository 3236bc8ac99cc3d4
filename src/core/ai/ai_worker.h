#pragma once
// The AI worker child (`quillorbit --internal-worker ...`): one request on
// standard input (read_worker_request: a JSON document, its images' base64
// after it), one result line on standard output, then the process ends. A hung or crashed request therefore never blocks or takes
// down the tray; the tray abandons a request at its deadline by killing it.
//
// Command line (behind the role flag):
//   --memory                      request from stdin, result to stdout (what the tray uses)
//   --specimen-stage S            prepare | registration | save (required: no pass is implied)
//   --request-timeout N           the provider time limit, 1 to 180 seconds
//   --request-id UUID             the relay request id (normalised to lowercase hyphenated form)
//   --text-only                   file mode: no image (the entry must be text_only)
//   --image F (repeatable), --prompt F (YAML), --config F (YAML), --candidate F (JSON), --output F (JSON)
//                                 file mode; needs content storage to be allowed
//
// Result line: {status, text, error, request_id, prompt_identity, transport,
// error_code, function_call, function_calls, grounding_sources, diagnostics}
// (see run_worker_request). Exit status 0 when status is "ok", 1 when it is
// "error", 2 when the result could not be written or the command line is
// not usable (a usage message on standard error, nothing on standard output).
//
// Standard output carries nothing but the result line: descriptor 1 is
// moved to standard error before anything else runs. The worker's own log
// lines (warnings and errors; it runs before any logger exists) go to
// standard error, which the tray reads and passes through its content-safe
// log.

#include "core/ai/specimen_stage.h"
#include "core/ai/worker_streams.h"
#include "utils/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::ai {

inline constexpr int WORKER_EXIT_OK = 0;
inline constexpr int WORKER_EXIT_ERROR = 1;
inline constexpr int WORKER_EXIT_WRITE_FAILED = 2;
inline constexpr int WORKER_EXIT_USAGE = 2;

// Runs one request as read_worker_request gave it: reads the settings
// through the content-storage filter, checks the request and its images,
// calls AIClient and fills `result` (which starts as {status: "error",
// text: "", error: "", request_id}). Never throws: a failure becomes
// "AI worker exception: ...".
void run_worker_request(const WorkerRequest& request, SpecimenStage stage, std::optional<int> requestTimeoutSeconds,
                        const QString& requestId, Json& result);

// How the worker entry reaches run_worker_request: directly in an image
// that links it, or through the worker library the executable loads while
// the request is read (app/entry_roles.cpp).
using WorkerRequestRunner = void (*)(const WorkerRequest& request, SpecimenStage stage,
                                     std::optional<int> requestTimeoutSeconds, const QString& requestId,
                                     Json& result);

// The worker entry. `arguments` is the program path followed by the
// worker's own options (the role flag already removed). `started`, when
// given, runs as soon as standard output belongs to the result line and the
// last-resort result is in place, before anything else. `applicationReady`
// runs once the worker's QCoreApplication exists; `applicationMayEnd`, just
// before that object would be destroyed, says whether it may be (false: work
// on another thread still uses it, and the process ends around it).
int worker_main(const QStringList& arguments, WorkerRequestRunner runner, void (*started)() = nullptr,
                void (*applicationReady)() = nullptr, bool (*applicationMayEnd)() = nullptr);

// True when a result's text means the client failed.
bool is_failure_text(const QString& text);

} // namespace qo::ai
