#pragma once
// Turning one prompt entry and its images into one model request, and the
// model's answer back into text, function calls and grounding sources. No
// I/O here: AIClient (ai_client.h) sends what build_request plans.
//
// What the model is told depends on the entry and the pass:
//  - the first pass (`prepare`) gets the evidence gate in front of the
//    user's prompt and, while patient saving is on, the storage routing and
//    the candidate tool;
//  - the verification pass (`save`) gets the verifier instruction, the
//    candidate to check and the approval or review tools;
//  - a custom Auto is sent with its own texts on its first pass; only its
//    registration read and its save pass get the registration check.

#include "core/ai/worker_streams.h"
#include "core/ai/specimen_stage.h"
#include "utils/json.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::ai {

// Everything about one request that the caller chooses besides the entry
// and the stage.
struct RequestOptions {
    std::optional<Json> generationConfig;      // copied into the payload (captures give none)
    std::optional<Json> verificationCandidate; // the first-pass candidate (save pass); null counts as none
    std::optional<int> requestTimeoutSeconds;  // whole seconds, 1 to 180
    QString requestId;                         // empty: the relay client makes one
    QString route;                             // "vertex", "developer"; empty leaves it to the server
    // Off for a caller with its own retry plan: a generation that reached
    // the relay is never sent again (RelayClient::set_reconnect_after_sending).
    bool reconnectAfterSending = true;
};

// The client's view of the settings, taken once per request.
struct RequestContext {
    QString model;               // api.model
    bool toolsEnabled = false;   // save_specimen on and content storage allowed
    bool storageAllowed = false; // content storage allowed now
    // The payload names each image by a marker and the plan carries the
    // base64 texts beside it (`inlined`), for a sender that splices them in.
    bool imagesByReference = false;
};

// What AIClient does with one request.
struct RequestPlan {
    // Set: return this answer at once and send nothing (a failure text, or
    // the storage refusal mapping).
    std::optional<Json> immediate;
    // Set: the model refuses web search; fail with this relay error code
    // and send nothing.
    QString refusalCode;

    QString kind = QStringLiteral("generate"); // "generate" or "search"
    Json payload = Json::object();
    int timeoutSeconds = 60;
    bool appendGroundingSources = true;
    int imageCount = 0;
    // With imagesByReference: marker -> base64 PNG, in image order.
    QList<QPair<std::string, QByteArray>> inlined;
};

// The storage contract tag of a custom Auto's runtime form.
inline constexpr const char* PATIENT_STORAGE_CONTRACT = "patient-storage-v1";
// The entry carries the custom-Auto patient-storage contract.
bool is_basic_auto(const Json& prompt);

// Plans one request (steps up to the payload and its tools).
RequestPlan build_request(const RequestContext& context, const std::optional<QList<PngImage>>& images,
                          const Json& prompt, SpecimenStage stage, const RequestOptions& options);

// The verification gate for the checked Auto items (nothing: every item).
QString verification_gate(const std::optional<QStringList>& checked);

// The treatment table of the pinned prompt for a respiratory PCR candidate,
// or "". Throws InvalidValueError("PCR treatment contract delimiters are
// incomplete or duplicated").
QString pcr_treatment_contract(const Json& prompt, const Json& candidate);

// Sets the configured thinking level in a copy of the payload. Throws
// InvalidValueError("Request thinking conflicts with the approved local
// Gemini setting") when the payload asks for a thinking budget or another level.
Json apply_thinking_level(const Json& payload, const QString& level);

// The parsed answer of the first candidate of a generate reply:
// {text, function_call, function_calls, grounding_sources}.
Json parse_response(const Json& candidate, bool appendGroundingSources);

// The parsed answer of a search interaction reply: the same members with no
// calls, plus search_call_count. Nothing when the reply is not of that shape.
std::optional<Json> parse_search_interaction(const Json& data, bool appendGroundingSources);

// The order in which a call is selected; names outside it are never selected.
const QStringList& selected_call_priority();

} // namespace qo::ai
