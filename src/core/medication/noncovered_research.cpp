/*
 * Turns the medication names chosen for a document into ingredient data backed by source links,
 * and writes that data into the prompt for the document. noncovered_medication_context is the way
 * in: it reuses research carried in the document context when that covers the names, otherwise
 * runs the research, then builds the prompt. Research tries the permit service first when the
 * settings enable it, and falls back to two worker calls: a web search, then a conversion of its
 * report to JSON. Names are matched after whitespace collapsing and case folding, so cleaning,
 * coverage check and final lookup must keep the same folding. Failures leave as exceptions.
 */
#include "core/medication/noncovered_research.h"

#include "base/case_fold.h"
#include "base/errors.h"
#include "core/ai/worker_failure_text.h"
#include "core/medication/medication_lookup.h"
#include "core/medication/mfds_client.h"
#include "core/prompts/prompt_pack.h"
#include "core/relay/request_outcome.h"
#include "utils/logging.h"
#include "utils/settings.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace qo::medication {

namespace {

QString jsonText(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// Has to give the same key as clean_medication_names followed by casefold, because the coverage
// check compares the two forms directly.
QString foldedName(const QString& name) { return qo::casefold(collapse_whitespace(name)); }

// A list holding at least one text that is not blank (nulls do not count).
bool hasIngredients(const Json& product)
{
    const Json& ingredients = json::member(product, "ingredients");
    if (!ingredients.is_array())
        return false;
    for (const Json& value : ingredients)
        if (value.is_string() && !jsonText(value).trimmed().isEmpty())
            return true;
    return false;
}

// One entry with a non-blank url is enough; malformed entries beside it are skipped, not rejected.
bool hasSourceUrl(const Json& sources)
{
    if (!sources.is_array())
        return false;
    for (const Json& source : sources)
        if (source.is_object() && !json::stringValue(source, "url").trimmed().isEmpty())
            return true;
    return false;
}

// Names A and B give "- A", a line break and "- B", with no break at the end, so callers start
// whatever follows with their own line break.
QString nameLines(const QStringList& names)
{
    QStringList lines;
    for (const QString& name : names)
        lines << QStringLiteral("- ") + name;
    return lines.join(u'\n');
}

// A text-only request; the settings never ask for a record save.
Json textOnlyPrompt(Json prompt, bool search)
{
    // The prompt was taken by value, so the edits below stay out of the caller's configuration;
    // anything but an object is replaced because keys are set on it.
    if (!prompt.is_object())
        prompt = Json::object();
    prompt["text_only"] = true;
    prompt["google_search"] = search;
    // The research reads sources from the answer's grounding_sources(), so the report text need
    // not repeat them.
    prompt["append_grounding_sources"] = false;
    return prompt;
}

ai::WorkerAnswer runWorker(const ResearchHost& host, const Json& prompt, const settings::Settings& config,
                           int timeoutSeconds)
{
    // The host supplies the call options; only the timeout is set per pass.
    ai::WorkerCall call = host.worker_call();
    call.timeoutSeconds = timeoutSeconds;
    // The worker gets the whole file, with no record save.
    const settings::Settings withoutSave = config.with_save_specimen(false);
    return host.run_worker(std::nullopt, prompt, withoutSave, ai::SpecimenStage::Prepare, call);
}

// A failed request, in its own words (the relay's for a relay failure),
// except one that may have reached the relay: the dialog has no status check
// to send the clinician to, so its words name the step the dialog offers.
MedicationRequestError requestFailure(const ai::WorkerAnswer& answer, const char* fallback)
{
    const QString& code = answer.error_code();
    // request_in_progress keeps its own failure text even when it is classed as possibly
    // delivered. In both branches the original code travels with the error.
    if (relay::delivery_of(code) == relay::Delivery::MayHaveArrived && code != u"request_in_progress")
        return MedicationRequestError(
            relay::may_have_arrived_words(relay::Work::Verification, relay::no_answer_cause(answer.transport())), code);
    return MedicationRequestError(ai::user_failure_text(answer, QString::fromUtf8(fallback)), code);
}

QString dateText(const std::optional<QDate>& today)
{
    return today.value_or(QDate::currentDate()).toString(QStringLiteral("yyyy-MM-dd"));
}

// Confines the second pass to the report of the first, so the sources kept from that search still
// stand behind the result.
const char* const kNormalizeSystem =
    "Normalize a grounded medication evidence report into strict JSON. Use only the supplied report; do not add "
    "facts, browse, or make patient-specific judgments. Resolve both exact products and active-ingredient/generic "
    "inputs. Never invent an exact product, dose, formulation, or manufacturer for an ingredient-level input.";

// The keys named here are the ones read back by the parser and the loop after it; renaming one
// means changing both sides.
const char* const kNormalizeShape =
    "Return exactly this JSON shape with no Markdown: "
    "{\"products\":[{\"input_name\":\"requested name exactly\",\"match_level\":\"product or ingredient\","
    "\"matched_product_name\":\"official product or standardized ingredient name\",\"manufacturer\":\"empty if "
    "ingredient-level\",\"ingredients\":[\"ingredient and amount when known\"],\"official_basis\":\"authorized role "
    "summary\"}],\"unresolved\":[]}";

// One entry in unresolved fails the whole research, so a plain ingredient name must not land there
// just for lacking a dose or maker. input_name must come back as requested because results are
// joined to the names by it.
const char* const kNormalizeRules =
    "Use match_level=product only when the report establishes an exact product. Use match_level=ingredient when the "
    "input is an active ingredient or generic name; leave manufacturer empty and do not mark it unresolved merely "
    "because formulation, dose, or manufacturer is absent. Put a requested name in unresolved only if the report "
    "establishes neither an exact product nor an active ingredient. Preserve each requested input_name exactly.";

} // namespace

// Keeps the order and the first spelling: "Aspirin  100" followed by "aspirin 100" gives the
// single entry "Aspirin 100". Cleaning an already cleaned list is harmless, which lets each
// function here clean its own input.
QStringList clean_medication_names(const QStringList& names)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& raw : names) {
        const QString name = collapse_whitespace(raw);
        if (name.isEmpty())
            continue;
        const QString folded = qo::casefold(name);
        if (seen.contains(folded))
            continue;
        seen.insert(folded);
        out << name;
    }
    return out;
}

// Anything but an array gives an empty list, and entries that are not text are dropped; callers
// treat an empty result as an error.
QStringList medication_names(const Json& list)
{
    QStringList names;
    if (list.is_array())
        for (const Json& value : list)
            if (value.is_string())
                names << jsonText(value);
    return clean_medication_names(names);
}

// True when the research has a source link and each requested name has a product with ingredients
// under the same folded name. Extra products do not matter. With A and B requested and only A
// covered, the answer is false; an empty request is also false, so it cannot pass for lack of
// names to check.
bool _medication_research_matches(const Json& medication_research, const QStringList& medications)
{
    const QStringList names = clean_medication_names(medications);
    if (names.isEmpty() || !medication_research.is_object())
        return false;
    if (!hasSourceUrl(json::member(medication_research, "grounding_sources")))
        return false;
    const Json& products = json::member(medication_research, "products");
    if (!products.is_array())
        return false;
    QSet<QString> covered;
    for (const Json& product : products) {
        // A product without a usable ingredient does not cover its name, which sends the caller on
        // to further research.
        if (!product.is_object() || !hasIngredients(product))
            continue;
        const Json& input = json::member(product, "input_name");
        if (input.is_string())
            covered.insert(foldedName(jsonText(input)));
    }
    for (const QString& name : names)
        if (!covered.contains(qo::casefold(name)))
            return false;
    return true;
}

// Accepts JSON wrapped in a code fence or surrounded by prose, and returns just products and
// unresolved, dropping other top-level keys. Product entries are not checked here; the caller
// filters them.
Json _parse_noncovered_medication_research(const QString& answer)
{
    QString text = answer.trimmed();
    if (text.startsWith(QLatin1String("```"))) {
        static const QRegularExpression opening(QStringLiteral("^```(?:json)?\\s*"),
                                                QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression closing(QStringLiteral("\\s*```$"));
        text.remove(opening);
        text.remove(closing);
    }
    const qsizetype start = text.indexOf(u'{');
    // Cutting from the first opening to the last closing brace turns "Result: {...} done" into the
    // object alone. A missing closing brace gives -1, so the one test below also covers that case
    // and a brace pair in the wrong order.
    const qsizetype end = text.lastIndexOf(u'}');
    if (start < 0 || end <= start)
        throw InvalidValueError(QStringLiteral("약제 검색 결과가 JSON 형식이 아닙니다."));
    const Json parsed = json::parse(text.mid(start, end - start + 1).toUtf8());
    if (!parsed.is_object())
        throw InvalidValueError(QStringLiteral("약제 검색 결과가 객체가 아닙니다."));
    // A missing or empty unresolved value counts as nothing unresolved, while products has no such
    // default and must be an array.
    Json unresolved = json::member(parsed, "unresolved");
    if (!json::truthy(unresolved))
        unresolved = Json::array();
    const Json& products = json::member(parsed, "products");
    if (!products.is_array() || !unresolved.is_array())
        throw InvalidValueError(QStringLiteral("약제 검색 결과 필드가 올바르지 않습니다."));
    return Json{{"products", products}, {"unresolved", unresolved}};
}

// Either returns data for all the names or throws; a partly resolved list is not handed back. The
// permit result is returned as it came, while the web result also carries the warnings gathered on
// the way.
Json _research_noncovered_medications(const QStringList& medications, const Json& prompt_config,
                                      const settings::Settings& config, const ResearchHost& host)
{
    const QStringList names = clean_medication_names(medications);
    if (names.isEmpty())
        throw InvalidValueError(QStringLiteral("검색할 약제명이 없습니다."));

    Json warnings = Json::array();
    if (config.mfds_direct_api()) {
        try {
            const Json permit = research_medications_from_env(names);
            const Json& unresolved = json::member(permit, "unresolved");
            const bool noneUnresolved = !unresolved.is_array() || unresolved.empty();
            // An empty unresolved list is not enough: a product found without ingredients or a
            // result without a source link still goes to the web search.
            if (noneUnresolved && _medication_research_matches(permit, names)) {
                QO_LOG_INFO(QStringLiteral("Medication verification completed with the direct MFDS API"));
                return permit;
            }
            QStringList missing;
            if (unresolved.is_array())
                for (const Json& name : unresolved)
                    missing << jsonText(name);
            // Products the permit service did find are not merged in; the search below runs again
            // for the full list of names.
            warnings.push_back(toStd(QStringLiteral("식약처 공식 API에서 일부 품목을 찾지 못해 인터넷 검색으로 보완했습니다: ")
                                     + missing.join(QStringLiteral(", "))));
        } catch (const MFDSAPIError& e) {
            // Only MFDSAPIError leads on to the web search; any other exception ends the research.
            warnings.push_back(
                toStd(QStringLiteral("식약처 공식 API를 사용할 수 없어 인터넷 검색으로 대체했습니다: ") + e.message()));
        }
    }

    // Pass 1: a grounded web search over the names and their search hints.
    Json search = textOnlyPrompt(prompt_config, true);
    QString user = json::stringValue(search, "user");
    user += QStringLiteral("\n\n[CURRENT APPROVAL CHECK DATE]\n") + dateText(host.today())
            + QStringLiteral(" (Asia/Seoul)\n");
    user += QStringLiteral("\n\n[검색할 약제명 — 제품명 또는 성분 일반명, 환자정보 없음]\n") + nameLines(names);
    // The candidates are labelled as search terms, not evidence, so that a guessed spelling or
    // generic name is not reported as a finding.
    user += QStringLiteral("\n\n[정확명부터 일반명까지의 검색 후보 — 사실 근거가 아니며 검색어로만 사용]\n")
            + format_search_candidate_context(names);
    search["user"] = toStd(user);
    const ai::WorkerAnswer report = runWorker(host, search, config, 120);
    if (!report.ok())
        throw requestFailure(report, "약제 검색 API 호출에 실패했습니다.");
    // These sources belong to the final result, since the second pass does not search. An answer
    // without them is refused however complete its text looks.
    const Json& sources = report.grounding_sources();
    if (!sources.is_array() || sources.empty())
        throw InvalidValueError(QStringLiteral("공식 검색 근거 URL을 확인하지 못했습니다."));

    // Pass 2: the report as strict JSON, without browsing.
    Json normalize = textOnlyPrompt(Json::object(), false);
    normalize["system"] = kNormalizeSystem;
    normalize["user"] = toStd(QString::fromUtf8(kNormalizeShape) + u'\n' + QString::fromUtf8(kNormalizeRules)
                              + QStringLiteral("\n\n[REQUESTED MEDICATION NAMES]\n") + nameLines(names)
                              + QStringLiteral("\n\n[GROUNDED EVIDENCE REPORT]\n") + report.text());
    const ai::WorkerAnswer normalized = runWorker(host, normalize, config, 90);
    if (!normalized.ok())
        throw requestFailure(normalized, "약제 검색 결과 정규화에 실패했습니다.");
    const Json parsed = _parse_noncovered_medication_research(normalized.text());
    if (!parsed["unresolved"].empty())
        throw InvalidValueError(QStringLiteral("제품명 또는 공식 성분을 확정하지 못했습니다."));

    QHash<QString, Json> byName;
    // Each product is copied because match_level is rewritten below. Entries lacking ingredients
    // or a name are skipped and then show up as missing.
    for (Json product : parsed["products"]) {
        if (!product.is_object() || !hasIngredients(product))
            continue;
        const QString input = collapse_whitespace(json::stringValue(product, "input_name"));
        if (input.isEmpty())
            continue;
        // A level other than the two known words is derived from the manufacturer: "exact" with a
        // maker named becomes product, with a blank maker it becomes ingredient.
        QString level = json::stringValue(product, "match_level").trimmed().toLower();
        if (level != QLatin1String("product") && level != QLatin1String("ingredient"))
            level = json::stringValue(product, "manufacturer").trimmed().isEmpty() ? QStringLiteral("ingredient")
                                                                                   : QStringLiteral("product");
        product["match_level"] = toStd(level);
        // If two products carry the same folded name, the later one replaces the earlier.
        byName.insert(qo::casefold(input), product);
    }
    // Walking the requested names puts the products in request order and leaves out those nobody
    // asked for.
    Json products = Json::array();
    QStringList missing;
    for (const QString& name : names) {
        const auto it = byName.constFind(qo::casefold(name));
        if (it == byName.constEnd())
            missing << name;
        else
            products.push_back(*it);
    }
    if (!missing.isEmpty())
        throw InvalidValueError(QStringLiteral("일부 제품의 공식 성분을 확인하지 못했습니다: ")
                                + missing.join(QStringLiteral(", ")));
    return Json{{"products", products}, {"grounding_sources", sources}, {"warnings", warnings}};
}

Json _with_noncovered_medication_context(const Json& prompt_config, const Json& document_context,
                                         const Json& medication_research, std::optional<QDate> today)
{
    const QStringList names = medication_names(json::member(document_context, "medications"));
    if (names.isEmpty())
        throw InvalidValueError(QStringLiteral("비급여 소견서에 포함할 약제를 선택해야 합니다."));
    const Json& products = json::member(medication_research, "products");
    const Json& sources = json::member(medication_research, "grounding_sources");
    // Checked again here because this function takes the research as an argument and must not
    // build a prompt without both products and sources.
    if (!json::truthy(products) || !json::truthy(sources) || !products.is_array() || !sources.is_array())
        throw InvalidValueError(QStringLiteral("공식 제품 성분 검색 근거가 필요합니다."));

    json::DumpOptions readable;
    readable.ensureAscii = false;
    readable.indent = 2;

    Json prompt = prompt_config.is_object() ? prompt_config : Json::object();
    QString user = json::stringValue(prompt, "user");
    user += QStringLiteral("\n\n[작성 기준일]\n") + dateText(today) + QStringLiteral(" (Asia/Seoul 오늘 날짜)\n");
    user += QStringLiteral("\n[작성자가 소견서에 포함하도록 선택한 비급여 약제 — 제품명 입력값]\n") + nameLines(names);
    // Tells the writer that being selected is not proof of administration, and that dose, route
    // and date may come only from the captured screen.
    user += QStringLiteral("\n- 위 입력은 작성자가 선택한 문서 작성 대상 약제이다. 별도의 투여 확인을 받은 것으로 서술하지 "
                           "않는다. 다만 용량·경로·투여일은 캡처 화면에 보일 때만 쓴다.\n");
    user += QStringLiteral("\n[환자정보 없이 별도 검색하여 확인한 공식 제품·성분 정보]\n")
            + QString::fromStdString(json::dumps(products, readable)) + u'\n';
    prompt["user"] = toStd(user);
    // The evidence is already in the prompt, so the document is written without a new search and
    // the sources travel in their own field.
    prompt["google_search"] = false;
    prompt["append_grounding_sources"] = false;
    prompt["external_grounding_document"] = true;
    prompt["grounding_sources"] = sources;
    // Repeats the names and products from the user text as structured data, so both must come from
    // the same values.
    prompt["verified_external_context"] = Json{{"selected_medications", json::stringArray(names)},
                                               {"selection_source", "clinician_input_dialog"},
                                               {"researched_products", products}};
    return prompt;
}

Json noncovered_medication_context(const Json& entry, const Json& document_context, const Json& pack,
                                   const settings::Settings& config, const ResearchHost& host)
{
    const QStringList names = medication_names(json::member(document_context, "medications"));
    // Checked before any research so that an empty selection fails without a network call.
    if (names.isEmpty())
        throw InvalidValueError(QStringLiteral("비급여 소견서에 포함할 약제를 선택해야 합니다."));
    Json research = json::member(document_context, "medication_research");
    // Matching against the current names means that research done for another selection is not
    // reused once a name has been added.
    if (_medication_research_matches(research, names)) {
        QO_LOG_INFO(QStringLiteral("Using medication research verified in the input dialog"));
    } else {
        const Json& prompt = json::member(pack, prompts::NONCOVERED_RESEARCH_KEY);
        research = _research_noncovered_medications(names, prompt.is_object() ? prompt : Json::object(), config,
                                                    host);
    }
    return _with_noncovered_medication_context(entry, document_context, research, host.today());
}

} // namespace qo::medication
