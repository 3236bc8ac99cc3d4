#pragma once
// The prompt assistant's run traces: one folder per run under the trace
// root, holding trace.jsonl with one JSON record per line (run start and
// stages, every AI request and raw answer, retries, errors, the loop's notes
// and the run's end). Clinicians send a run folder when they report a bad
// answer.
//
// Metadata is always written; the texts exchanged with the model only when
// the signed-in account is an administrator or patient content may be stored
// (otherwise each text is null beside its size). Run folders are owner-only
// (0700), trace files 0600. A failed write only switches tracing off for the
// rest of that run; the traced operation never notices.
//
// Each thread has at most one active run: trace_run() opens one, or adds a
// stage record to the one already open on that thread. Threads started
// inside a run begin without one.

#include "utils/json.h"

#include <QElapsedTimer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace qo::assistant::trace {

inline constexpr char TRACE_DIR_ENV[] = "QUILLORBIT_PROMPT_TRACE_DIR";
inline constexpr int KEEP_RUNS = 40;

// QUILLORBIT_PROMPT_TRACE_DIR when set and not empty, else
// <base dir>/logs/prompt-assistant.
QString trace_root();
// "yyyyMMdd-HHmmss-zzz-" + six random lowercase hex digits; sorts in time order.
QString new_run_id();
// True for a name of the run-id form.
bool is_run_id(const QString& name);

// Size of a content item: 0 for null, code points of a text, code points of
// the compact JSON of anything else.
qint64 chars(const Json& value);

// Removes the oldest run folders beyond `keep` (all of them for keep <= 0).
// Links are never followed; anything that cannot be removed stays.
void prune(int keep = KEEP_RUNS);

// Decides whether a run keeps its texts. The default asks whether the
// signed-in account is an administrator or storage_allowed(); a failing test
// counts as no. Tests replace it (an empty function restores the default).
using ContentTest = std::function<bool()>;
void set_content_test(ContentTest test);
bool content_allowed();

class PromptTrace {
public:
    PromptTrace(const QString& kind, bool full, const QString& root = trace_root());

    const QString& kind() const { return m_kind; }
    bool full() const { return m_full; }
    const QString& id() const { return m_id; }
    const QString& directory() const { return m_directory; }
    const QString& path() const { return m_path; }
    bool failed() const;
    int calls() const;

    // One record: seq, elapsed, at, kind, the fields in their order, then for
    // each content item <name>_chars and the value (null unless full).
    void event(const QString& kind, const Json& content = Json::object(), const Json& fields = Json::object());
    // The next AI call index of the run (1, 2, ...).
    int next_call();
    // An `error` record for the failure; marks an assistant error as recorded.
    void error(const QString& stage, const std::exception& failure, const Json& fields = Json::object());
    // run_end with `calls` first, once.
    void end(const Json& fields = Json::object());

private:
    QString m_kind;
    bool m_full;
    QString m_id;
    QString m_root;
    QString m_directory;
    QString m_path;
    mutable std::mutex m_lock;
    qint64 m_sequence = 0;
    int m_calls = 0;
    QElapsedTimer m_clock;
    bool m_failed = false;
    bool m_ended = false;
};

// The calling thread's active run, or null.
std::shared_ptr<PromptTrace> current();

// A record on the active run; nothing when none is open.
void note(const QString& kind, const Json& content = Json::object(), const Json& fields = Json::object());
void error(const QString& stage, const std::exception& failure, const Json& fields = Json::object());

// The name a trace gives a failure's type.
QString error_type(const std::exception& failure);

// Opens a run on this thread, or joins the active one. Prefer trace_run().
class RunScope {
public:
    RunScope(const QString& kind, const Json& fields = Json::object(), const Json& content = Json::object(),
             std::optional<bool> full = std::nullopt);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    PromptTrace& trace() { return *m_trace; }
    void completed();
    void failed(const std::exception* failure);

private:
    std::shared_ptr<PromptTrace> m_trace;
    std::shared_ptr<PromptTrace> m_previous;
    bool m_outermost = false;
    bool m_done = false;
};

// Runs body(trace) inside a run of `kind`: a new run (run_start ... run_end)
// when none is active on this thread, else a run_stage record on the active
// one. A failure leaving an outermost run is recorded once (unless already
// recorded) and raised again unchanged.
template <typename Body>
decltype(auto) trace_run(const QString& kind, Body&& body, const Json& fields = Json::object(),
                         const Json& content = Json::object(), std::optional<bool> full = std::nullopt)
{
    RunScope scope(kind, fields, content, full);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body, PromptTrace&>>) {
            body(scope.trace());
            scope.completed();
        } else {
            auto result = body(scope.trace());
            scope.completed();
            return result;
        }
    } catch (const std::exception& failure) {
        scope.failed(&failure);
        throw;
    } catch (...) {
        scope.failed(nullptr);
        throw;
    }
}

} // namespace qo::assistant::trace
