/*
 * Validates, identifies, compares and merges prompt packs held as JSON. Files enter through
 * read_yaml, which caches packs that validate_pack accepted. For diffs and merges, structured()
 * splits user texts at their CASE headings so that one section can change without touching the
 * rest, and joined() puts them back together. merge_packs runs Merger over three such trees and
 * falls back to the personal pack when the result cannot be rejoined.
 */
#include "core/prompts/prompt_pack.h"

#include "base/sha256_hex.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/file_cache.h"
#include "core/prompts/text_util.h"
#include "utils/yaml.h"

#include <QRegularExpression>
#include <QUuid>


namespace qo::prompts {

namespace {

const QRegularExpression& customDocumentRe()
{
    static const QRegularExpression re(QStringLiteral("^document_custom_[a-z0-9_]+$"));
    return re;
}
// Exactly 16 lowercase hex digits after the prefix; uppercase ones are refused.
const QRegularExpression& customAutoRe()
{
    static const QRegularExpression re(QStringLiteral("^auto_custom_[0-9a-f]{16}$"));
    return re;
}
// Finds the start of each CASE section and captures its number with the optional letter, such as
// "12B", which becomes the section key in structuredUser.
const QRegularExpression& caseHeadingRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("^### CASE (\\d+[A-Z]?)\\b"), false, true);
    return re;
}

} // namespace

const QStringList& builtin_document_keys()
{
    static const QStringList keys = {
        QStringLiteral("document_admission_history"),     QStringLiteral("document_referral_upper"),
        QStringLiteral("document_referral_lower"),        QStringLiteral("document_discharge"),
        QStringLiteral("document_opinion"),               QStringLiteral("document_certificate_inpatient"),
        QStringLiteral("document_certificate_outpatient"), QStringLiteral("document_noncovered_medication_opinion"),
        QStringLiteral("document_antibiotic"),
    };
    return keys;
}

bool is_custom_document_key(const QString& key) { return customDocumentRe().match(key).hasMatch(); }
bool is_custom_auto_key(const QString& key) { return customAutoRe().match(key).hasMatch(); }

// Also the vocabulary for rule fields: validateRule refuses a rule or legacy span naming a field
// outside this list, and compile_validated emits one text for each entry.
const QStringList& runtime_fields()
{
    static const QStringList fields = {QStringLiteral("system"), QStringLiteral("user"),
                                       QStringLiteral("multi_image_rules"), QStringLiteral("specimen_routing"),
                                       QStringLiteral("verification_rules")};
    return fields;
}

// ---- canonical JSON ----------------------------------------------------------

QByteArray canonical(const Json& value)
{
    // Sorted keys and compact output make the bytes independent of the order in which keys were
    // inserted. digest() and the official revision ids build on this form, so changing an option
    // here changes them all.
    return json::dumpsBytes(value, json::compact(/*ensureAscii=*/false, /*sortKeys=*/true));
}

QString digest(const Json& value)
{
    return sha256_hex(canonical(value));
}

// Derived from the content, so equal packs share an id, whereas personal_revision_id() is random
// and gives a new id even for an unchanged pack.
QString official_revision_id(const Json& pack) { return QStringLiteral("P-") + digest(pack); }

QString personal_revision_id()
{
    return QStringLiteral("U-") + QUuid::createUuid().toString(QUuid::Id128).toLower();
}

Json prompt_identity(const std::optional<QString>& base, const QString& revision, const QString& effectiveHash,
                     const QString& mode)
{
    Json identity = Json::object();
    // Without a base the key is still written, holding null.
    identity["base"] = base ? text::json(*base) : Json();
    identity["revision"] = text::json(revision);
    identity["effective_hash"] = text::json(effectiveHash);
    identity["mode"] = text::json(mode);
    return identity;
}

// ---- validation --------------------------------------------------------------

Json validate_pack(const Json& pack)
{
    const QString emptyOrLarge = QStringLiteral("프롬프트 구성이 비어 있거나 너무 큽니다.");
    if (!pack.is_object() || pack.empty())
        throw InvalidValueError(emptyOrLarge);
    QByteArray text;
    try {
        // Serializing serves two checks: it raises the error for values JSON cannot hold, and it
        // gives the size to measure. The limit thus applies to the compact form in bytes, not to
        // the YAML file or the character count.
        text = canonical(pack);
    } catch (const InvalidValueError&) {
        throw InvalidValueError(QStringLiteral("프롬프트 구성에 저장할 수 없는 값(NaN 또는 무한대)이 있습니다."));
    }
    if (text.size() > MAX_PACK_CANONICAL_BYTES)
        throw InvalidValueError(emptyOrLarge);

    // One entry with string `system` and `user` is enough. Entries of other shapes are allowed
    // beside it, and blank strings are accepted here.
    bool hasPrompt = false;
    for (const auto& [key, value] : pack.items()) {
        if (value.is_object()) {
            auto s = value.find("system");
            auto u = value.find("user");
            if (s != value.end() && u != value.end() && s->is_string() && u->is_string()) {
                hasPrompt = true;
                break;
            }
        }
    }
    if (!hasPrompt)
        throw InvalidValueError(QStringLiteral("System/User 프롬프트가 필요합니다."));

    // Entries with module state get a check of their own, after the cheaper checks on the pack as
    // a whole.
    for (const auto& [key, value] : pack.items())
        if (is_modular(value))
            validate_cached(value);
    return pack;
}

// ---- pack files ----------------------------------------------------------------

namespace {
ParsedFileCache& packCache()
{
    static ParsedFileCache cache(8);
    return cache;
}
} // namespace

Json read_yaml(const QString& path)
{
    // Validating inside the callback means a refused pack is not cached and an accepted one is not
    // checked again while its file stays unchanged and cached.
    return packCache().get(path, QStringLiteral("프롬프트 파일을 읽을 수 없습니다: %1"),
                           [](const QByteArray& bytes) { return validate_pack(yaml::load(bytes)); });
}

void clear_read_cache() { packCache().clear(); }

// ---- retired Auto copies --------------------------------------------------------

bool is_legacy_auto_copy(const QString& key, const Json& entry)
{
    // Recognizes a copy only if its purpose block and its key agree, so an entry that merely has a
    // similar key is kept.
    if (!entry.is_object())
        return false;
    auto purpose = entry.find("purpose");
    if (purpose == entry.end() || !purpose->is_object())
        return false;
    auto version = purpose->find("version");
    if (version == purpose->end() || !values_equal(*version, Json(1)))
        return false;
    auto kind = purpose->find("kind");
    if (kind == purpose->end() || !kind->is_string() || kind->get<std::string>() != "extraction")
        return false;
    auto sourceCase = purpose->find("source_case");
    if (sourceCase == purpose->end() || !sourceCase->is_string())
        return false;
    static const QRegularExpression caseRe(QStringLiteral("^[0-9]+[A-Z]?$"));
    const QString caseKey = text::str(*sourceCase);
    if (!caseRe.match(caseKey).hasMatch())
        return false;
    // source_case is stored with an uppercase letter but the key in lowercase: "12B" must sit
    // under the prefix followed by "12b".
    return key == QLatin1String(LEGACY_AUTO_COPY_PREFIX) + caseKey.toLower();
}

Json without_legacy_auto_copies(const Json& pack)
{
    if (!pack.is_object())
        return pack;
    // Builds a new object and leaves the input as it was.
    Json out = Json::object();
    for (const auto& [key, value] : pack.items())
        if (!is_legacy_auto_copy(QString::fromStdString(key), value))
            out[key] = value;
    return out;
}

// ---- comparison ---------------------------------------------------------------------

QString comparison_text(const QString& value)
{
    QString s = value;
    // CRLF must be replaced before single CRs, or each CRLF would turn into two line breaks.
    // Example: "a\r\nb\r\n\r\n" ends up as "a\nb". Trailing spaces are kept and still count as a
    // difference.
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    qsizetype end = s.size();
    while (end > 0 && s.at(end - 1) == QLatin1Char('\n'))
        --end;
    s.truncate(end);
    return s;
}

bool comparison_equal(const Json& left, const Json& right)
{
    if (left.is_string() && right.is_string())
        return comparison_text(text::str(left)) == comparison_text(text::str(right));
    if (left.is_object() && right.is_object()) {
        // With equal sizes, finding each left key on the right is enough to show that both sides
        // have the same keys.
        if (left.size() != right.size())
            return false;
        for (auto it = left.begin(); it != left.end(); ++it) {
            auto other = right.find(it.key());
            if (other == right.end() || !comparison_equal(it.value(), *other))
                return false;
        }
        return true;
    }
    // Arrays come here whole, so comparison_text is not applied to strings inside them by this
    // function.
    return values_equal(left, right);
}

// ---- structured form ---------------------------------------------------------------

namespace {

Json structuredUser(const std::string& utf8)
{
    // Match offsets count UTF-16 units, so the cutting is done on the QString and each piece is
    // converted back to UTF-8.
    const QString user = QString::fromStdString(utf8);
    QStringList keys;
    QList<qsizetype> starts;
    auto it = caseHeadingRe().globalMatch(user);
    while (it.hasNext()) {
        const auto m = it.next();
        if (keys.contains(m.captured(1)))
            return Json(utf8); // a repeated CASE key: compared and merged as one string
        keys << m.captured(1);
        starts << m.capturedStart();
    }
    if (keys.isEmpty())
        return Json(utf8);
    // Example: "Intro\n### CASE 1\nA\n### CASE 2\nB" has headings at 6 and 19, giving preamble
    // "Intro\n", case:1 from 6 up to 19 and case:2 from 19 to the end. The pieces leave no gap, so
    // joining them in order restores the text exactly. The preamble is present even when empty.
    Json order = Json::array({"preamble"});
    Json sections = Json::object();
    sections["preamble"] = user.left(starts.first()).toStdString();
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) : user.size();
        const std::string name = "case:" + keys.at(i).toStdString();
        order.push_back(name);
        sections[name] = user.mid(starts.at(i), end - starts.at(i)).toStdString();
    }
    Json out = Json::object();
    out["$order"] = std::move(order);
    out["$sections"] = std::move(sections);
    return out;
}

// One of the two keys is enough, so a half-built structure reaches joinUser and is refused instead
// of passing as an ordinary object.
bool looksStructured(const Json& v) { return v.is_object() && (v.contains("$order") || v.contains("$sections")); }

std::string joinUser(const Json& v)
{
    const QString broken = QStringLiteral("프롬프트 구조를 되돌릴 수 없습니다.");
    auto order = v.find("$order");
    auto sections = v.find("$sections");
    if (order == v.end() || sections == v.end() || !order->is_array() || !sections->is_object())
        throw InvalidValueError(broken);
    // Nothing is inserted between sections, since each carries its own line breaks. A name in the
    // order without a matching section is an error.
    std::string out;
    for (const Json& name : *order) {
        if (!name.is_string())
            throw InvalidValueError(broken);
        auto section = sections->find(name.get<std::string>());
        if (section == sections->end() || !section->is_string())
            throw InvalidValueError(broken);
        out += section->get<std::string>();
    }
    return out;
}

// A merged User text whose sections include one its order does not name:
// joining would drop that text without a word.
bool hasOrphanSections(const Json& value)
{
    if (!value.is_object())
        return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "user" && looksStructured(it.value())) {
            auto order = it.value().find("$order");
            auto sections = it.value().find("$sections");
            if (order == it.value().end() || sections == it.value().end() || !sections->is_object())
                continue; // joinUser reports these
            for (auto s = sections->begin(); s != sections->end(); ++s)
                if (std::find(order->begin(), order->end(), Json(s.key())) == order->end())
                    return true;
        } else if (hasOrphanSections(it.value())) {
            return true;
        }
    }
    return false;
}

} // namespace

Json structured(const Json& value)
{
    // Works at any depth, but splits nothing except strings under the key `user`. Arrays and other
    // values pass through unchanged.
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "user" && it.value().is_string())
            out[it.key()] = structuredUser(it.value().get<std::string>());
        else
            out[it.key()] = structured(it.value());
    }
    return out;
}

Json joined(const Json& value)
{
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A `user` object without the two structure keys is walked like any other object.
        if (it.key() == "user" && looksStructured(it.value()))
            out[it.key()] = joinUser(it.value());
        else
            out[it.key()] = joined(it.value());
    }
    return out;
}

// ---- units ------------------------------------------------------------------------

namespace {

void collectUnits(const Json& value, const std::string& path, bool top, Json& out)
{
    // An empty object is a leaf, so adding or removing one still shows up as a unit; arrays are
    // leaves too. Nested keys join with slashes: a CASE section of entry x gets the id
    // x/user/$sections/case:1. `top` prevents a leading slash.
    if (value.is_object() && !value.empty()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            collectUnits(it.value(), top ? it.key() : path + "/" + it.key(), false, out);
        return;
    }
    out[path] = value;
}

} // namespace

Json units(const Json& pack)
{
    Json out = Json::object();
    collectUnits(structured(pack), std::string(), true, out);
    return out;
}

Json differences(const Json& before, const Json& after)
{
    const Json b = units(before);
    const Json a = units(after);
    // The union of both id sets, sorted so that the list does not depend on key order in either
    // pack.
    std::vector<std::string> ids;
    for (auto it = b.begin(); it != b.end(); ++it)
        ids.push_back(it.key());
    for (auto it = a.begin(); it != a.end(); ++it)
        if (!b.contains(it.key()))
            ids.push_back(it.key());
    std::sort(ids.begin(), ids.end());
    Json out = Json::array();
    for (const std::string& id : ids) {
        const bool inBefore = b.contains(id);
        const bool inAfter = a.contains(id);
        const Json bv = inBefore ? b.at(id) : Json();
        const Json av = inAfter ? a.at(id) : Json();
        if (inBefore && inAfter && comparison_equal(bv, av))
            continue;
        Json change = Json::object();
        change["id"] = id;
        change["before"] = bv;
        change["after"] = av;
        // The flags are needed because a missing side is written as null, which a unit may also
        // hold as its real value.
        change["removed"] = !inAfter;
        change["added"] = !inBefore;
        out.push_back(std::move(change));
    }
    return out;
}

// ---- three-way merge ----------------------------------------------------------------

namespace {

// A node value; nullptr is the "absent" marker, equal only to itself.
using Node = const Json*;

bool nodesEqual(Node a, Node b)
{
    if (!a || !b)
        return !a && !b;
    return comparison_equal(*a, *b);
}

bool holdsModules(Node n) { return n && n->is_object() && n->contains(AUTO_MODULES_KEY); }

// Walks base, personal and official together and collects the ids it could not settle. It keeps a
// reference to the choices, which must outlive it.
class Merger {
public:
    explicit Merger(const Json& choices) : m_choices(choices) {}

    // An empty result means the key is absent from the merge, which is how deletions travel. b, p
    // and o are base, personal and official.
    std::optional<Json> visit(const std::vector<std::string>& path, Node b, Node p, Node o)
    {
        // Either both sides agree or the official one did not change. Equality ignores line
        // endings, so the personal spelling is the one kept.
        if (nodesEqual(p, o) || nodesEqual(o, b))
            return take(p);
        // The personal side is untouched, so the official one wins, including a deletion: its null
        // node yields no value and the key disappears.
        if (nodesEqual(p, b))
            return take(o);
        // Module state is taken whole from one side. Merging it key by key could combine parts of
        // two states into one that neither side had.
        if (path.size() == 1 && path.front() == DEFAULT_KEY && (holdsModules(b) || holdsModules(p) || holdsModules(o)))
            return decide(unitId(path), p, o);
        // Recursion needs objects on all three sides. An entry added differently on both sides has
        // no base to compare with, so it is decided as one unit.
        if (b && p && o && b->is_object() && p->is_object() && o->is_object()) {
            std::vector<std::string> keys;
            auto addKeys = [&](const Json& m) {
                for (auto it = m.begin(); it != m.end(); ++it)
                    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
                        keys.push_back(it.key());
            };
            // Official keys come first, then those added personally, then keys left in the base
            // alone, which both sides deleted and which therefore produce nothing.
            addKeys(*o);
            addKeys(*p);
            addKeys(*b);
            Json out = Json::object();
            for (const std::string& key : keys) {
                std::vector<std::string> child = path;
                child.push_back(key);
                auto r = visit(child, find(*b, key), find(*p, key), find(*o, key));
                if (r)
                    out[key] = std::move(*r);
            }
            return out;
        }
        return decide(unitId(path), p, o);
    }

    QStringList conflicts;

private:
    static Node find(const Json& m, const std::string& key)
    {
        auto it = m.find(key);
        return it == m.end() ? nullptr : &*it;
    }
    static std::optional<Json> take(Node n) { return n ? std::optional<Json>(*n) : std::nullopt; }
    static std::string unitId(const std::vector<std::string>& path)
    {
        std::string id;
        for (size_t i = 0; i < path.size(); ++i) {
            if (i)
                id += '/';
            id += path[i];
        }
        return id;
    }

    // Uses the caller's choice for this id if it is "mine" or "official". Otherwise the id is
    // recorded as a conflict and the personal value stands in, so the tree stays complete.
    std::optional<Json> decide(const std::string& id, Node p, Node o)
    {
        auto choice = m_choices.is_object() ? m_choices.find(id) : m_choices.end();
        if (m_choices.is_object() && choice != m_choices.end() && choice->is_string()) {
            if (choice->get<std::string>() == "mine")
                return take(p);
            if (choice->get<std::string>() == "official")
                return take(o);
        }
        conflicts << QString::fromStdString(id);
        return take(p);
    }

    const Json& m_choices;
};

} // namespace

MergeResult merge_packs(const Json& base, const Json& personal, const Json& official, const Json& choices)
{
    // All three are split the same way, so edits to different CASE sections meet as separate keys
    // and do not conflict.
    const Json b = structured(base);
    const Json p = structured(personal);
    const Json o = structured(official);
    Merger merger(choices);
    std::optional<Json> merged = merger.visit({}, &b, &p, &o);
    MergeResult result;
    try {
        // Example of a lost section: both sides changed $order, the choice is "official", and the
        // personal side had added case:4. That section is kept as a one-sided addition, but the
        // chosen order does not name it.
        const Json tree = merged ? *merged : Json::object();
        // A clean merge that would lose a chosen section is not clean.
        if (merger.conflicts.isEmpty() && hasOrphanSections(tree))
            throw InvalidValueError(QStringLiteral("orphan section"));
        // Throws in the opposite case, when the chosen order names a section that the other side's
        // deletion removed.
        result.pack = joined(tree);
        result.conflicts = merger.conflicts;
    } catch (const InvalidValueError&) {
        // The merged tree is discarded as a whole: the caller gets the personal pack unmerged, and
        // the single structure marker replaces any conflicts collected so far.
        result.pack = personal;
        result.conflicts = {QString::fromUtf8(STRUCTURE_CONFLICT)};
    }
    return result;
}

} // namespace qo::prompts
