#pragma once
// The one road of every prompt-assistant AI request: assistant_call sends a
// prompt through the capture pipeline's AIClient (in this process, never the
// AI worker), retries the assistant's own stages on further provider routes,
// writes every attempt to the run trace and reports each attempt to the
// waiting window through the thread's assistant watcher.
//
// Service failures are returned, never raised: a failed single attempt gives
// the client's own result, a failed chain the exhausted result {text,
// error_code, request_id}, a stopped chain the last failed result. A failure
// the client gave as bare text comes as {text, error_code, request_id} with
// the attempt's code. Callers raise them with check_prompt_result_error().

#include "core/ai/ai_client.h"
#include "core/assistant/assistant_calls.h"
#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_trace.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::assistant {

inline constexpr int ASSISTANT_TIMEOUT_SECONDS = 180;
inline constexpr double RETRY_PAUSE_SECONDS = 1.0;

// Stage arguments that get the retry chain and the default time limit.
const QStringList& assistant_stages();
// Models whose attempts pin a provider route, and the route plan they get.
const QStringList& routed_models();
const QStringList& gemini_routes();
const QStringList& route_error_codes();
const QStringList& final_error_codes();

// "route", "final" or "transient".
QString failure_kind(const QString& code);

// What an assistant call tells the window waiting on it, and asks it: each
// attempt sent and finished, each retry, whether the user stopped. The
// window implements it and installs it for the calls of its thread with an
// AssistantScope. Each method's default passes on to the watcher of the
// scope around it; with none, nothing is shown and nothing is stopped.
class AssistantWatcher {
public:
    virtual ~AssistantWatcher() = default;

    // Whether the run should stop before its next attempt.
    virtual bool cancelled();
    // A retry begins; `text` is its progress line.
    virtual void retrying(const QString& text);
    // An attempt was sent, or finished (see AttemptEvent).
    virtual void attempt(const AttemptEvent& event);

private:
    friend class AssistantScope;
    AssistantWatcher* m_outer = nullptr;
};

// Installs the watcher for the calls of this thread while the scope lives;
// an inner scope's watcher sees what it does not answer itself go outward.
class AssistantScope {
public:
    explicit AssistantScope(AssistantWatcher& watcher);
    ~AssistantScope();
    AssistantScope(const AssistantScope&) = delete;
    AssistantScope& operator=(const AssistantScope&) = delete;

private:
    AssistantWatcher& m_watcher;
};

// What the runner takes from outside that tests replace: the pause before
// a retry and the per-attempt limit of an assistant stage whose caller
// gives none. Each method's comment states its default.
class RunnerEnvironment {
public:
    virtual ~RunnerEnvironment() = default;
    // Waits before a retry. Default: the calling thread sleeps.
    virtual void pause(double seconds);
    // Default: ASSISTANT_TIMEOUT_SECONDS.
    virtual int stage_timeout_seconds();
};
// Installs the environment (null: the defaults). It outlives its install.
void install_runner_environment(RunnerEnvironment* environment);

// `prompt` is {system, user, text_only, ...}; `requestTimeoutSeconds` 1 to 180.
// `specimenStage` is the capture pass the AI client assembles the prompt
// for: Save sends an ordinary entry's texts unchanged while saving is off;
// a custom Auto's sample run needs Prepare, the pass that sends its own text.
// Throws only what the AI client throws (after an `exception` record) or
// what building the client throws.
Json assistant_call(const settings::Settings& config, const QList<ai::PngImage>& images, const Json& prompt, const QString& stage,
                    const std::optional<Json>& generationConfig = std::nullopt,
                    std::optional<int> requestTimeoutSeconds = std::nullopt,
                    ai::SpecimenStage specimenStage = ai::SpecimenStage::Save);

// A request the assistant answers in JSON on its own model (config is the
// capture settings): the prompt is marked text-only when no image goes with it.
Json assistant_json_call(const settings::Settings& config, const QList<ai::PngImage>& images, Json prompt,
                         const QString& stage, const Json& temperature);

// The failure code of one attempt's result (empty on success).
QString attempt_failure_code(const Json& result, const QString& clientErrorCode);

// Runs the step; a PromptAssistantError leaving it is recorded on the active
// run as an `error` of `stage` with `phase`, then raised again.
template <typename Operation>
decltype(auto) traced(const QString& stage, const QString& phase, Operation&& operation)
{
    try {
        return operation();
    } catch (const PromptAssistantError& failure) {
        trace::error(stage, failure, Json{{"phase", phase.toStdString()}});
        throw;
    }
}

} // namespace qo::assistant
