/*
 * Sends one assistant prompt to the model as a planned series of attempts and returns either the
 * answer or a result that describes the failure. assistant_call prepares the client, label and
 * timeout, then hands over to runChain inside the thread's open trace or a new one. runChain
 * records each attempt, has attempt_failure_code and failure_kind judge the result, and then
 * returns, moves along the plan or gives up. Watchers form a chain per thread, linked by
 * AssistantScope, that hears of attempts and can stop further ones. The runner environment, by
 * contrast, is shared by all threads.
 */
#include "core/assistant_runner/assistant_runner.h"

#include "core/relay/relay_client.h"

#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <thread>

namespace qo::assistant {

namespace {

// The watcher of this thread's innermost scope, or null.
thread_local AssistantWatcher* t_watcher = nullptr;

// Not owned: whoever installs an environment keeps it alive for as long as a call may use it. The
// atomic covers the exchange of the pointer, not the object's lifetime.
std::atomic<RunnerEnvironment*> g_environment{nullptr};

// Looked up at each use, so a newly installed environment also takes effect for calls already
// under way.
RunnerEnvironment& environment()
{
    static RunnerEnvironment defaults;
    RunnerEnvironment* installed = g_environment.load();
    return installed ? *installed : defaults;
}

// Seconds on a monotonic clock.
double monotonic()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

std::string str(const QString& text) { return text.toStdString(); }

// Writes null instead of an empty text, so a record shows plainly that there was no value.
Json textOrNull(const QString& text) { return text.isEmpty() ? Json() : Json(text.toStdString()); }

// A missing member, one that is not a string and an object argument that is no object all give an
// empty text, since find() then returns end().
QString textMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Tells whether an answer carries a call, which makes it valid even without text. Null, false and
// an empty object, array or string count as none; a number counts as a call, even 0.
bool hasFunctionCall(const Json& record)
{
    auto it = record.find("function_call");
    if (it == record.end() || it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    // empty() is false for every JSON string, "" included, so strings need the second test.
    if (it->is_object() || it->is_array() || it->is_string())
        return !it->empty() && !(it->is_string() && it->get<std::string>().empty());
    return true;
}

double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

// Names only, without values, so a record shows the shape of a prompt or answer even when its
// texts are withheld. Anything but an object gives an empty array.
Json sortedKeys(const Json& object)
{
    QStringList keys;
    if (object.is_object())
        for (auto it = object.begin(); it != object.end(); ++it)
            keys << QString::fromStdString(it.key());
    std::sort(keys.begin(), keys.end());
    return json::stringArray(keys);
}

// The system and user texts go in as content, so the trace decides whether to keep them; the rest
// is metadata and is written in either case.
void recordRequest(trace::PromptTrace& run, int call, const QString& label, const QString& model, int images,
                   const Json& prompt, const std::optional<Json>& generationConfig, std::optional<int> timeout,
                   const std::optional<QString>& route, int attempt)
{
    Json fields{{"call", call},
                {"stage", str(label)},
                {"model", str(model)},
                {"images", images},
                {"text_only", prompt.is_object() ? prompt.value("text_only", Json(false)) : Json(false)},
                {"google_search", prompt.is_object() ? prompt.value("google_search", Json(false)) : Json(false)},
                {"generation_config", generationConfig ? *generationConfig : Json()},
                {"timeout", timeout ? Json(*timeout) : Json()},
                {"prompt_keys", sortedKeys(prompt)}};
    // Present only when the plan names a route. The attempt number is added afterwards so that it
    // closes the record either way.
    if (route)
        fields["route"] = str(*route);
    fields["attempt"] = attempt;
    const Json content{{"system", str(textMember(prompt, "system"))}, {"user", str(textMember(prompt, "user"))}};
    run.event(QStringLiteral("request"), content, fields);
}

// Called before the result is judged, so failed answers are logged as well. The client's own codes
// and those inside the result are kept side by side because they can differ.
void recordResponse(trace::PromptTrace& run, int call, const QString& label, const ai::AIClient& client,
                    const Json& result, double seconds)
{
    Json fields{{"call", call},
                {"stage", str(label)},
                {"seconds", round3(seconds)},
                {"model", str(client.model())},
                {"request_id", textOrNull(client.last_request_id())},
                {"error_code", textOrNull(client.last_error_code())},
                {"transport", client.last_transport().empty() ? Json() : client.last_transport()}};
    Json content = Json::object();
    if (result.is_object()) {
        fields["result_type"] = "dict";
        fields["result_keys"] = sortedKeys(result);
        fields["result_error_code"] = result.value("error_code", Json());
        fields["result_request_id"] = result.value("request_id", Json());
        fields["function_call"] = hasFunctionCall(result);
        content["text"] = result.value("text", Json());
    } else if (result.is_string()) {
        fields["result_type"] = "str";
        content["text"] = result;
    } else {
        // Neither an object nor a text: only the JSON type name is noted, and no content.
        fields["result_type"] = std::string(result.type_name());
    }
    run.event(QStringLiteral("response"), content, fields);
}

// The result after at least two failed attempts, with the code and request id of the last one.
// `attempts` includes the first try, so three failures read "3번 모두 실패했습니다".
Json exhaustedResult(const QString& code, int attempts, const QString& requestId)
{
    QString base;
    if (code == QLatin1String("invalid_response") || code == QLatin1String("empty_response"))
        base = QStringLiteral("AI가 빈 응답을 보냈거나 응답 형식이 올바르지 않았습니다.");
    else if (code == QLatin1String("outcome_unknown"))
        base = QStringLiteral("AI 처리 결과를 확인하지 못했습니다(시간 초과 또는 연결 끊김).");
    else
        base = relay::message_for_code(code);
    QString text = QStringLiteral("Error: ") + base + QStringLiteral(" 자동 재시도까지 ") + QString::number(attempts)
        + QStringLiteral("번 모두 실패했습니다.");
    if (!requestId.isEmpty())
        text += QStringLiteral(" (요청 ") + requestId + QLatin1Char(')');
    return Json{{"text", str(text)}, {"error_code", str(code)}, {"request_id", textOrNull(requestId)}};
}

// The relay answered this attempt 200, but its reply could not be read (a
// body cut off or garbled, or one that is no object): the request was
// processed, and may have been charged, so it is never sent again, as no
// other caller of the relay sends such a request again either.
bool unreadableReply(const Json& transport, const QString& code)
{
    if (!transport.is_object() || transport.value("http_status", Json()) != Json(200))
        return false;
    return transport.value("exception", Json()) == Json("JSONDecodeError") || code == QLatin1String("invalid_response");
}

// A failed attempt's result as the caller gets it. The client answers some
// failures with its bare text; the code travels with it so the error the
// caller raises still says whether a retry can help.
Json failedResult(const Json& result, const QString& code, const QString& requestId)
{
    if (!result.is_string())
        return result;
    return Json{{"text", result}, {"error_code", str(code)}, {"request_id", textOrNull(requestId)}};
}

// Works through the plan one attempt at a time until an answer is usable or another attempt would
// be pointless or unwanted. Failures the client reports come back as results; an exception from
// the client ends the chain at once.
Json runChain(trace::PromptTrace& run, ai::AIClient& client,
              const QList<ai::PngImage>& images, const Json& prompt, const QString& stage, const QString& label,
              const std::optional<Json>& generationConfig, std::optional<int> timeout,
              ai::SpecimenStage specimenStage)
{
    // One entry per attempt. An assistant stage on a routed model gets vertex, vertex, developer;
    // on another model it gets two entries without a route; any other stage gets a single attempt.
    QList<std::optional<QString>> plan;
    if (assistant_stages().contains(stage)) {
        if (routed_models().contains(client.model()))
            for (const QString& route : gemini_routes())
                plan << std::optional<QString>(route);
        else
            plan << std::nullopt << std::nullopt;
    } else {
        plan << std::nullopt;
    }
    const int total = int(plan.size());

    // position is the place in the plan, failures the number of attempts made. They part when
    // entries are skipped: after a route failure on the first vertex entry, position goes from 0
    // to 2 while the next attempt is number 2.
    int position = 0;
    int failures = 0;
    for (;;) {
        const std::optional<QString>& route = plan[position];
        const int number = failures + 1;
        // Counted across the whole run, so several chains in one trace have distinct call numbers,
        // while `number` starts at 1 in each chain.
        const int call = run.next_call();
        recordRequest(run, call, label, client.model(), int(images.size()), prompt, generationConfig, timeout, route,
                      number);
        const AttemptEvent sent = AttemptEvent::sent(label, number, total, route, timeout);
        if (t_watcher)
            t_watcher->attempt(sent);

        ai::RequestOptions options;
        options.generationConfig = generationConfig;
        options.requestTimeoutSeconds = timeout;
        // Each entry of the plan reaches the relay once: a dropped connection
        // is the plan's next attempt, not a second copy of this one. The last
        // entry keeps the client's one resend under the same request id.
        options.reconnectAfterSending = position + 1 >= total;
        if (route)
            options.route = *route;
        const double started = monotonic();
        Json result;
        try {
            result = client.extract_and_format(images.isEmpty() ? std::nullopt : std::optional(images), prompt,
                                               specimenStage, options);
        } catch (const std::exception& failure) {
            // Recorded and passed on without a retry; the watcher gets no finished event for this
            // attempt.
            run.event(QStringLiteral("exception"), Json{{"message", std::string(failure.what())}},
                      Json{{"call", call},
                           {"stage", str(label)},
                           {"error_type", str(trace::error_type(failure))},
                           {"seconds", round3(monotonic() - started)}});
            throw;
        }
        // Taken before the trace is written, so disk time does not count as answer time.
        const double seconds = monotonic() - started;
        recordResponse(run, call, label, client, result, seconds);

        // An empty code means success; everything below depends on it.
        const QString code = attempt_failure_code(result, client.last_error_code());
        const bool unreadable = !code.isEmpty() && unreadableReply(client.last_transport(), code);
        if (t_watcher) {
            // Only a usable answer has a gist. One that consists of a function call alone passes
            // an empty text to answer_gist.
            std::optional<QString> gist;
            if (code.isEmpty())
                gist = answer_gist(result.is_string() ? QString::fromStdString(result.get<std::string>())
                                                      : textMember(result, "text"));
            AttemptEvent done = sent.finished(seconds, code.isEmpty() ? std::nullopt : std::optional(code), gist);
            done.unreadable_reply = unreadable;
            t_watcher->attempt(done);
        }
        if (code.isEmpty())
            return result;

        ++failures;
        // The client's own words for it (the relay's), whatever came before.
        if (unreadable)
            return failedResult(result, code, client.last_request_id());
        const QString kind = failure_kind(code);
        // A route failure would repeat on the same route, so equal entries are skipped: from the
        // first vertex straight to developer. In a plan without routes all entries are equal, so
        // such a failure leaves no next attempt.
        int next = position + 1;
        if (kind == QLatin1String("route"))
            while (next < total && plan[next] == route)
                ++next;
        if (kind == QLatin1String("final") || next >= total) {
            // A single failure keeps the client's own wording. After several, the text names their
            // count, also when the last was final: a transient failure followed by invalid_request
            // reports two attempts.
            if (failures == 1)
                return failedResult(result, code, client.last_request_id());
            return exhaustedResult(code, failures, client.last_request_id());
        }
        // Asked before the retry is recorded and announced, so a cancelled chain leaves no trace
        // of an attempt that will not happen.
        if (t_watcher && t_watcher->cancelled())
            return failedResult(result, code, client.last_request_id());
        run.event(QStringLiteral("retry"), Json::object(),
                  Json{{"stage", str(label)},
                       {"attempt", failures + 1},
                       {"route", plan[next] ? Json(str(*plan[next])) : Json()},
                       {"previous_route", route ? Json(str(*route)) : Json()},
                       {"error_code", str(code)}});
        // Names the coming attempt: after the first failure in a plan of three it shows 2/3.
        if (t_watcher)
            t_watcher->retrying(QStringLiteral("AI 응답 오류 · 자동 재시도 %1/%2…").arg(failures + 1).arg(total));
        environment().pause(RETRY_PAUSE_SECONDS);
        // Asked again because the user may have cancelled during the pause.
        if (t_watcher && t_watcher->cancelled())
            return failedResult(result, code, client.last_request_id());
        position = next;
    }
}

} // namespace

// A stage listed here gets the plan with retries and, when the caller gives no timeout, the
// environment's. Any other stage gets one attempt and only the caller's timeout.
const QStringList& assistant_stages()
{
    static const QStringList stages = {QStringLiteral("draft"),    QStringLiteral("analysis"),  QStringLiteral("baseline"),
                                       QStringLiteral("revision"), QStringLiteral("execution"), QStringLiteral("evaluation"),
                                       QStringLiteral("composition")};
    return stages;
}

const QStringList& routed_models()
{
    static const QStringList models = {QStringLiteral("gemini-3.7-flash"), QStringLiteral("gemini-3.8-flash")};
    return models;
}

// The order is the order of attempts. The repeated entry gives a transient failure a second try on
// the same route before the chain changes over.
const QStringList& gemini_routes()
{
    static const QStringList routes = {QStringLiteral("vertex"), QStringLiteral("vertex"), QStringLiteral("developer")};
    return routes;
}

// Failures tied to the route used, so that a different route may still succeed.
const QStringList& route_error_codes()
{
    static const QStringList codes = {
        QStringLiteral("provider_auth"),           QStringLiteral("provider_permission"),
        QStringLiteral("provider_not_configured"), QStringLiteral("provider_http_400_region"),
        QStringLiteral("provider_http_400_location"), QStringLiteral("provider_model_unavailable"),
        QStringLiteral("provider_retention_restricted")};
    return codes;
}

// Failures that end the chain whatever entries remain in the plan; failure_kind adds whole
// families by prefix.
const QStringList& final_error_codes()
{
    static const QStringList codes = {
        QStringLiteral("local_error"),          QStringLiteral("invalid_image"),      QStringLiteral("invalid_model"),
        QStringLiteral("invalid_request"),      QStringLiteral("invalid_timeout"),    QStringLiteral("request_conflict"),
        QStringLiteral("service_disabled"),     QStringLiteral("request_too_large"),  QStringLiteral("invalid_request_id"),
        QStringLiteral("storage_not_allowed"),  QStringLiteral("registration_required"),
        QStringLiteral("invalid_generation_config"),
        // A stored sign-in that cannot be sent, a keyring that will not hand
        // it out, a sign-in the relay refuses: so for every attempt.
        QStringLiteral("credential_damaged"), QStringLiteral("keyring_unavailable"), QStringLiteral("keyring_refused"),
        QStringLiteral("sign_in_refused")};
    return codes;
}

QString failure_kind(const QString& code)
{
    // Must be tested before the prefixes: provider_http_400_region also begins with
    // provider_http_4 and would otherwise be final, losing the other route.
    if (route_error_codes().contains(code))
        return QStringLiteral("route");
    if (final_error_codes().contains(code) || code.startsWith(QLatin1String("hospital_"))
        || code.startsWith(QLatin1String("model_")) || code.startsWith(QLatin1String("provider_http_4")))
        return QStringLiteral("final");
    // Unknown codes land here too and are tried again; provider_http_503, for example, matches no
    // list or prefix.
    return QStringLiteral("transient");
}

// Returns an empty text for a usable answer, otherwise the code that failure_kind sorts. A
// result's own error_code wins, even beside a text.
QString attempt_failure_code(const Json& result, const QString& clientErrorCode)
{
    if (result.is_object()) {
        const QString code = textMember(result, "error_code");
        if (!code.isEmpty())
            return code;
        // Text of white space only does not count as an answer.
        if (!textMember(result, "text").trimmed().isEmpty() || hasFunctionCall(result))
            return {};
        return QStringLiteral("empty_response");
    }
    // A bare text is treated as a failure whatever it says, since answers arrive as objects. The
    // client's code comes first; without one, the wording separates a malformed reply, which is
    // retried, from local_error, which is final.
    if (result.is_string()) {
        if (!clientErrorCode.isEmpty())
            return clientErrorCode;
        if (QString::fromStdString(result.get<std::string>()).startsWith(QLatin1String("Error: Unexpected response format")))
            return QStringLiteral("empty_response");
        return QStringLiteral("local_error");
    }
    return QStringLiteral("empty_response");
}

// The base methods pass each call to the next watcher outwards. An override that does not call its
// base hides the call from outer watchers, so an outer cancel would no longer reach the chain.
bool AssistantWatcher::cancelled() { return m_outer && m_outer->cancelled(); }

void AssistantWatcher::retrying(const QString& text)
{
    if (m_outer)
        m_outer->retrying(text);
}

void AssistantWatcher::attempt(const AttemptEvent& event)
{
    if (m_outer)
        m_outer->attempt(event);
}

// Links the watcher in front of the current one. The watcher has to outlive the scope and may be
// in only one scope at a time: entered twice in a row it would become its own outer, and
// cancelled() would call itself without end.
AssistantScope::AssistantScope(AssistantWatcher& watcher) : m_watcher(watcher)
{
    m_watcher.m_outer = t_watcher;
    t_watcher = &m_watcher;
}

// Scopes have to end in reverse order on their own thread, or t_watcher would be set to the wrong
// watcher.
AssistantScope::~AssistantScope()
{
    t_watcher = m_watcher.m_outer;
    m_watcher.m_outer = nullptr;
}

// Blocks the calling thread, so a cancel is noticed only afterwards. Fractions of a millisecond
// are dropped: 1.5 s waits 1500 ms.
void RunnerEnvironment::pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(qint64(seconds * 1000)));
}

int RunnerEnvironment::stage_timeout_seconds() { return ASSISTANT_TIMEOUT_SECONDS; }

// Null brings the built-in defaults back.
void install_runner_environment(RunnerEnvironment* environment) { g_environment.store(environment); }

Json assistant_call(const settings::Settings& config, const QList<ai::PngImage>& images, const Json& prompt, const QString& stage,
                    const std::optional<Json>& generationConfig, std::optional<int> requestTimeoutSeconds,
                    ai::SpecimenStage specimenStage)
{
    // The assistant never saves what it sends or gets back.
    // A bad client setting fails here, before any attempt is made or recorded.
    ai::AIClient client(config.with_save_specimen(false));

    const QString relayStage = relay::current_stage();
    // The label is only for records and watcher events. The plan and the timeout follow `stage`,
    // so a relay stage with another name does not change how often or how long is tried.
    const QString label = !relayStage.isEmpty() && relayStage != QLatin1String("capture") ? relayStage : stage;
    std::optional<int> timeout = requestTimeoutSeconds;
    if (!timeout && assistant_stages().contains(stage))
        timeout = environment().stage_timeout_seconds();

    // With a run already open, the attempts are added to it directly, without a run_stage record;
    // otherwise this call gets a run of its own.
    if (auto active = trace::current())
        return runChain(*active, client, images, prompt, stage, label, generationConfig, timeout, specimenStage);
    return trace::trace_run(
        label,
        [&](trace::PromptTrace& run) {
            return runChain(run, client, images, prompt, stage, label, generationConfig, timeout,
                            specimenStage);
        },
        Json{{"standalone", true}});
}

Json assistant_json_call(const settings::Settings& config, const QList<ai::PngImage>& images, Json prompt,
                         const QString& stage, const Json& temperature)
{
    // Set on the function's own copy, replacing whatever the caller put there, so the flag agrees
    // with the images actually sent.
    prompt["text_only"] = images.isEmpty();
    return assistant_call(assistant_model_config(config), images, prompt, stage,
                          Json{{"temperature", temperature}, {"responseMimeType", "application/json"}});
}

} // namespace qo::assistant
