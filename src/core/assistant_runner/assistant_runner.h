#pragma once
// The one road of every prompt-assistant AI request: assistant_call sends a
// prompt through the capture pipeline's AIClient (in this process, never the
// AI worker), retries the assistant's own stages on further provider routes,
// writes every attempt to the run trace and reports each attempt to the
// waiting window through the thread's assistant scope.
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
#include <functional>
#include <memory>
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

using RetryReceiver = std::function<void(const QString& text)>;
using AttemptReceiver = std::function<void(const AttemptEvent& event)>;

// Hooks for the calls of this thread while the scope lives. An inner scope
// replaces the hooks it names and keeps the others.
class AssistantScope {
public:
    explicit AssistantScope(std::optional<CancelTest> cancelled = std::nullopt,
                            std::optional<RetryReceiver> onRetry = std::nullopt,
                            std::optional<AttemptReceiver> onAttempt = std::nullopt);
    ~AssistantScope();
    AssistantScope(const AssistantScope&) = delete;
    AssistantScope& operator=(const AssistantScope&) = delete;

private:
    CancelTest m_cancelled;
    RetryReceiver m_onRetry;
    AttemptReceiver m_onAttempt;
};

// The thread's cancellation test (empty outside a scope).
CancelTest current_cancel_test();

// What the runner uses from outside, replaceable for tests: the AI client
// for a settings mapping, the pause before a retry, and the monotonic clock
// in seconds. An empty member keeps the default.
struct RunnerEnvironment {
    std::function<std::unique_ptr<ai::AIClient>(const settings::Settings& config)> client;
    std::function<void(double seconds)> pause;
    std::function<double()> monotonic;
    // The per-attempt limit of an assistant stage whose caller gives none
    // (ASSISTANT_TIMEOUT_SECONDS when unset); tests shorten it.
    std::optional<int> stageTimeoutSeconds;
};
void set_runner_environment(RunnerEnvironment environment);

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
