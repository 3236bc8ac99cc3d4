/*
 * Turns a list of conditional rules into the text fields of an Auto. load_source caches the parsed
 * YAML after validate_source has checked it; compile_validated then picks the rules that applies()
 * accepts for the selection, places them, fills their placeholders and joins them per field. The
 * compiler relies on the shape that validation establishes, so unvalidated input should go through
 * compile_source. Output order follows the source and not the caller's selection, which keeps the
 * text and its hashes stable.
 */
#include "core/prompts/modular_auto.h"

#include "base/sha256_hex.h"
#include "core/prompts/file_cache.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/text_util.h"
#include "platform/platform.h"
#include "base/build_config.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace qo::prompts {

namespace {

const QStringList kLayers = {QStringLiteral("item"),        QStringLiteral("common"),      QStringLiteral("shared"),
                             QStringLiteral("execution"),   QStringLiteral("combination"), QStringLiteral("verification")};

// The rule id is appended with no separator, so messages passed here must end in a colon and a
// space.
[[noreturn]] void fail(const QString& message, const QString& ruleId) { throw InvalidValueError(message + ruleId); }
[[noreturn]] void badField(const QString& path)
{
    throw InvalidValueError(QStringLiteral("Invalid Auto module source field: ") + path);
}
[[noreturn]] void missingField(const QString& path)
{
    throw MissingKeyError(QStringLiteral("Missing Auto module source field: ") + path);
}

// Returns a reference into `object`, which must outlive it. A key holding null counts as present;
// checking the type is left to the caller.
const Json& require(const Json& object, const char* key, const QString& path)
{
    auto it = object.find(key);
    if (it == object.end())
        missingField(path);
    return *it;
}

bool isInteger(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// A non-empty value, as the source's provenance notes are judged.
bool isTruthy(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
    }
}

// A list of module ids under `key` of a rule (absent: empty).
QStringList idList(const Json& rule, const char* key, const QString& ruleId)
{
    // An explicit null is treated like an absent key, while a wrong type is refused instead of
    // being read as "no condition", which would widen the rule to more selections.
    auto it = rule.find(key);
    if (it == rule.end() || it->is_null())
        return {};
    if (!it->is_array())
        badField(QStringLiteral("rules.%1.%2").arg(ruleId, QLatin1String(key)));
    QStringList out;
    for (const Json& item : *it) {
        if (!item.is_string())
            badField(QStringLiteral("rules.%1.%2").arg(ruleId, QLatin1String(key)));
        out << text::str(item);
    }
    return out;
}

QList<QStringList> groupList(const Json& rule, const QString& ruleId)
{
    auto it = rule.find("any_groups");
    if (it == rule.end() || it->is_null())
        return {};
    if (!it->is_array())
        badField(QStringLiteral("rules.%1.any_groups").arg(ruleId));
    QList<QStringList> out;
    for (const Json& group : *it) {
        if (!group.is_array())
            badField(QStringLiteral("rules.%1.any_groups").arg(ruleId));
        QStringList ids;
        for (const Json& item : group) {
            if (!item.is_string())
                badField(QStringLiteral("rules.%1.any_groups").arg(ruleId));
            ids << text::str(item);
        }
        out << ids;
    }
    return out;
}

// The Latin terms need word boundaries, so BAL does not match inside "balance"; the Korean terms
// match anywhere, since particles are attached directly to the word.
const QRegularExpression& commonTermsRe()
{
    static const QRegularExpression re = text::pattern(
        QStringLiteral("\\b(?:PFT|MAST|FeNO|BAL|PCR|AFB|Methacholine|Mannitol|Pleural)\\b|미생물|흉수|폐기능|알레르기"),
        /*caseInsensitive=*/true);
    return re;
}
// Matches a whole heading line such as "### CASE 12B title", so that validateRule can remove it
// before looking for other CASE mentions.
const QRegularExpression& caseHeadingLineRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("^### CASE \\d+[A-Z]?\\b.*$"), false, true);
    return re;
}
const QRegularExpression& caseRoutingRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("\\bCASE\\s*\\d"));
    return re;
}

// Checks one rule in full. validate_source must already have confirmed that `id` is a string and
// collected all module ids, because the conditions are resolved against that set and the messages
// carry the id.
void validateRule(const Json& rule, const QSet<QString>& moduleIds)
{
    const QString id = text::str(rule.at("id"));
    const QString field = text::str(require(rule, "field", QStringLiteral("rules.%1.field").arg(id)));
    const QString layer = text::str(require(rule, "layer", QStringLiteral("rules.%1.layer").arg(id)));
    const Json& textValue = require(rule, "text", QStringLiteral("rules.%1.text").arg(id));

    if (!runtime_fields().contains(field) || !kLayers.contains(layer))
        fail(QStringLiteral("Unknown field or layer: "), id);

    const QStringList anyOf = idList(rule, "any_of", id);
    const QStringList allOf = idList(rule, "all_of", id);
    const QList<QStringList> groups = groupList(rule, id);
    // applies() wants a hit from each group, so an empty group would keep the rule out of every
    // selection.
    for (const QStringList& group : groups)
        if (group.isEmpty())
            fail(QStringLiteral("Empty condition group: "), id);

    QStringList named = anyOf + allOf;
    for (const QStringList& group : groups)
        named += group;
    // A misspelled module id would otherwise never be selected and the rule would silently drop
    // out or lose an alternative.
    for (const QString& module : named)
        if (!moduleIds.contains(module))
            fail(QStringLiteral("Unknown condition module: "), id);

    auto minimum = rule.find("minimum_selected");
    if (minimum != rule.end()) {
        // The threshold must be reachable: with three ids in any_of it may be 1 to 3, and with no
        // any_of the one accepted value is 1.
        const qint64 limit = std::max<qint64>(1, anyOf.size());
        if (!isInteger(*minimum) || minimum->get<std::int64_t>() < 1 || minimum->get<std::int64_t>() > limit)
            fail(QStringLiteral("Invalid minimum_selected: "), id);
    }

    // These layers need at least one named module in any_of, all_of or any_groups. The common,
    // execution and verification layers may go without, and then apply to every selection.
    if ((layer == QLatin1String("item") || layer == QLatin1String("shared") || layer == QLatin1String("combination"))
        && named.isEmpty())
        fail(QStringLiteral("Missing rule ownership: "), id);

    auto legacy = rule.find("legacy");
    auto change = rule.find("change");
    // Text must be a non-blank string, `legacy` a non-empty array, and `change` something other
    // than null, false, zero or empty.
    const bool hasText = textValue.is_string() && !text::isBlank(text::str(textValue));
    const bool hasLegacy = legacy != rule.end() && legacy->is_array() && !legacy->empty();
    const bool hasChange = change != rule.end() && isTruthy(*change);
    if (!hasText || !hasLegacy || !hasChange)
        fail(QStringLiteral("Missing text or migration provenance: "), id);

    const QString body = text::str(textValue);
    if (body.contains(QLatin1String("<!-- auto:")))
        fail(QStringLiteral("Legacy marker in canonical text: "), id);

    if (layer == QLatin1String("common") && commonTermsRe().match(body).hasMatch())
        fail(QStringLiteral("Item-specific terms in common rule: "), id);

    // Each span needs a known runtime field and integer bounds with 1 <= start <= end, so start 5
    // and end 5 is accepted, while start 0 or start 6 with end 5 is refused.
    for (const Json& span : *legacy) {
        bool ok = span.is_object();
        if (ok) {
            auto f = span.find("field");
            auto start = span.find("start");
            auto end = span.find("end");
            ok = f != span.end() && f->is_string() && runtime_fields().contains(text::str(*f)) && start != span.end()
                && end != span.end() && isInteger(*start) && isInteger(*end) && start->get<std::int64_t>() >= 1
                && start->get<std::int64_t>() <= end->get<std::int64_t>();
        }
        if (!ok)
            fail(QStringLiteral("Invalid legacy span: "), id);
    }

    // Headings are cut from a copy first, so "### CASE 3 ..." on its own line passes, while "see
    // CASE 3" in running text is refused. The stored text is not altered.
    QString withoutHeadings = body;
    withoutHeadings.replace(caseHeadingLineRe(), QString());
    if (caseRoutingRe().match(withoutHeadings).hasMatch())
        fail(QStringLiteral("Unresolved CASE routing: "), id);
}

// Shared by the whole process and built on first use. It holds up to four source files, so loading
// a fifth path evicts the least recently used one.
ParsedFileCache& sourceCache()
{
    static ParsedFileCache cache(4);
    return cache;
}

// $name, ${name} and $$ as the source's templates write them; names are
// ASCII letters, digits and underscores, not starting with a digit.
QString substitute(const QString& templ, const QHash<QString, QString>& values, const QString& ruleId)
{
    // The ranges are spelled out because QChar::isLetter would also accept Korean letters. As a
    // result a name ends where Korean text begins: "$date_donors의" reads the name date_donors.
    auto isIdStart = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
    auto isIdChar = [&](QChar c) { return isIdStart(c) || (c >= u'0' && c <= u'9'); };
    QString out;
    out.reserve(templ.size());
    qsizetype i = 0;
    while (i < templ.size()) {
        const QChar c = templ.at(i);
        if (c != u'$') {
            out += c;
            ++i;
            continue;
        }
        // Handled before names, so "$$date_donors" yields the literal "$date_donors".
        if (i + 1 < templ.size() && templ.at(i + 1) == u'$') {
            out += u'$';
            i += 2;
            continue;
        }
        QString name;
        qsizetype next = i + 1;
        // The bare form takes the longest run of name characters. A letter, digit or underscore
        // directly after the name therefore needs braces: "${date_donors}_x", as "$date_donors_x"
        // asks for another name.
        if (next < templ.size() && isIdStart(templ.at(next))) {
            qsizetype j = next;
            while (j < templ.size() && isIdChar(templ.at(j)))
                ++j;
            name = templ.mid(next, j - next);
            next = j;
        } else if (next < templ.size() && templ.at(next) == u'{') {
            qsizetype j = next + 1;
            if (j < templ.size() && isIdStart(templ.at(j))) {
                while (j < templ.size() && isIdChar(templ.at(j)))
                    ++j;
                if (j < templ.size() && templ.at(j) == u'}') {
                    name = templ.mid(next + 1, j - next - 1);
                    next = j + 1;
                }
            }
        }
        // The name is still empty for a lone "$" at the end, for "$5", and for "${" without a
        // valid name and closing brace. These are errors, so a literal dollar sign must be written
        // "$$".
        if (name.isEmpty())
            throw InvalidValueError(QStringLiteral("Invalid placeholder in rule: ") + ruleId);
        auto found = values.constFind(name);
        if (found == values.constEnd())
            throw InvalidValueError(QStringLiteral("Unknown placeholder in rule: ") + ruleId);
        // The value is appended and scanning resumes after the placeholder, so a "$" inside a
        // module label is not expanded again.
        out += *found;
        i = next;
    }
    return out;
}

} // namespace

// ---- source ---------------------------------------------------------------------------

QString module_source_path()
{
    const QString dataDir = platform::current().isPackaged() ? paths::get_bundle_resource_dir()
                                                             : QStringLiteral(QUILLORBIT_SOURCE_DATA_DIR);
    return QDir(dataDir).filePath(QLatin1String(MODULE_SOURCE_RELATIVE_PATH));
}

Json load_source(const QString& path)
{
    // Validation runs inside the parse callback, so what gets cached has already passed it, and an
    // unchanged file is not validated again while it stays cached.
    return sourceCache().get(path, QStringLiteral("Auto 모듈 원본 파일을 읽을 수 없습니다: %1"),
                             [](const QByteArray& bytes) { return validate_source(yaml::load(bytes)); });
}

Json load_default_source() { return load_source(module_source_path()); }

Json validate_source(const Json& source)
{
    if (!source.is_object())
        throw InvalidValueError("Unsupported Auto module schema");
    auto schema = source.find("schema_version");
    // The value must be stored as an integer: 1.0 or "1" is refused like any other version.
    if (schema == source.end() || !isInteger(*schema) || schema->get<std::int64_t>() != 1)
        throw InvalidValueError("Unsupported Auto module schema");

    const Json& modules = require(source, "modules", QStringLiteral("modules"));
    const Json& rules = require(source, "rules", QStringLiteral("rules"));
    if (!modules.is_array())
        badField(QStringLiteral("modules"));
    if (!rules.is_array())
        badField(QStringLiteral("rules"));

    QSet<QString> moduleIds;
    QSet<QString> cases;
    // Collected during the loop and raised after it, so a malformed later module is reported ahead
    // of a duplicate.
    bool duplicate = false;
    for (size_t i = 0; i < modules.size(); ++i) {
        const Json& module = modules[i];
        const QString path = QStringLiteral("modules[%1]").arg(i);
        if (!module.is_object())
            badField(path);
        for (const char* key : {"id", "label", "legacy_case"})
            if (!require(module, key, path + u'.' + QLatin1String(key)).is_string())
                badField(path + u'.' + QLatin1String(key));
        const QString id = text::str(module.at("id"));
        const QString legacyCase = text::str(module.at("legacy_case"));
        duplicate = duplicate || moduleIds.contains(id) || cases.contains(legacyCase);
        moduleIds.insert(id);
        cases.insert(legacyCase);
    }
    if (duplicate)
        throw InvalidValueError("Duplicate module id or legacy CASE");

    // First pass over the rules: shape and unique ids. Rule contents wait for the second pass,
    // whose messages identify a rule by its id alone.
    QSet<QString> ruleIds;
    for (size_t i = 0; i < rules.size(); ++i) {
        const Json& rule = rules[i];
        const QString path = QStringLiteral("rules[%1]").arg(i);
        if (!rule.is_object())
            badField(path);
        if (!require(rule, "id", path + QStringLiteral(".id")).is_string())
            badField(path + QStringLiteral(".id"));
        const QString id = text::str(rule.at("id"));
        if (ruleIds.contains(id))
            throw InvalidValueError("Duplicate rule id");
        ruleIds.insert(id);
    }
    for (const Json& rule : rules)
        validateRule(rule, moduleIds);
    return source;
}

// ---- applicability ------------------------------------------------------------------------

bool applies(const Json& rule, const QSet<QString>& selected)
{
    // All kinds of condition present must hold together: all of all_of, enough of any_of, and one
    // hit from each group. A rule with no conditions falls through to true.
    if (!rule.is_object())
        return false;
    const QString id = text::str(rule.value("id", Json()));
    for (const QString& module : idList(rule, "all_of", id))
        if (!selected.contains(module))
            return false;
    const QStringList anyOf = idList(rule, "any_of", id);
    // Example: any_of [a, b, c] with minimum_selected 2 and a selection of a and d gives one hit,
    // so the rule is left out; selecting a and c gives two and passes. Without minimum_selected
    // one hit is enough.
    if (!anyOf.isEmpty()) {
        qint64 minimum = 1;
        auto m = rule.find("minimum_selected");
        if (m != rule.end() && isInteger(*m))
            minimum = m->get<std::int64_t>();
        qint64 hits = 0;
        for (const QString& module : anyOf)
            if (selected.contains(module))
                ++hits;
        if (hits < minimum)
            return false;
    }
    // Groups are joined by "and", their members by "or": [[a, b], [c]] needs c together with a or
    // b.
    for (const QStringList& group : groupList(rule, id)) {
        bool any = false;
        for (const QString& module : group)
            any = any || selected.contains(module);
        if (!any)
            return false;
    }
    return true;
}

// ---- emitting ------------------------------------------------------------------------------

Json CompileResult::toJson() const
{
    Json out = Json::object();
    out["fields"] = fields;
    Json sel = Json::array();
    for (const QString& s : selected)
        sel.push_back(s.toStdString());
    out["selected"] = sel;
    Json cases = Json::array();
    for (const QString& s : legacyCases)
        cases.push_back(s.toStdString());
    out["legacy_cases"] = cases;
    out["rule_hashes"] = ruleHashes;
    out["source_sha256"] = sourceSha256.toStdString();
    out["fields_sha256"] = fieldsSha256.toStdString();
    out["version"] = version;
    // Left out when empty, so a result straight from compile_validated, which does not set it, has
    // no such key.
    if (!profileSha256.isEmpty())
        out["profile_sha256"] = profileSha256.toStdString();
    return out;
}

CompileResult compile_validated(const std::optional<QStringList>& selected, const Json& source,
                                const QSet<QString>& literalRuleIds)
{
    const Json& modules = source.at("modules");
    const Json& rules = source.at("rules");

    // Module ids in source order; this list decides both the order of the selection and the
    // position of item rules.
    QStringList available;
    QHash<QString, QString> labels;
    QHash<QString, QString> legacyCases;
    for (const Json& module : modules) {
        const QString id = text::str(module.at("id"));
        available << id;
        labels.insert(id, text::str(module.value("label", Json())));
        legacyCases.insert(id, text::str(module.value("legacy_case", Json())));
    }

    QStringList chosen = available;
    if (selected) {
        const QSet<QString> given(selected->begin(), selected->end());
        // Turning the list into a set removes repeats, so [a, a] gives size 1 against 2 and is
        // refused. A present but empty list is refused as well; an absent one means all modules.
        bool ok = !selected->isEmpty() && given.size() == selected->size();
        for (const QString& id : *selected)
            ok = ok && available.contains(id);
        if (!ok)
            throw InvalidValueError("Select nonempty, unique, known Auto module ids");
        // Rebuilt by walking the source order, so the selections [b, a] and [a, b] compile to the
        // same text and hashes.
        chosen.clear();
        for (const QString& id : available)
            if (given.contains(id))
                chosen << id;
    }
    const QSet<QString> chosenSet(chosen.begin(), chosen.end());

    // Keeps the given order, skips modules that are not selected, and joins afterwards, so no
    // stray separator appears. With pft and mast selected, respiratory_order is those two labels
    // with one arrow between them.
    auto labelsOf = [&](const QStringList& order, const QString& separator) {
        QStringList out;
        for (const QString& id : order)
            if (chosenSet.contains(id))
                out << labels.value(id);
        return out.join(separator);
    };
    // All four names are inserted even when their list is empty, so a rule that uses one gets an
    // empty string and not an unknown placeholder error.
    QHash<QString, QString> substitutions;
    substitutions.insert(QStringLiteral("enabled_labels"), labelsOf(chosen, QStringLiteral(", ")));
    substitutions.insert(QStringLiteral("respiratory_order"),
                         labelsOf({QStringLiteral("pft"), QStringLiteral("feno"), QStringLiteral("mast"),
                                   QStringLiteral("provocation")},
                                  QStringLiteral(" → ")));
    substitutions.insert(QStringLiteral("date_recipients"),
                         labelsOf({QStringLiteral("feno"), QStringLiteral("mast")}, QStringLiteral(", ")));
    substitutions.insert(QStringLiteral("date_donors"),
                         labelsOf({QStringLiteral("pft"), QStringLiteral("provocation")}, QStringLiteral(", ")));

    // Applicable rules in source order, then placed: within the User text
    // common and shared rules first, item rules grouped by module in module
    // order, combination rules last.
    struct Placed {
        int group;
        qsizetype position;
        // Points into `source`, which must stay alive and unchanged until the rules have been
        // emitted.
        const Json* rule;
    };
    std::vector<Placed> placed;
    for (const Json& rule : rules) {
        if (!applies(rule, chosenSet))
            continue;
        const QString id = text::str(rule.at("id"));
        const QString field = text::str(rule.at("field"));
        const QString layer = text::str(rule.value("layer", Json()));
        // Rules for fields other than user keep 0, 0 and so stay in source order. Mixing them with
        // user rules in one list is harmless, because the text is gathered per field below.
        Placed p {0, 0, &rule};
        if (field == QLatin1String("user")) {
            if (layer == QLatin1String("common") || layer == QLatin1String("shared")) {
                p.group = 0;
            } else if (layer == QLatin1String("combination")) {
                p.group = 2;
            } else {
                // Item rules land here, and so do execution and verification rules written to the
                // user field. The first id of any_of fixes the place, counted among all modules,
                // even when the rule applies through another id of the list.
                const QStringList anyOf = idList(rule, "any_of", id);
                if (anyOf.isEmpty())
                    throw MissingKeyError(QStringLiteral("Missing Auto module source field: rules.%1.any_of").arg(id));
                p.group = 1;
                p.position = available.indexOf(anyOf.first());
                // Cannot happen after validate_source, but a source passed in without that check
                // may name a module it does not list.
                if (p.position < 0)
                    fail(QStringLiteral("Unknown condition module: "), id);
            }
        }
        placed.push_back(p);
    }
    // Stability matters: rules with equal group and position must keep source order. For example
    // (1, 2), (0, 0), (1, 0) becomes (0, 0), (1, 0), (1, 2).
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.group != b.group ? a.group < b.group : a.position < b.position;
    });

    QHash<QString, QStringList> emitted;
    Json ruleHashes = Json::object();
    for (const Placed& p : placed) {
        const Json& rule = *p.rule;
        const QString id = text::str(rule.at("id"));
        const QString field = text::str(rule.at("field"));
        const QString stored = text::str(rule.at("text"));
        // Literal rules skip substitution, so a "$" in them needs no escaping. Surrounding
        // whitespace is stripped either way, as the joining below supplies the spacing.
        const QString body = text::strip(literalRuleIds.contains(id) ? stored : substitute(stored, substitutions, id));
        QStringList& list = emitted[field];
        // Compared after substitution and within one field, so two different templates that become
        // equal for this selection are refused here, although validation of the source could not
        // see it.
        if (list.contains(body))
            fail(QStringLiteral("Duplicate emitted rule: "), id);
        list << body;
        // Hashes the emitted text and not the template, so the same rule can have different hashes
        // under different selections.
        ruleHashes[id.toStdString()] = sha256_hex(body).toStdString();
    }

    CompileResult result;
    result.fields = Json::object();
    // All runtime fields are present in the result. One without rules is an empty string;
    // otherwise its rules are separated by a blank line and closed with one newline.
    for (const QString& field : runtime_fields()) {
        const QStringList list = emitted.value(field);
        result.fields[field.toStdString()] =
            list.isEmpty() ? std::string() : QString(list.join(QStringLiteral("\n\n")) + u'\n').toStdString();
    }
    result.selected = chosen;
    for (const QString& id : chosen)
        result.legacyCases << legacyCases.value(id);
    result.ruleHashes = std::move(ruleHashes);
    // Covers the whole source, including modules and rules that were not selected.
    result.sourceSha256 = digest(source);
    result.fieldsSha256 = digest(result.fields);
    result.version = source.value("version", Json());
    return result;
}

CompileResult compile_source(const std::optional<QStringList>& selected, const Json& source)
{
    // The validated copy is a temporary that lives until the call returns, which is long enough
    // for the rule pointers held during the compile.
    return compile_validated(selected, validate_source(source));
}

} // namespace qo::prompts
