#pragma once
// AIClient: one prompt entry and its images in, one model request through the
// relay out, and the answer back as text, function calls and grounding
// sources. It runs inside the AI worker child for every capture, document,
// verification and medication-research request, and in-process for the
// prompt assistant. It reads only the settings it is given and the
// content-storage decision; it holds no tray state.
//
// Failures come back as a text beginning "Error: " (or "Error extracting
// text: "), never as an exception; only a bad thinking-level setting fails
// the constructor.

#include "core/ai/request_builder.h"
#include "core/ai/specimen_stage.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace qo::relay {
class RelayClient;
using InlineTexts = QList<QPair<std::string, QByteArray>>;
}

namespace qo::ai {

class AIClient {
public:
    // Each request gets a new relay client (the stored update token and the
    // relay base URL). Throws InvalidValueError("Invalid local Gemini
    // thinking level") when the model's thinking-level setting is present
    // but not exactly low, medium or high.
    explicit AIClient(const settings::Settings& config);
    ~AIClient();

    // The parsed answer {text, function_call, function_calls,
    // grounding_sources} (a search adds search_call_count), a failure text,
    // or the storage refusal {text, error_code}. `images` is null only for a
    // text-only entry. The stage has no default: see specimen_stage.h.
    Json extract_and_format(const std::optional<QList<PngImage>>& images, const Json& promptConfig,
                            SpecimenStage stage, const RequestOptions& options = {});

    const QString& model() const { return m_model; }
    const std::optional<QString>& thinking_level() const { return m_thinkingLevel; }
    bool is_hospital_model() const { return m_hospital; }

    // Of the last request: the relay call's duration including the relay
    // client's own retries (never below 0), its request id (the relay's when
    // it reported one), its relay error code, its transport diagnostic.
    const std::optional<double>& response_seconds() const { return m_responseSeconds; }
    const QString& last_request_id() const { return m_lastRequestId; }
    const QString& last_error_code() const { return m_lastErrorCode; }
    const Json& last_transport() const { return m_lastTransport; }

private:
    Json generate(relay::RelayClient& relay, const Json& payload, const QString& kind, int timeoutSeconds,
                  const QString& requestId, const QString& route, const QList<QPair<std::string, QByteArray>>& inlined);

    bool m_saveSpecimen = false;
    QString m_model;
    std::optional<QString> m_thinkingLevel;
    bool m_hospital = false;
    std::optional<double> m_responseSeconds;
    QString m_lastRequestId;
    QString m_lastErrorCode;
    Json m_lastTransport = Json::object();
};

} // namespace qo::ai
