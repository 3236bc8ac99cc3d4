// Running one request in the AI worker: apart from the worker's protocol
// (ai_worker.cpp) because it needs the network, database and credential-store
// libraries, which the executable loads beside reading the request and
// waits for only once a request is to be run.

#include "core/ai/ai_worker.h"

#include "base/errors.h"
#include "core/ai/ai_client.h"
#include "core/ai/worker_streams.h"
#include "core/prompts/prompt_pack.h"
#include "utils/storage_policy.h"

#include <future>
#include <vector>

namespace qo::ai {

namespace {

// A value of any other type, null included, becomes an empty string, where a bare
// get<std::string>() would throw.
QString text(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

} // namespace

// Decides whether an answer is really an error message. Empty text counts as a failure; otherwise
// one of the fixed prefixes must open the text, after leading white space and in exactly this
// case. "  API Error: 500" is a failure, while "The Error: label is missing" is an answer.
bool is_failure_text(const QString& value)
{
    if (value.isEmpty())
        return true;
    qsizetype start = 0;
    while (start < value.size() && value.at(start).isSpace())
        ++start;
    const QStringView rest = QStringView(value).mid(start);
    for (const char* prefix : {"Error:", "API Error:", "Unexpected response format:", "Error extracting text:"})
        if (rest.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

// Fills `result` step by step, and an exception from any step ends in the handlers at the bottom.
// Fields written before the throw stay in `result` beside the error, so the order of the steps
// decides what a failed request still reports.
void run_worker_request(const WorkerRequest& request, SpecimenStage stage, std::optional<int> requestTimeoutSeconds,
                        const QString& requestId, Json& result)
{
    try {
        const Json& document = request.document;
        if (!document.is_object())
            throw InvalidValueError(QStringLiteral("Invalid worker request"));
        const settings::Settings settings =
            storage::effective_config(settings::parse(document.value("config", Json::object())));
        // A copy, because the identity is taken out of it below while the request itself is const.
        Json prompt = document.value("prompt", Json::object());
        if (!prompt.is_object())
            throw InvalidValueError(QStringLiteral("Invalid worker request: prompt must be an object"));
        // A null candidate is treated the same as an absent one.
        std::optional<Json> candidate;
        if (document.contains("candidate") && !document["candidate"].is_null())
            candidate = document["candidate"];
        // Only a JSON true switches this on; 1 or "true" leaves it false.
        const bool textOnly = document.contains("text_only") && document["text_only"].is_boolean()
                              && document["text_only"].get<bool>();
        // The reader took every text of the list out; what is left there
        // was no text.
        const Json left = document.value("images", Json::array());
        if (!left.is_array())
            throw InvalidValueError(QStringLiteral("Invalid worker request: images must be a list"));
        if (!left.empty())
            throw InvalidValueError(QStringLiteral("Invalid worker request: images must be base64 texts"));
        // Checking a PNG means decoding all of it; the pages of one exam are
        // checked side by side (each check needs only a few kilobytes).
        std::vector<std::future<PngImage>> checks;
        // Each task holds its own shared pointer, so the text outlives the check whatever happens
        // to the request. std::launch::async starts the checks at once instead of deferring them
        // to get().
        for (const std::shared_ptr<const std::string>& text : request.images)
            checks.push_back(std::async(std::launch::async, [text] { return PngImage::fromBase64Shared(text); }));
        for (auto& check : checks)
            check.wait();
        QList<PngImage> images;
        // get() rethrows what a check threw. Taking the results in list order keeps the images in
        // page order, and with several bad images it reports the first in the list, not the first
        // to fail.
        for (auto& check : checks)
            images << check.get();

        // The identity travels with the result, not to the model; the hash
        // names the exact entry that was sent.
        Json identity = Json::object();
        // An identity that is not an object is dropped, but the key is erased either way. That
        // must happen before the digest, or the hash would cover a field the client is never
        // given.
        if (prompt.contains("_prompt_identity")) {
            if (prompt["_prompt_identity"].is_object())
                identity = prompt["_prompt_identity"];
            prompt.erase("_prompt_identity");
        }
        // Replaces any request_hash the identity brought along.
        identity["request_hash"] = prompts::digest(prompt).toStdString();
        // Stored before the image rules and the call, so a request that fails in either still says
        // which prompt it was for.
        result["prompt_identity"] = identity;

        // A text-only request has to say so twice, in the request and in its prompt, and carry no
        // image. A request without the flag needs at least one image, so a lost image list cannot
        // pass as a text-only request.
        if (textOnly) {
            if (!images.isEmpty() || !(prompt.contains("text_only") && prompt["text_only"].is_boolean()
                                       && prompt["text_only"].get<bool>()))
                throw InvalidValueError(QStringLiteral("Invalid text-only worker request"));
        } else if (images.isEmpty()) {
            throw InvalidValueError(QStringLiteral("At least one image is required"));
        }

        AIClient client(settings);
        RequestOptions options;
        options.verificationCandidate = candidate;
        options.requestTimeoutSeconds = requestTimeoutSeconds;
        options.requestId = requestId;
        // Text-only passes no list at all instead of an empty one.
        const Json answer = client.extract_and_format(textOnly ? std::nullopt : std::optional<QList<PngImage>>(images),
                                                      prompt, stage, options);

        // The client's last id wins, then the id the caller gave; with neither, the field is null.
        result["request_id"] = !client.last_request_id().isEmpty() ? Json(client.last_request_id().toStdString())
                               : requestId.isEmpty()                ? Json()
                                                                    : Json(requestId.toStdString());
        if (!client.last_transport().empty())
            result["transport"] = client.last_transport();
        // A non-empty code in the answer itself takes precedence over the one the client kept.
        QString errorCode = client.last_error_code();
        if (answer.is_object() && answer.contains("error_code") && answer["error_code"].is_string()
            && !answer["error_code"].get<std::string>().empty())
            errorCode = text(answer["error_code"]);
        if (!errorCode.isEmpty())
            result["error_code"] = errorCode.toStdString();

        // The answer may be a bare string or an object. Anything else leaves these at their
        // defaults, and the empty text then makes the request a failure below.
        QString answerText;
        Json functionCall;
        Json functionCalls = Json::array();
        Json sources = Json::array();
        if (answer.is_string()) {
            answerText = text(answer);
        } else if (answer.is_object()) {
            answerText = text(answer.value("text", Json()));
            // Anything but an object becomes null, so the later is_object() tests alone tell
            // whether there is a call.
            functionCall = answer.value("function_call", Json());
            if (!functionCall.is_object())
                functionCall = Json();
            functionCalls = answer.value("function_calls", Json::array());
            if (!functionCalls.is_array())
                functionCalls = Json::array();
            sources = answer.value("grounding_sources", Json::array());
            if (!sources.is_array())
                sources = Json::array();
        }
        result["text"] = answerText.toStdString();
        // The key appears only for a truncated answer; it is not written as false.
        if (answer.is_object() && answer.value("truncated", false) == true)
            result["truncated"] = true;
        result["function_call"] = functionCall;
        result["function_calls"] = functionCalls;
        result["grounding_sources"] = sources;

        Json names = Json::array();
        // One entry for each call, null where a call has no name or is no object, so the positions
        // match function_calls.
        for (const Json& call : functionCalls)
            names.push_back(call.is_object() ? call.value("name", Json()) : Json());
        Json diagnostics = Json::object();
        diagnostics["specimen_stage"] = stage_name(stage).toStdString();
        diagnostics["prompt_identity"] = identity;
        diagnostics["model"] = client.model().toStdString();
        diagnostics["response_seconds"] = client.response_seconds() ? Json(*client.response_seconds()) : Json();
        diagnostics["image_count"] = images.size();
        // Counts code points, not UTF-16 units: an emoji outside the basic plane counts as 1 here
        // and as 2 in QString::size().
        diagnostics["text_length"] = answerText.toUcs4().size();
        diagnostics["function_call_names"] = names;
        diagnostics["selected_function_call"] = functionCall.is_object() ? functionCall.value("name", Json()) : Json();
        diagnostics["grounding_source_count"] = sources.size();
        result["diagnostics"] = diagnostics;

        // A function call is looked at first, because an answer that consists of a call may have
        // no text, and empty text alone would count as a failure.
        if (functionCall.is_object()) {
            result["status"] = "ok";
        } else if (is_failure_text(answerText)) {
            // The failure text goes in `error` only: a caller reading `text`
            // must never take an error message for an answer.
            result["status"] = "error";
            result["error"] = answerText.toStdString();
            result["text"] = "";
        } else {
            result["status"] = "ok";
        }
    } catch (const std::exception& e) {
        result["status"] = "error";
        result["error"] = QString(QStringLiteral("AI worker exception: ") + QString::fromUtf8(e.what())).toStdString();
    } catch (...) {
        // Catches what does not derive from std::exception, so there is no message to pass on.
        result["status"] = "error";
        result["error"] = "AI worker exception: unknown failure";
    }
}

} // namespace qo::ai
