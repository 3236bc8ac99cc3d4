/*
 * Loads, cleans, changes and saves the favorites, recent names and per-name research, and merges
 * and prints research records. A state is passed by value: the update functions return a cleaned
 * copy, and the disk changes only when a caller hands a state to save_medication_state. Names meet
 * by one key throughout, whitespace-collapsed and case-folded. _medication_research_matches
 * decides whether research is complete for its names, and it is asked when cache entries are read,
 * stored and looked up, and before a report is written.
 */
#include "core/medication/medication_state.h"

#include "base/case_fold.h"
#include "base/durable_file.h"
#include "core/medication/medication_english.h"
#include "core/medication/medication_lookup.h"
#include "core/medication/noncovered_research.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/storage_policy.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace qo::medication {

namespace {

QString text(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }
std::string std8(const QString& value) { return value.toStdString(); }
// The comparison key of a name. Cache keys, favorites and product lookups must all use this same
// folding, or a name stored in one spelling is not found in another.
QString folded(const QString& name) { return qo::casefold(collapse_whitespace(name)); }

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

// Rebuilds the cache from JSON and trusts no stored key: the key is folded anew from the entry's
// "name", and the object key serves only when that name is blank. An entry is dropped when its
// research does not match its one name. If two entries fold to the same key, the later one
// replaces the content but keeps the earlier one's place.
std::vector<std::pair<QString, MedicationCacheEntry>> sanitizeCache(const Json& cache)
{
    std::vector<std::pair<QString, MedicationCacheEntry>> out;
    if (!cache.is_object())
        return out;
    // Holds positions in `out`, not pointers, because emplace_back may move the elements.
    QHash<QString, size_t> at;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!it.value().is_object())
            continue;
        QString name = collapse_whitespace(json::stringValue(it.value(), "name"));
        if (name.isEmpty())
            name = collapse_whitespace(QString::fromStdString(it.key()));
        const Json& research = json::member(it.value(), "research");
        if (name.isEmpty() || !_medication_research_matches(research, {name}))
            continue;
        MedicationCacheEntry entry{name, json::stringValue(it.value(), "saved_at").trimmed(), research};
        const QString key = qo::casefold(name);
        if (const auto found = at.constFind(key); found != at.constEnd()) {
            out[*found].second = std::move(entry);
        } else {
            // Must run before emplace_back: the size at this moment is the index the new element
            // is about to get.
            at.insert(key, out.size());
            out.emplace_back(key, std::move(entry));
        }
    }
    return out;
}

Json cacheToJson(const std::vector<std::pair<QString, MedicationCacheEntry>>& cache)
{
    Json out = Json::object();
    for (const auto& [key, entry] : cache)
        out[std8(key)] = Json{{"name", std8(entry.name)}, {"saved_at", std8(entry.saved_at)}, {"research", entry.research}};
    return out;
}

// Sends the cache through JSON and back so that a state built in memory passes the same checks as
// one read from a file.
MedicationState normalized(const MedicationState& state)
{
    MedicationState out;
    out.favorites = clean_name_list(state.favorites);
    out.recent = clean_name_list(state.recent).mid(0, MAX_RECENT);
    out.research_cache = sanitizeCache(cacheToJson(state.research_cache));
    return out;
}

} // namespace

// A run such as ", ;" leaves a part holding just a space, which SkipEmptyParts keeps;
// clean_medication_names is what drops it.
QStringList split_medication_names(const QString& value)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\r\\n]+"));
    return clean_medication_names(value.split(separators, Qt::SkipEmptyParts));
}

// Joining and splitting again means an element that itself holds a separator becomes several
// names: {"A, B", "C"} gives A, B, C. No cleaned name therefore contains a comma, semicolon or
// line break.
QStringList clean_name_list(const QStringList& names) { return split_medication_names(names.join(u'\n')); }

// Elements that are neither text nor null are taken as their JSON text, so the number 12 becomes
// the name "12". Null becomes an empty text, which the cleaning then drops.
QStringList _clean_name_list(const Json& list)
{
    QStringList texts;
    if (!list.is_array())
        return texts;
    for (const Json& value : list) {
        if (value.is_string())
            texts << text(value);
        else if (value.is_null())
            texts << QString();
        else
            texts << QString::fromStdString(value.dump());
    }
    return clean_name_list(texts);
}

QString normalize_medication_paste(const QString& value) { return split_medication_names(value).join(QStringLiteral(", ")); }

// The pointer leads into research_cache, so it holds only while the state lives and its cache is
// not changed. Null means that the name has no entry.
const MedicationCacheEntry* MedicationState::cached(const QString& name) const
{
    const QString key = folded(name);
    for (const auto& [k, entry] : research_cache)
        if (k == key)
            return &entry;
    return nullptr;
}

// Folds each favorite as it compares, so it also works on a list that has not been cleaned.
bool MedicationState::isFavorite(const QString& name) const
{
    const QString key = folded(name);
    return std::any_of(favorites.begin(), favorites.end(), [&](const QString& f) { return folded(f) == key; });
}

// The empty path is the signal that storing is off: load_medication_state answers it with an empty
// state and save_medication_state with no write.
QString medication_state_path()
{
    if (!storage::storage_allowed())
        return {};
    return paths::resolve_user_data_file(QString::fromLatin1(STATE_FILE_NAME), paths::get_base_dir());
}

// The version number is not looked at. Each field is cleaned on its own, so one of the wrong type
// comes out empty without costing the others.
MedicationState state_from_json(const Json& document)
{
    MedicationState state;
    if (!document.is_object())
        return state;
    state.favorites = _clean_name_list(json::member(document, "favorites"));
    // Repeats are dropped before the cut, so 13 names with one repeat still fill all 12 places.
    state.recent = _clean_name_list(json::member(document, "recent")).mid(0, MAX_RECENT);
    state.research_cache = sanitizeCache(json::member(document, "research_cache"));
    return state;
}

// Cleans once more on the way out, so the file keeps the rules even when the caller put the state
// together by hand.
Json state_to_json(const MedicationState& state)
{
    const MedicationState clean = normalized(state);
    return Json{{"version", STATE_VERSION},
                {"favorites", json::stringArray(clean.favorites)},
                {"recent", json::stringArray(clean.recent)},
                {"research_cache", cacheToJson(clean.research_cache)}};
}

MedicationState load_medication_state(const QString& path)
{
    if (path.isEmpty())
        return {};
    const std::optional<Json> document = json::readObjectFile(path, json::GROWING_STATE_FILE_BYTES);
    return document ? state_from_json(*document) : MedicationState{};
}

// Asks about storage again, so a path obtained while storing was allowed writes nothing once it no
// longer is.
void save_medication_state(const QString& path, const MedicationState& state)
{
    if (path.isEmpty() || !storage::storage_allowed())
        return;
    // The folder may not exist yet at the first save.
    QDir().mkpath(QFileInfo(path).absolutePath());
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    QByteArray bytes = json::dumpsBytes(state_to_json(state), options);
    bytes.append('\n');
    durable::write_file(path, bytes);
}

MedicationState update_recent_medications(const MedicationState& state, const QStringList& names)
{
    MedicationState out = state;
    // The new names stand in front and the cleaning keeps the first of equal names, so a name used
    // again moves up: recent {A, B, C} with new {c} becomes {c, A, B}. The oldest names fall off
    // past 12.
    out.recent = clean_name_list(clean_name_list(names) + state.recent).mid(0, MAX_RECENT);
    return normalized(out);
}

// Splits one research record into an entry per name. It is all or nothing at the start: if the
// research does not match the whole list, no name is stored and the cleaned state comes back.
// After that each name's share must also match by itself, and a name that fails is passed over.
MedicationState cache_medication_research(const MedicationState& state, const Json& research, const QStringList& names)
{
    MedicationState out = normalized(state);
    const QStringList clean = clean_name_list(names);
    if (!_medication_research_matches(research, clean))
        return out;
    // Taken once, so the names stored by one call carry the same time.
    const QString savedAt = utcNow();
    for (const QString& name : clean) {
        // Merging for a single name picks out that name's product, but keeps every source of the
        // record, since sources are not tied to names. Warnings are not tied to names either, and
        // are taken out next.
        Json single = merge_medication_research({name}, {research});
        single.erase("warnings");
        if (!_medication_research_matches(single, {name}))
            continue;
        const QString key = qo::casefold(name);
        MedicationCacheEntry entry{name, savedAt, single};
        auto it = std::find_if(out.research_cache.begin(), out.research_cache.end(),
                               [&](const auto& pair) { return pair.first == key; });
        if (it != out.research_cache.end())
            it->second = std::move(entry);
        else
            out.research_cache.emplace_back(key, std::move(entry));
    }
    return out;
}

MedicationState remove_medication_state_entries(const MedicationState& state, StateField field,
                                                const QStringList& names)
{
    MedicationState out = normalized(state);
    QSet<QString> drop;
    for (const QString& name : clean_name_list(names))
        drop.insert(qo::casefold(name));
    // The lists hold names as displayed and need folding, while the cache keys below are already
    // folded because normalized rebuilt them.
    const auto dropped = [&](const QString& name) { return drop.contains(folded(name)); };
    switch (field) {
    case StateField::Favorites:
        out.favorites.removeIf(dropped);
        break;
    case StateField::Recent:
        out.recent.removeIf(dropped);
        break;
    case StateField::ResearchCache:
        std::erase_if(out.research_cache, [&](const auto& pair) { return drop.contains(pair.first); });
        break;
    }
    return out;
}

// Splits the names into those the cache can answer and those to research again. With
// `require_english`, one product lacking English ingredients is enough to count the name as
// missing, although its entry stays in the state.
std::pair<Json, QStringList> get_cached_medication_research(const MedicationState& state, const QStringList& names,
                                                            bool require_english)
{
    const QStringList clean = clean_name_list(names);
    std::vector<Json> usable;
    QStringList missing;
    for (const QString& name : clean) {
        const MedicationCacheEntry* entry = state.cached(name);
        bool ok = entry && _medication_research_matches(entry->research, {name});
        if (ok && require_english) {
            for (const Json& product : json::member(entry->research, "products"))
                if (!has_english_ingredients(product))
                    ok = false;
        }
        if (ok)
            usable.push_back(entry->research);
        else
            missing << name;
    }
    // The merge gets all the names, so a name without a usable entry normally shows up twice: in
    // the returned list and in the record's "unresolved".
    return {merge_medication_research(clean, usable), missing};
}

// Products are gathered by folded input name, then picked in the order of `names`. For names {A,
// B, C} and records holding A, then a and B, the result has the second record's a, then B, with C
// unresolved. Products nobody asked for are left out, but sources and warnings of all records are
// kept.
Json merge_medication_research(const QStringList& names, const std::vector<Json>& records)
{
    const QStringList clean = clean_name_list(names);
    QHash<QString, Json> products;
    Json sources = Json::array();
    QSet<QString> seenUrls;
    Json warnings = Json::array();
    QSet<QString> seenWarnings;
    for (const Json& record : records) {
        if (!record.is_object())
            continue;
        const Json& list = json::member(record, "products");
        if (list.is_array())
            for (const Json& product : list) {
                if (!product.is_object())
                    continue;
                const QString input = collapse_whitespace(json::stringValue(product, "input_name"));
                if (!input.isEmpty())
                    products.insert(qo::casefold(input), product);
            }
        const Json& found = json::member(record, "grounding_sources");
        if (found.is_array())
            for (const Json& source : found) {
                if (!source.is_object())
                    continue;
                const QString url = json::stringValue(source, "url").trimmed();
                // URLs that differ only in case count as one source, and the first one seen keeps
                // its title.
                if (url.isEmpty() || seenUrls.contains(qo::casefold(url)))
                    continue;
                seenUrls.insert(qo::casefold(url));
                sources.push_back(source);
            }
        const Json& notes = json::member(record, "warnings");
        if (notes.is_array())
            for (const Json& note : notes) {
                const QString warning = text(note).trimmed();
                if (warning.isEmpty() || seenWarnings.contains(warning))
                    continue;
                seenWarnings.insert(warning);
                warnings.push_back(std8(warning));
            }
    }
    Json chosen = Json::array();
    Json unresolved = Json::array();
    // "unresolved" is worked out afresh here; the lists the records bring along are not read,
    // since another record may have settled the name.
    for (const QString& name : clean) {
        const auto it = products.constFind(qo::casefold(name));
        if (it == products.constEnd())
            unresolved.push_back(std8(name));
        else
            chosen.push_back(*it);
    }
    return Json{{"products", chosen}, {"unresolved", unresolved}, {"grounding_sources", sources}, {"warnings", warnings}};
}

// Returns a reference into `research`, which must outlive it, so do not pass a temporary. The null
// is static so that it can be returned by reference too. Here the first matching product wins.
const Json& product_for(const Json& research, const QString& name)
{
    static const Json none;
    const QString key = folded(name);
    const Json& products = json::member(research, "products");
    if (products.is_array())
        for (const Json& product : products)
            if (product.is_object() && folded(json::stringValue(product, "input_name")) == key)
                return product;
    return none;
}

// A missing or blank level counts as "product"; case and outer spaces do not matter.
bool ingredient_level(const Json& product)
{
    QString level = json::stringValue(product, "match_level").trimmed().toLower();
    if (level.isEmpty())
        level = QStringLiteral("product");
    return level == QLatin1String("ingredient");
}

// Writes one block per name, in the order of the names, then the numbered sources. Incomplete
// research gives a single sentence instead, so the loop can rely on each name being covered.
// Missing facts are printed as a stated "not confirmed" text rather than left blank.
QString format_verification_details(const Json& research, const QStringList& names)
{
    const QStringList clean = clean_name_list(names);
    if (!_medication_research_matches(research, clean))
        return QStringLiteral("검증 결과가 완전하지 않습니다.");
    QStringList lines;
    const auto value = [](const Json& object, const char* key) { return json::stringValue(object, key).trimmed(); };
    for (const QString& name : clean) {
        const Json& product = product_for(research, name);
        const bool ingredient = ingredient_level(product);
        lines << QStringLiteral("입력한 약제: ") + name;
        lines << QStringLiteral("확인 수준: ")
                     + (ingredient ? QStringLiteral("성분명 확인 (특정 제품 미지정)") : QStringLiteral("정확 제품 확인"));
        QString matched = value(product, "matched_product_name");
        // Both values go into one arg call, so a "%1" inside a product name is not taken for a
        // placeholder.
        lines << QStringLiteral("확인된 %1: %2")
                     .arg(ingredient ? QStringLiteral("성분명") : QStringLiteral("제품"), matched.isEmpty() ? name : matched);
        QString maker = value(product, "manufacturer");
        if (maker.isEmpty())
            maker = ingredient ? QStringLiteral("제품 미지정") : QStringLiteral("확인되지 않음");
        lines << QStringLiteral("제조사: ") + maker;
        QStringList labels;
        for (const QString& label : ingredient_labels(product))
            if (!label.trimmed().isEmpty())
                labels << label.trimmed();
        lines << QStringLiteral("성분: ") + labels.join(QStringLiteral(", "));
        const QString basis = value(product, "official_basis");
        lines << QStringLiteral("허가·공식 근거: ") + (basis.isEmpty() ? QStringLiteral("확인되지 않음") : basis);
        const QStringList details = ingredient_details_for(product);
        lines << QStringLiteral("성분·함량 상세: ")
                     + (details.isEmpty() ? QStringLiteral("제품별 상세 근거 참조") : details.join(QStringLiteral(", ")));
        lines << QString();
        const Json& approvals = json::member(product, "representative_approvals");
        if (json::truthy(approvals) && approvals.is_array()) {
            lines << QStringLiteral("대표 허가 품목별 내용");
            for (const Json& approval : approvals) {
                if (!approval.is_object())
                    continue;
                const QString item = value(approval, "item_name");
                const QString company = value(approval, "manufacturer");
                lines << QStringLiteral("- ") + (item.isEmpty() ? QStringLiteral("품목명 미상") : item) + QStringLiteral(" / ")
                             + (company.isEmpty() ? QStringLiteral("업체 미상") : company);
                const QStringList approvalDetails = ingredient_details_for(product, approval);
                if (!approvalDetails.isEmpty())
                    lines << QStringLiteral("  성분·함량: ") + approvalDetails.join(QStringLiteral(", "));
                const QString use = value(approval, "authorized_use");
                if (!use.isEmpty())
                    lines << QStringLiteral("  허가 효능·효과: ") + use;
            }
            lines << QString();
        }
    }
    lines << QStringLiteral("인터넷 검색 근거 출처");
    const Json& sources = json::member(research, "grounding_sources");
    int position = 0;
    for (const Json& source : sources) {
        // Counted before the skips, so a number is the source's place in the record: if the second
        // of three has no URL, the report shows 1 and 3.
        ++position;
        if (!source.is_object())
            continue;
        const QString url = value(source, "url");
        if (url.isEmpty())
            continue;
        const QString title = value(source, "title");
        lines << QString::number(position) + QStringLiteral(". ") + (title.isEmpty() ? QStringLiteral("검색 근거") : title)
                     + QStringLiteral("\n   ") + url;
    }
    return lines.join(u'\n').trimmed();
}

} // namespace qo::medication
