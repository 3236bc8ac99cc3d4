/*
 * Decides whether a prompt entry with its pictures may go out, composes the text for the pass,
 * wraps it in a payload and reduces the reply to one common answer form. build_request passes an
 * Ask and a RequestPlan through admit, composeTexts, joinPrompt and buildPayload in that order;
 * the first two can settle the plan early, so a caller has to look at `immediate` and
 * `refusalCode` before it uses `payload`. parse_response and parse_search_interaction work apart
 * from that path and share only the source helpers. Entries and replies are read through tolerant
 * lookups, so a missing or mistyped member mostly counts as absent.
 */
#include "core/ai/request_builder.h"

#include "core/ai/request_texts.h"
#include "core/prompts/auto_composition.h"
#include "core/records/panel_contracts.h"
#include "core/records/patient_link.h"
#include "core/records/specimen_tools.h"
#include "utils/logging.h"
#include "utils/model_catalog.h"

#include <QRandomGenerator>
#include <QSet>

namespace qo::ai {

namespace {

// A missing key and a non-object both read as false; for a present value json::truthy decides, so
// the member need not be a real boolean.
bool flag(const Json& object, const char* key)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && json::truthy(*it);
}

// Returns a copy, and null for a missing key or a non-object. That lets calls be nested, as in
// member(member(x, "content"), "parts"), with no check between them, but a caller can't tell an
// absent member from one that is null.
Json member(const Json& object, const char* key)
{
    if (!object.is_object())
        return Json();
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// JSON shown to the model: non-ASCII kept, indent 2.
QString readableJson(const Json& value)
{
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    return QString::fromStdString(json::dumps(value, options));
}

// A failure is a bare JSON string, not an object; the storage refusal in admit is the one
// immediate answer that carries an error_code.
Json failureText(const QString& text) { return Json(text.toStdString()); }

} // namespace

// A missing tag comes back as null and fails the string test, so only an exact match of the
// contract tag makes an entry a custom Auto.
bool is_basic_auto(const Json& prompt)
{
    const Json tag = member(prompt, "_auto_storage");
    return tag.is_string() && tag.get<std::string>() == PATIENT_STORAGE_CONTRACT;
}

// parse_response walks this list from the front, so a report or a review outranks an approval in
// the same reply, whichever the model wrote first. Changing the order changes which call wins.
const QStringList& selected_call_priority()
{
    static const QStringList order{
        QStringLiteral("report_incomplete_capture"), QStringLiteral("review_specimen_candidate"),
        QStringLiteral("report_missing_registration"), QStringLiteral("prepare_specimen_result"),
        QStringLiteral("approve_specimen_candidate")};
    return order;
}

// Passages A, C and E go out every time; B needs item 9, and D needs item 8 or 9. With only "8"
// checked the gate is A, C, D, E; with an empty list A, C, E; with no list at all, all five.
QString verification_gate(const std::optional<QStringList>& checked)
{
    const auto has = [&](const char* key) { return !checked || checked->contains(QLatin1String(key)); };
    QString gate = QString::fromUtf8(texts::VERIFICATION_PASSAGE_A) + u'\n';
    if (has("9"))
        gate += QString::fromUtf8(texts::VERIFICATION_PASSAGE_B) + u'\n';
    gate += QString::fromUtf8(texts::VERIFICATION_PASSAGE_C) + u'\n';
    if (has("8") || has("9"))
        gate += QString::fromUtf8(texts::VERIFICATION_PASSAGE_D) + u'\n';
    gate += QString::fromUtf8(texts::VERIFICATION_PASSAGE_E) + u'\n';
    return gate;
}

// Cuts the text between the two delimiters out of the entry's user prompt. An empty result means
// that no contract applies, either because the candidate is not a PCR one or because the prompt
// has no delimiters; composeTexts then adds no contract heading.
QString pcr_treatment_contract(const Json& prompt, const Json& candidate)
{
    if (!candidate.is_object())
        return {};
    const auto isPcr = [&](const char* key) {
        const Json v = member(candidate, key);
        return v.is_string() && v.get<std::string>() == "respiratory_pcr_panel";
    };
    // One sign is enough: the test itself, the save target, or a truthy panel_coverages on a
    // candidate filed under another name.
    if (!isPcr("test") && !isPcr("save_target") && !json::truthy(member(candidate, "panel_coverages")))
        return {};
    const QString user = json::stringValue(prompt, "user");
    const QString start = QString::fromUtf8(texts::PCR_CONTRACT_START);
    const QString end = QString::fromUtf8(texts::PCR_CONTRACT_END);
    const qsizetype starts = user.count(start);
    const qsizetype ends = user.count(end);
    if (starts == 0 && ends == 0)
        return {};
    const qsizetype from = user.indexOf(start);
    const qsizetype to = user.indexOf(end);
    // Each delimiter must occur exactly once, with the end at or after the close of the start. A
    // start of length 20 at position 100 and an end at 150 give mid(120, 30). An end that stands
    // before the start fails here too and reaches the throw.
    if (starts == 1 && ends == 1 && to >= from + start.size())
        return user.mid(from + start.size(), to - from - start.size()).trimmed();
    throw InvalidValueError(QStringLiteral("PCR treatment contract delimiters are incomplete or duplicated"));
}

// Only thinkingLevel is written; other members of generationConfig and thinkingConfig are carried
// over from the payload. A payload, or either nested member, that is not an object is replaced by
// an empty one.
Json apply_thinking_level(const Json& payload, const QString& level)
{
    Json out = payload.is_object() ? payload : Json::object();
    Json generation = out.contains("generationConfig") && out["generationConfig"].is_object() ? out["generationConfig"]
                                                                                               : Json::object();
    Json thinking = generation.contains("thinkingConfig") && generation["thinkingConfig"].is_object()
                        ? generation["thinkingConfig"]
                        : Json::object();
    // A level that is already there passes only if it is the same string; a value of another type
    // counts as a different level.
    const bool otherLevel = thinking.contains("thinkingLevel")
                            && !(thinking["thinkingLevel"].is_string()
                                 && thinking["thinkingLevel"].get<std::string>() == level.toStdString());
    // The mere presence of thinkingBudget is a conflict, whatever its value. The test comes before
    // the write below, which would otherwise hide a differing level.
    if (thinking.contains("thinkingBudget") || otherLevel)
        throw InvalidValueError(QStringLiteral("Request thinking conflicts with the approved local Gemini setting"));
    thinking["thinkingLevel"] = level.toStdString();
    generation["thinkingConfig"] = thinking;
    out["generationConfig"] = generation;
    return out;
}

namespace {

// What one request is about, settled before any text is put together.
struct Ask {
    bool custom = false;                 // a custom Auto: its own texts, no search
    std::optional<Json> candidate;       // the save candidate (never null)
    bool toolsEnabled = false;
    bool textOnly = false;
    QList<PngImage> pictures;
    bool search = false;
    std::optional<QStringList> checked;  // the checked Auto items (nothing: every item)
    bool registrationRead = false;       // a custom Auto's registration read
    bool byReference = false;            // images as markers, their texts in the plan
};

// What may be sent at all: patient content only while storing it is allowed,
// images unless the entry is text only, web search only on a model that
// allows it, and the time limit. False: the plan is settled (an answer at
// once or a refusal).
bool admit(const RequestContext& context, const std::optional<QList<PngImage>>& images, const Json& prompt,
           const RequestOptions& options, Ask& ask, RequestPlan& plan)
{
    // The candidate is settled first because the storage check below depends on it, and a JSON
    // null must not count as patient content.
    ask.custom = is_basic_auto(prompt);
    ask.candidate = options.verificationCandidate;
    if (ask.candidate && ask.candidate->is_null())
        ask.candidate.reset();

    // A save candidate is patient content: never sent while storing it is not allowed.
    if (ask.candidate && !context.storageAllowed) {
        plan.immediate = Json{{"text", "Error: Content storage is not authorized."}, {"error_code", "storage_not_allowed"}};
        return false;
    }
    // Storage permission is tested again here, so tools stay off without it even if a context was
    // filled with toolsEnabled alone.
    ask.toolsEnabled = context.toolsEnabled && context.storageAllowed;

    ask.textOnly = flag(prompt, "text_only");
    if (images && !(images->isEmpty() && ask.textOnly))
        ask.pictures = *images;
    ask.byReference = context.imagesByReference;
    // Only an entry that is not text_only needs a picture. A text_only entry may still bring some,
    // and they are kept.
    if (ask.pictures.isEmpty() && !ask.textOnly) {
        plan.immediate = failureText(QStringLiteral("Error: No image provided."));
        return false;
    }
    plan.imageCount = static_cast<int>(ask.pictures.size());

    // A custom Auto never searches: it is the user's own prompt, sent as written.
    ask.search = flag(prompt, "google_search") && !ask.custom;
    // These refusals set a code instead of an answer text, and they depend on the configured
    // model. A custom Auto gets past them even with google_search set, since its search flag is
    // already off.
    if (ask.search) {
        if (context.model == QLatin1String(models::DEEPSEEK_MODEL) || models::is_bizrouter_model(context.model)) {
            plan.refusalCode = QStringLiteral("model_search_disabled");
            return false;
        }
        if (models::is_hospital_model(context.model)) {
            plan.refusalCode = QStringLiteral("hospital_search_disabled");
            return false;
        }
    }

    plan.timeoutSeconds = ask.search ? 90 : 60;
    // Both ends of the range are allowed: 1 and 180 pass, 0 and 181 are refused. The refusal
    // leaves the default in the plan, which doesn't matter because nothing is sent.
    if (options.requestTimeoutSeconds) {
        const int t = *options.requestTimeoutSeconds;
        if (t < 1 || t > 180) {
            plan.immediate = failureText(QStringLiteral("Error: Request timeout must be an integer from 1 to 180 seconds."));
            return false;
        }
        plan.timeoutSeconds = t;
    }
    return true;
}

// The system and user texts for the entry and the pass. False: the plan is
// settled with a failure text.
bool composeTexts(const Json& prompt, SpecimenStage stage, const Ask& ask, QString& system, QString& user,
                  RequestPlan& plan)
{
    // The entry's own texts are the starting point, and the branches below add to them or replace
    // them. An ordinary entry on the registration pass, or on the save pass without tools, matches
    // no branch and keeps them as read.
    system = json::stringValue(prompt, "system");
    user = json::stringValue(prompt, "user");

    // Storage routing of the default Auto and documents: only on the first
    // pass, and only while the candidate tool goes with it.
    const QString routing = json::stringValue(prompt, "specimen_routing");
    if (!ask.custom && ask.toolsEnabled && !routing.trimmed().isEmpty() && stage == SpecimenStage::Prepare) {
        QString first = routing;
        // The name is swapped to the first pass's tool. save_specimen_result is not in
        // selected_call_priority, so a call by that name would never be selected.
        first.replace(QStringLiteral("save_specimen_result"), QStringLiteral("prepare_specimen_result"));
        // Appended before the first-pass lead is put in front, so the final order is gate,
        // medication block, review feedback, user prompt, routing.
        user += QStringLiteral("\n\n") + first;
    }

    // Both rule blocks go out exactly as their builders made them.
    QString reviewFeedback = json::stringValue(prompt, "review_feedback");
    // Blank feedback is dropped so that it adds no stray gap; other feedback keeps its own leading
    // and trailing space.
    if (reviewFeedback.trimmed().isEmpty())
        reviewFeedback.clear();
    const bool externalGrounding = flag(prompt, "external_grounding_document");
    Json verifiedContext = member(prompt, "verified_external_context");
    // An absent context is shown to the model as {} and not as null.
    if (verifiedContext.is_null())
        verifiedContext = Json::object();

    if (ask.custom) {
        // The registration read and the save pass ask only for the patient
        // link; the first pass (and a sample run) sends the Auto as written.
        if (ask.registrationRead || stage == SpecimenStage::Save) {
            // The save pass has nothing to check without a candidate object, so it stops here. A
            // registration read on another pass needs none and hands storage_prompt nothing.
            if (stage == SpecimenStage::Save && !(ask.candidate && ask.candidate->is_object())) {
                plan.immediate = failureText(QStringLiteral("Error: Verification candidate is missing."));
                return false;
            }
            system = records::storage_prompt(stage == SpecimenStage::Save ? ask.candidate : std::nullopt);
            user = QString::fromUtf8(records::STORAGE_USER_TEXT);
        }
    } else if (stage == SpecimenStage::Prepare) {
        QString lead = QString::fromUtf8(texts::FIRST_PASS_GATE) + QStringLiteral("\n\n");
        if (externalGrounding)
            lead += QString::fromUtf8(texts::FIRST_PASS_MEDICATION_BLOCK) + u'\n' + readableJson(verifiedContext)
                    + QStringLiteral("\n\n");
        if (!reviewFeedback.isEmpty())
            lead += reviewFeedback + QStringLiteral("\n\n");
        user = lead + user;
    } else if (stage == SpecimenStage::Save && ask.toolsEnabled) {
        if (!(ask.candidate && ask.candidate->is_object())) {
            plan.immediate = failureText(QStringLiteral("Error: Verification candidate is missing."));
            return false;
        }
        QString rules = json::stringValue(prompt, "verification_rules");
        QString contract;
        // A broken delimiter pair in the prompt becomes a failure text here, so the exception does
        // not leave build_request and no request goes out with a partial contract.
        try {
            contract = pcr_treatment_contract(prompt, *ask.candidate);
        } catch (const std::exception& e) {
            plan.immediate = failureText(QStringLiteral("Error extracting text: ") + QString::fromUtf8(e.what()));
            return false;
        }
        if (!contract.isEmpty())
            rules += QString::fromUtf8(texts::TREATMENT_CONTRACT_HEADING) + contract;
        // The entry's system and user texts are both replaced on this pass. Of the user text only
        // the PCR contract survives, added to the rules above.
        system = QString::fromUtf8(texts::VERIFIER_SYSTEM);
        QString body;
        if (externalGrounding) {
            Json sources = member(prompt, "grounding_sources");
            if (sources.is_null())
                sources = Json::array();
            body += QString::fromUtf8(texts::VERIFICATION_MEDICATION_BLOCK) + u'\n' + readableJson(verifiedContext)
                    + QString::fromUtf8(texts::OFFICIAL_SOURCES_HEADING) + readableJson(sources) + QStringLiteral("\n\n");
        }
        // The body runs from instructions to data: medication block, gate, output contract,
        // feedback and, last, the candidate as JSON.
        body += verification_gate(ask.checked);
        if (!rules.trimmed().isEmpty())
            body += QString::fromUtf8(texts::OUTPUT_CONTRACT_HEADING) + rules + QStringLiteral("\n\n");
        if (!reviewFeedback.isEmpty())
            body += reviewFeedback + QStringLiteral("\n\n");
        body += readableJson(*ask.candidate);
        user = body;
    }
    return true;
}

// The system text (with the capture policy of pictures), the multi-image
// lead-in and the user text as the one prompt text.
QString joinPrompt(const Json& prompt, const Ask& ask, QString system, const QString& user)
{
    // The policy joins the system text, so it stands ahead of the lead-in and the user text.
    // Without pictures, without tools or for a custom Auto it is left out.
    if (!ask.pictures.isEmpty() && ask.toolsEnabled && !ask.custom) {
        const QString policy = records::pcr_capture_policy(ask.checked);
        if (!policy.isEmpty())
            system += QStringLiteral("\n\n") + policy;
    }

    QString leadIn;
    // The lead-in needs at least two pictures and is skipped whenever a candidate is present.
    // Rules that are not a string are passed on as nothing, not as an empty text.
    if (ask.pictures.size() > 1 && !ask.candidate && !ask.custom) {
        const Json rules = member(prompt, "multi_image_rules");
        leadIn = prompts::multi_image_prefix(static_cast<int>(ask.pictures.size()),
                                             rules.is_string() ? std::optional<QString>(QString::fromStdString(
                                                                     rules.get<std::string>()))
                                                               : std::nullopt);
    }
    return system.isEmpty() ? QString(leadIn + user) : QString(system + QStringLiteral("\n\n") + leadIn + user);
}

// The payload: a search interaction, or the contents with the images, then
// the function tools or web search (never both).
void buildPayload(const QString& fullPrompt, SpecimenStage stage, const Ask& ask, const RequestOptions& options,
                  RequestPlan& plan)
{
    // A search interaction carries only the joined text: the return comes before the images,
    // generationConfig and tools are added.
    if (ask.textOnly && ask.search) {
        plan.kind = QStringLiteral("search");
        plan.timeoutSeconds = 90;
        plan.payload = Json{{"input", fullPrompt.toStdString()}};
        return;
    }

    Json parts = Json::array();
    parts.push_back(Json{{"text", fullPrompt.toStdString()}});
    // By reference: a marker no prompt can contain stands in for each image.
    const QByteArray markerBase = ask.byReference
                                      ? "qo-inline-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16)
                                            + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + '-'
                                      : QByteArray();
    for (const PngImage& image : ask.pictures) {
        const QByteArray& data = image.toBase64();
        std::string text;
        if (ask.byReference) {
            // The index is the list's size before the append, so the markers end in -0, -1 and so
            // on, and match the order of the image parts.
            text = QByteArray(markerBase + QByteArray::number(plan.inlined.size())).toStdString();
            plan.inlined.append({text, data});
        } else {
            text.assign(data.constData(), static_cast<size_t>(data.size()));
        }
        parts.push_back(Json{{"inline_data", Json{{"mime_type", "image/png"}, {"data", std::move(text)}}}});
    }
    plan.payload = Json{{"contents", Json::array({Json{{"parts", std::move(parts)}}})}};
    if (options.generationConfig)
        plan.payload["generationConfig"] = *options.generationConfig;
    // A text_only entry that did not ask for search ends here with contents alone, even while
    // tools are enabled.
    if (ask.textOnly)
        return;

    // Tools win over search: an ordinary entry with both gets the function tools and no
    // google_search. A custom Auto on its plain first pass gets neither.
    if (ask.toolsEnabled && (!ask.custom || ask.registrationRead || stage == SpecimenStage::Save)) {
        const Json fragment = ask.custom ? records::storage_tools(stage == SpecimenStage::Save ? QStringLiteral("save")
                                                                                               : QStringLiteral("prepare"))
                                         : records::build_specimen_tools(stage_name(stage), ask.checked);
        // The defaults keep both members present, as [] and {}, when the fragment lacks them.
        plan.payload["tools"] = fragment.value("tools", Json::array());
        plan.payload["toolConfig"] = fragment.value("toolConfig", Json::object());
    } else if (ask.search) {
        plan.payload["tools"] = Json::array({Json{{"google_search", Json::object()}}});
    }
}

} // namespace

RequestPlan build_request(const RequestContext& context, const std::optional<QList<PngImage>>& images,
                          const Json& prompt, SpecimenStage stage, const RequestOptions& options)
{
    RequestPlan plan;
    // Sources are appended unless the entry says otherwise: a missing member counts as yes, a
    // present one is judged by truthiness.
    plan.appendGroundingSources = !(prompt.is_object() && prompt.contains("append_grounding_sources"))
                                  || json::truthy(prompt["append_grounding_sources"]);
    Ask ask;
    if (!admit(context, images, prompt, options, ask, plan))
        return plan;
    // Both fields must be set before the texts are composed: the gate and the capture policy read
    // `checked`, and the custom branch reads `registrationRead`.
    ask.checked = prompts::auto_keys(prompt);
    ask.registrationRead = ask.custom && flag(prompt, "_auto_registration");

    QString system;
    QString user;
    if (!composeTexts(prompt, stage, ask, system, user, plan))
        return plan;
    buildPayload(joinPrompt(prompt, ask, system, user), stage, ask, options, plan);
    return plan;
}

namespace {

QString groundingBlock(const Json& sources)
{
    // Relies on addSource having stored title and url as strings; get would throw on another type.
    QStringList lines;
    for (const Json& s : sources)
        lines << QStringLiteral("- ") + QString::fromStdString(s["title"].get<std::string>()) + QStringLiteral(": ")
                     + QString::fromStdString(s["url"].get<std::string>());
    return QString::fromUtf8(texts::GROUNDING_BLOCK_HEADING) + lines.join(u'\n');
}

// Adds one source unless its URL is blank or already listed, up to `limit`.
void addSource(Json& sources, QSet<QString>& seen, const Json& url, const Json& title, const char* fallbackTitle,
               int limit)
{
    if (!url.is_string() || static_cast<int>(sources.size()) >= limit)
        return;
    // Duplicates are compared after trimming, so the same link with stray spaces counts once, and
    // the title seen first is kept.
    const QString link = QString::fromStdString(url.get<std::string>()).trimmed();
    if (link.isEmpty() || seen.contains(link))
        return;
    seen.insert(link);
    QString name = title.is_string() ? QString::fromStdString(title.get<std::string>()).trimmed() : QString();
    if (name.isEmpty())
        name = QString::fromUtf8(fallbackTitle);
    sources.push_back(Json{{"title", name.toStdString()}, {"url", link.toStdString()}});
}

} // namespace

// Never fails on a missing content or parts member: the answer then has empty text, no calls and a
// null function_call.
Json parse_response(const Json& candidate, bool appendGroundingSources)
{
    Json calls = Json::array();
    QString text;
    const Json parts = member(member(candidate, "content"), "parts");
    if (parts.is_array()) {
        for (const Json& part : parts) {
            if (!part.is_object())
                continue;
            // A part with a functionCall object counts as a call only, and text in the same part
            // is not read.
            if (part.contains("functionCall") && part["functionCall"].is_object()) {
                const Json& call = part["functionCall"];
                const Json name = member(call, "name");
                Json args = member(call, "args");
                if (args.is_null())
                    args = Json::object();
                // A name that is not a string becomes "", which lets the selection below read
                // every name as a string and matches no entry in the priority list.
                calls.push_back(Json{{"name", name.is_string() ? name : Json("")}, {"args", args}, {"id", member(call, "id")}});
            } else if (part.contains("text") && part["text"].is_string()) {
                text += QString::fromStdString(part["text"].get<std::string>());
            }
        }
    }

    Json sources = Json::array();
    QSet<QString> seen;
    const Json chunks = member(member(candidate, "groundingMetadata"), "groundingChunks");
    if (chunks.is_array()) {
        for (const Json& chunk : chunks) {
            const Json web = member(chunk, "web");
            addSource(sources, seen, member(web, "uri"), member(web, "title"), texts::DEFAULT_SOURCE_TITLE, 5);
        }
    }

    // Trimmed before the source block is added, so the model's trailing blank lines don't end up
    // between the answer and the heading.
    text = text.trimmed();
    if (!sources.empty() && appendGroundingSources)
        text += groundingBlock(sources);

    Json selected;
    // The outer loop follows the priority and the inner one the reply. For
    // [approve_specimen_candidate, review_specimen_candidate] the review is found first and
    // selected; of two calls with the same name the earlier one wins.
    for (const QString& name : selected_call_priority()) {
        for (const Json& call : calls) {
            if (call["name"].get<std::string>() == name.toStdString()) {
                selected = call;
                break;
            }
        }
        if (!selected.is_null())
            break;
    }
    // Only the count and the selected name are logged; the arguments, which can hold patient
    // content, stay out.
    if (calls.size() > 1)
        QO_LOG_INFO(QStringLiteral("Model returned %1 function calls; selected=%2")
                        .arg(calls.size())
                        .arg(selected.is_null() ? QStringLiteral("none")
                                                : QString::fromStdString(selected["name"].get<std::string>())));

    return Json{{"text", text.toStdString()},
                {"function_call", selected},
                {"function_calls", calls},
                {"grounding_sources", sources}};
}

std::optional<Json> parse_search_interaction(const Json& data, bool appendGroundingSources)
{
    const Json steps = member(data, "steps");
    // Only a missing or mistyped `steps` means another reply shape. An empty array is a valid
    // answer with empty text and a search count of 0.
    if (!steps.is_array())
        return std::nullopt;
    int searchCalls = 0;
    QString text;
    Json sources = Json::array();
    QSet<QString> seen;
    for (const Json& step : steps) {
        const Json type = member(step, "type");
        if (!type.is_string())
            continue;
        if (type.get<std::string>() == "google_search_call") {
            ++searchCalls;
            continue;
        }
        if (type.get<std::string>() != "model_output")
            continue;
        const Json blocks = member(step, "content");
        if (!blocks.is_array())
            continue;
        for (const Json& block : blocks) {
            const Json blockType = member(block, "type");
            if (!blockType.is_string() || blockType.get<std::string>() != "text")
                continue;
            const Json piece = member(block, "text");
            // Text is taken before the annotations are looked at, so a block without citations
            // still adds its words.
            if (piece.is_string())
                text += QString::fromStdString(piece.get<std::string>());
            const Json annotations = member(block, "annotations");
            if (!annotations.is_array())
                continue;
            for (const Json& annotation : annotations) {
                const Json annotationType = member(annotation, "type");
                // Citations from all blocks share one list and one `seen` set, so the limit of 8
                // and the duplicate check cover the whole reply, not each block.
                if (annotationType.is_string() && annotationType.get<std::string>() == "url_citation")
                    addSource(sources, seen, member(annotation, "url"), member(annotation, "title"),
                              texts::DEFAULT_SEARCH_SOURCE_TITLE, 8);
            }
        }
    }
    text = text.trimmed();
    if (!sources.empty() && appendGroundingSources)
        text += groundingBlock(sources);
    return Json{{"text", text.toStdString()},
                {"function_call", nullptr},
                {"function_calls", Json::array()},
                {"grounding_sources", sources},
                {"search_call_count", searchCalls}};
}

} // namespace qo::ai
