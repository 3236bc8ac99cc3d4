#pragma once
// The two child processes around the medication dialog: the verifier
// (`--internal-noncovered-medication-verify`: names and reusable research
// in, complete research with English labels out) and the dialog itself
// (`--internal-noncovered-medication-dialog`), as their starters run them
// and, for the verifier, as the child does its work. Each child leads its
// own process group; a child stopped at its time limit is stopped with
// everything it started.

#include "core/medication/noncovered_research.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <optional>

namespace qo::medication {

inline constexpr int VERIFY_TIMEOUT_SECONDS = 240;
inline constexpr int DIALOG_TIMEOUT_SECONDS = 600;

// The verifier's work on one request: research unless the given research
// is complete for the names, then English labels. Returns the research;
// throws qo::Error with the message to report.
Json verify_medication_request(const Json& request, const settings::Settings& config, const Json& pack,
                               const ResearchHost& host = {});

// The verifier child's entry: `memory` reads stdin and answers on stdout;
// otherwise `inputPath`/`outputPath` are used, only while storing is
// allowed. Exit 0 (ok), 2 (error answered), 3 (the answer not written).
int _run_noncovered_medication_verify(bool memory, const QString& inputPath, const QString& outputPath);

// Runs the verifier child (`program`, default this executable) for the
// names. Returns research complete for them; throws qo::Error with the
// failure text, MedicationRequestError when an AI request failed. Setting
// `cancel` stops the child and its group at once.
Json _run_verification_subprocess(const QStringList& names, const Json& cached_research, const QString& program = {},
                                  int timeoutSeconds = VERIFY_TIMEOUT_SECONDS,
                                  const std::atomic<bool>* cancel = nullptr);

// The tray's side: runs the dialog child with the initial context and
// returns {medications, selection_source, medication_research} only for a
// complete result; nothing on cancel, failure or time-out (all logged).
// A dialog that cannot start or ends with an error before its window could
// show throws window_start::WindowStartError with the words to show.
std::optional<Json> _run_noncovered_medication_dialog(const Json& initial_context, const QString& program = {},
                                                      int timeoutSeconds = DIALOG_TIMEOUT_SECONDS);

// What the dialog child printed, checked as the tray checks it (exposed
// for the same check in tests).
std::optional<Json> dialog_result_from_output(const QByteArray& output);

} // namespace qo::medication
