/*
 * Carries one prompt entry to the model and reduces the outcome to a Json value. The constructor
 * fixes the model and its thinking level from the settings. For each request, extract_and_format
 * resets the members describing the last request, has build_request plan the new one, and returns
 * at once if the plan already holds an answer. Otherwise generate sends the payload over a fresh
 * relay client and records duration and diagnostic, and the reply is parsed by kind. Standard
 * exceptions raised while sending or parsing end as error texts.
 */
#include "core/ai/ai_client.h"

#include "core/relay/relay_client.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/settings_as_written.h"
#include "utils/storage_policy.h"

#include <QElapsedTimer>

#include <algorithm>

namespace qo::ai {

namespace {

// Closes the request's relay client however the request ends.
struct RelayCloser {
    // Borrowed from the unique_ptr in extract_and_format. The closer is declared after that
    // pointer and so destroyed before it, which keeps the client alive while close() runs.
    relay::RelayClient* client;
    ~RelayCloser()
    {
        if (client)
            client->close();
    }
};

} // namespace

AIClient::AIClient(const settings::Settings& config) : m_saveSpecimen(config.save_specimen())
{
    // An absent and an empty model setting both give the default; any other text is taken as it
    // stands.
    const std::optional<QString> model = config.model_as_written();
    m_model = model && !model->isEmpty() ? *model : QString::fromLatin1(models::DEFAULT_MODEL);
    // Stays empty for every model but the two below. m_thinkingLevel is then never set, and
    // generate sends the payload as it was built.
    std::optional<settings::Key> levelKey;
    if (m_model == QLatin1String("gemini-3.7-flash"))
        levelKey = settings::Key::Gemini37ThinkingLevel;
    else if (m_model == QLatin1String("gemini-3.8-flash"))
        levelKey = settings::Key::Gemini38ThinkingLevel;
    if (levelKey) {
        using Form = settings::WrittenText::Form;
        const settings::WrittenText level = settings::thinking_level_as_written(config, *levelKey);
        // Absent and null both mean that no level was chosen. Anything else must match exactly, so
        // "High" or a number throws here, before a request can be made with it.
        if (level.form != Form::Absent && level.form != Form::Null) {
            if (level.form != Form::Text || (level.text != QLatin1String("low") && level.text != QLatin1String("medium")
                                             && level.text != QLatin1String("high")))
                throw InvalidValueError(QStringLiteral("Invalid local Gemini thinking level"));
            m_thinkingLevel = level.text;
        }
    }
    m_hospital = models::is_hospital_model(m_model);
}

AIClient::~AIClient() = default;

Json AIClient::generate(relay::RelayClient& relay, const Json& payload, const QString& kind, int timeoutSeconds,
                        const QString& requestId, const QString& route, const relay::InlineTexts& inlined)
{
    // The level goes into a copy, so the caller's payload stays unchanged; a search is sent
    // without it.
    Json body = payload;
    if (m_thinkingLevel && kind != QLatin1String("search")) {
        body = apply_thinking_level(payload, *m_thinkingLevel);
        QO_LOG_INFO(QStringLiteral("Local reasoning applied: model=%1 thinkingLevel=%2").arg(m_model, *m_thinkingLevel));
    }
    QElapsedTimer clock;
    clock.start();
    // Runs on success and on failure alike, so a failed call also has a duration and a diagnostic.
    // 1,500,000,000 ns becomes 1.5 seconds. A diagnostic that is not an object is replaced by an
    // empty object.
    const auto record = [&] {
        m_responseSeconds = std::max(0.0, static_cast<double>(clock.nsecsElapsed()) / 1e9);
        m_lastTransport = relay.last_diagnostic().is_object() ? relay.last_diagnostic() : Json::object();
    };
    try {
        // An empty id or route is passed as nullopt, so the relay client sees "not given" instead
        // of an empty value.
        Json data = relay.generate(m_model, body, kind, timeoutSeconds,
                                   requestId.isEmpty() ? std::nullopt : std::optional<QString>(requestId),
                                   route.isEmpty() ? std::nullopt : std::optional<QString>(route), inlined);
        record();
        return data;
    } catch (...) {
        record();
        // The bare throw keeps the exception's own type, by which extract_and_format picks its
        // handler.
        throw;
    }
}

Json AIClient::extract_and_format(const std::optional<QList<PngImage>>& images, const Json& promptConfig,
                                  SpecimenStage stage, const RequestOptions& options)
{
    // Cleared before planning, because an immediate answer or a refusal never reaches generate and
    // would otherwise show the values of an earlier request.
    m_responseSeconds.reset();
    m_lastErrorCode.clear();
    m_lastRequestId = options.requestId;
    m_lastTransport = Json::object();

    RequestContext context;
    context.model = m_model;
    context.storageAllowed = storage::storage_allowed();
    // Both the setting and the storage decision must allow it; either one being false turns the
    // tools off.
    context.toolsEnabled = m_saveSpecimen && context.storageAllowed;
    // The images go into the body as it is written, not through the payload tree.
    context.imagesByReference = true;

    const RequestPlan plan = build_request(context, images, promptConfig, stage, options);
    if (plan.immediate)
        return *plan.immediate;

    try {
        // Thrown inside the try so that a refusal gets the same error code, log line and text as a
        // failure reported by the relay.
        if (!plan.refusalCode.isEmpty())
            throw relay::RelayError(plan.refusalCode);
        auto relay = std::make_unique<relay::RelayClient>();
        relay->set_reconnect_after_sending(options.reconnectAfterSending);
        RelayCloser closer{relay.get()};
        const Json data = generate(*relay, plan.payload, plan.kind, plan.timeoutSeconds, options.requestId, options.route,
                                   plan.inlined);
        // The id the relay client actually used (it makes one when none was given).
        if (m_lastTransport.contains("request_id") && m_lastTransport["request_id"].is_string())
            m_lastRequestId = QString::fromStdString(m_lastTransport["request_id"].get<std::string>());
        if (plan.kind == QLatin1String("search")) {
            if (auto parsed = parse_search_interaction(data, plan.appendGroundingSources))
                return *parsed;
            return Json("Error: Unexpected response format");
        }
        // Each level is tested before it is indexed: a reply that is not an object gives null
        // here, fails is_array() and ends in the format error below. Only the first candidate is
        // read.
        const Json candidates = data.is_object() ? data.value("candidates", Json()) : Json();
        if (candidates.is_array() && !candidates.empty() && candidates[0].is_object()
            && candidates[0].contains("content") && candidates[0]["content"].is_object()
            && candidates[0]["content"].contains("parts")) {
            Json answer = parse_response(candidates[0], plan.appendGroundingSources);
            // The model stopped at its output limit: the answer is cut short,
            // and whoever delivers it must say so.
            if (answer.is_object() && candidates[0].value("finishReason", Json()) == Json("MAX_TOKENS"))
                answer["truncated"] = true;
            return answer;
        }
        return Json("Error: Unexpected response format");
    } catch (const relay::RelayError& e) {
        m_lastErrorCode = e.code();
        // An id carried by the error replaces the one set at the start, so the log line and
        // last_request_id() name the same request.
        if (e.requestId() && !e.requestId()->isEmpty())
            m_lastRequestId = *e.requestId();
        QO_LOG_WARNING(QStringLiteral("Central model request failed: code=%1 request_id=%2")
                           .arg(e.code(), m_lastRequestId.isEmpty() ? QStringLiteral("None") : m_lastRequestId));
        QString text = QStringLiteral("Error: ") + e.message();
        if (e.requestId() && !e.requestId()->isEmpty())
            text += QStringLiteral(" (요청 ") + *e.requestId() + u')';
        return Json(text.toStdString());
    } catch (const TimeoutError&) {
        // Names the planned limit, not the time measured: a plan of 60 reads "after 60 seconds".
        // Handlers are tried in order, so the general one must stay last.
        return Json(QStringLiteral("Error: API request timed out after %1 seconds").arg(plan.timeoutSeconds).toStdString());
    } catch (const std::exception& e) {
        return Json(QString(QStringLiteral("Error extracting text: ") + QString::fromUtf8(e.what())).toStdString());
    }
}

} // namespace qo::ai
