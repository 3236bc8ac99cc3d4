/*
 * Turns a stored module state (a base source with its hash, the selection, rewritten rules, added
 * rules and personal modules) into prompt texts, and edits that state. Materialising checks the
 * state and merges the personal parts into the base; compile_state then compiles the selected
 * modules, and prompt_data or runtime_prompt writes the texts into an entry. The editing functions
 * work on a copy and compile it before returning it, so a bad edit throws and the caller's state
 * stays as it was. The generated texts act as a cache of the state: validate_cached rebuilds them
 * and refuses an entry that differs.
 */
#include "core/prompts/auto_module_profiles.h"

#include "base/case_fold.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/text_util.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace qo::prompts {

namespace {

QString msg(const char* utf8) { return QString::fromUtf8(utf8); }

const QRegularExpression& moduleIdRe()
{
    // No dot is allowed here, so the first dot of an added rule's id ends the module part:
    // "memo.output" can belong to a personal module "memo" and to no other.
    static const QRegularExpression re(QStringLiteral("^[a-z][a-z0-9_]{0,63}$"));
    return re;
}
const QRegularExpression& ruleIdRe()
{
    static const QRegularExpression re(QStringLiteral("^[a-z][a-z0-9_.\\-]{0,127}$"));
    return re;
}
const QRegularExpression& customCaseRe()
{
    // Digits without a leading zero, so "7" and "07" cannot stand side by side as two CASEs.
    // Letter suffixes such as "6B" are refused for personal modules.
    static const QRegularExpression re(QStringLiteral("^[1-9][0-9]*$"));
    return re;
}
const QRegularExpression& personalCaseRe()
{
    // Matches "CASE 3", "case3" and the like. The word boundary lets "showcase 3" through, and
    // "CASE" with no digit after it is allowed.
    static const QRegularExpression re = text::pattern(QStringLiteral("\\bCASE\\s*\\d"), /*caseInsensitive=*/true);
    return re;
}
const QRegularExpression& personalMarkerRe()
{
    // Catches both the opening and the closing form of an owned-block marker.
    static const QRegularExpression re = text::pattern(QStringLiteral("<!--\\s*/?auto"), /*caseInsensitive=*/true);
    return re;
}
const QRegularExpression& leadingDigitsRe()
{
    static const QRegularExpression re = text::pattern(QStringLiteral("^\\d+"));
    return re;
}

// Tells whether a rule is of the kind that personal edits may touch: the item layer, with text for
// system or user. Rules of other layers or fields stay as the base has them.
bool isItemTextRule(const Json& rule)
{
    const QString field = text::str(rule.value("field", Json()));
    return text::str(rule.value("layer", Json())) == QLatin1String("item")
        && (field == QLatin1String("system") || field == QLatin1String("user"));
}

// Gives an empty string when the owner list is missing, empty or malformed. Callers look the
// result up among selected module ids, so such a rule counts as not editable.
QString firstOwner(const Json& rule)
{
    auto anyOf = rule.find("any_of");
    if (anyOf == rule.end() || !anyOf->is_array() || anyOf->empty() || !anyOf->front().is_string())
        return {};
    return text::str(anyOf->front());
}

// Stricter than firstOwner: a rule shared by two modules fails for both, so an edit made for one
// module cannot change the text of the other.
bool ownedExactlyBy(const Json& rule, const QString& moduleId)
{
    auto anyOf = rule.find("any_of");
    return anyOf != rule.end() && anyOf->is_array() && anyOf->size() == 1 && anyOf->front().is_string()
        && text::str(anyOf->front()) == moduleId;
}

bool hasExactKeys(const Json& object, std::initializer_list<const char*> keys)
{
    // Equal size plus the presence of each listed key rules out extra keys as well as missing
    // ones. This needs the listed names to be distinct.
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (const char* key : keys)
        if (!object.contains(key))
            return false;
    return true;
}

// One line, not blank, at most 80 characters; gives the label stripped.
QString checkedLabel(const Json& value)
{
    // Stripping comes first, so a line end after the label is harmless while one inside it is
    // refused.
    const QString label = text::strip(text::str(value));
    if (!value.is_string() || label.isEmpty() || text::hasLineBreak(label) || text::length(label) > MAX_LABEL)
        throw InvalidValueError(msg("항목 이름은 한 줄, 80자 이내로 입력하세요."));
    return label;
}

// Personal rule text: non-blank, bounded, with no CASE number and no old
// selection marker (either would route text by CASE behind the modules'
// back). Gives the text stripped.
QString personalText(const Json& value)
{
    const QString body = text::str(value);
    // The length is measured before stripping, so white space around the text counts towards the
    // limit.
    if (!value.is_string() || text::isBlank(body) || text::length(body) > MAX_RULE_TEXT)
        throw InvalidValueError(msg("모듈 규칙의 내용이 비어 있거나 너무 깁니다."));
    if (personalCaseRe().match(body).hasMatch() || personalMarkerRe().match(body).hasMatch())
        throw InvalidValueError(msg("개인 규칙에 CASE 번호 참조나 구형 선택 마커를 넣을 수 없습니다."));
    return text::strip(body);
}

// Labels clash when they read the same after NFKC, full case folding and
// dropping everything but letters and digits.
QString labelIdentity(const QString& label)
{
    static const QRegularExpression nonWord = text::pattern(QStringLiteral("[\\W_]+"));
    // "Foo-Bar" and "foo_bar" both become "foobar", so a personal module cannot take one of these
    // names while the other is in use.
    QString s = casefold(label.normalized(QString::NormalizationForm_KC));
    s.remove(nonWord);
    return s;
}

// Collects the CASE headings in text order. Comparing two such lists shows a heading that was
// changed, added, removed or moved.
QStringList headingLines(const QString& body)
{
    QStringList out;
    for (const QString& line : text::splitLines(body))
        if (line.startsWith(QLatin1String("### CASE ")))
            out << line;
    return out;
}

// The merged source and the ids of its personal rules travel together, because compile_state hands
// both to the compiler.
struct Materialized {
    Json source;
    QSet<QString> literalIds; // override and extra rule ids: personal text is never a template
};

// Checks a whole state and merges it into one source. The order matters: base modules come before
// personal ones, so clashes are found; all modules before added rules, so owners can be looked up;
// headings after the rules they are put on. Any fault throws, and the state itself is not changed.
Materialized materializeDetailed(const Json& state)
{
    if (!state.is_object() || !state.contains("schema_version") || !state.at("schema_version").is_number_integer()
        || state.at("schema_version").get<std::int64_t>() != 1)
        throw InvalidValueError(msg("지원하지 않는 Auto 모듈 버전입니다. 최신 앱에서 확인하세요."));

    json::DumpOptions plain;
    plain.ensureAscii = false;
    if (static_cast<qsizetype>(json::dumps(state, plain).size()) > MAX_STATE_JSON_BYTES)
        throw InvalidValueError(msg("Auto 모듈 구성이 너무 큽니다."));

    auto baseIt = state.find("base");
    if (baseIt == state.end() || !baseIt->is_object())
        throw InvalidValueError(msg("Auto 모듈 기준본이 없습니다."));
    const Json base = validate_source(*baseIt);
    // The hash ties the state to the base it was made from, so a base edited inside a saved state
    // is refused even when it is a well-formed source.
    auto sha = state.find("base_sha256");
    if (sha == state.end() || !sha->is_string() || text::str(*sha) != digest(base))
        throw InvalidValueError(msg("Auto 공식 모듈 기준본의 해시가 다릅니다."));

    Json modules = base.at("modules");
    // These sets hold what is already taken. Accepted personal modules are added to them in the
    // loop below, so two personal modules also cannot share an id, CASE or label.
    QSet<QString> moduleIds, cases, labels;
    for (const Json& m : modules) {
        moduleIds.insert(text::str(m.at("id")));
        cases.insert(text::str(m.at("legacy_case")));
        labels.insert(labelIdentity(text::str(m.at("label"))));
    }

    // Personal modules.
    const Json customModules = state.value("custom_modules", Json::array());
    if (!customModules.is_array() || customModules.size() > MAX_CUSTOM_MODULES)
        throw InvalidValueError(msg("개인 항목 목록이 올바르지 않습니다."));
    QStringList customIds;
    for (const Json& m : customModules) {
        if (!hasExactKeys(m, {"id", "label", "legacy_case"}))
            throw InvalidValueError(msg("개인 항목 형식이 올바르지 않습니다."));
        const QString label = checkedLabel(m.at("label"));
        const QString id = text::str(m.at("id"));
        const QString legacyCase = text::str(m.at("legacy_case"));
        const QString identity = labelIdentity(label);
        if (!m.at("id").is_string() || !moduleIdRe().match(id).hasMatch() || moduleIds.contains(id)
            || !m.at("legacy_case").is_string() || !customCaseRe().match(legacyCase).hasMatch()
            || cases.contains(legacyCase) || labels.contains(identity))
            throw InvalidValueError(msg("기존 항목과 이름 또는 식별자가 중복됩니다."));
        moduleIds.insert(id);
        cases.insert(legacyCase);
        labels.insert(identity);
        customIds << id;
        modules.push_back(m);
    }

    Materialized result;
    Json rules = base.at("rules");
    // Maps a rule id to its position in rules. Positions are used because appending to the array
    // may move its elements, while an index stays right.
    QHash<QString, qsizetype> ruleIndex;
    for (size_t i = 0; i < rules.size(); ++i)
        ruleIndex.insert(text::str(rules[i].at("id")), static_cast<qsizetype>(i));

    // Personal rewrites of official item rules.
    const Json overrides = state.value("overrides", Json::object());
    if (!overrides.is_object())
        throw InvalidValueError(msg("개인 규칙 변경 형식이 올바르지 않습니다."));
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        const QString id = QString::fromStdString(it.key());
        // At this point the index holds base rules alone, so an override cannot name an added
        // rule; those are changed through their own text in extra_rules.
        auto found = ruleIndex.constFind(id);
        if (found == ruleIndex.constEnd() || !isItemTextRule(rules[static_cast<size_t>(*found)]))
            throw InvalidValueError(msg("공통·조합·저장 보호 규칙은 항목 수정으로 바꿀 수 없습니다."));
        const QString body = text::str(it.value());
        if (!it.value().is_string() || text::isBlank(body) || text::length(body) > MAX_RULE_TEXT)
            throw InvalidValueError(msg("항목 규칙이 비어 있거나 너무 깁니다."));
        Json& rule = rules[static_cast<size_t>(*found)];
        // The headings must match in number, order and wording, since CASE sections are recognised
        // by them.
        if (headingLines(body) != headingLines(text::str(rule.at("text"))))
            throw InvalidValueError(msg("기존 항목의 CASE 제목을 바꿀 수 없습니다."));
        // The headings themselves contain a CASE number, which personalText refuses. They have
        // just been compared, so they are taken out and the remaining lines are checked. A rewrite
        // made of headings alone leaves nothing and is refused as blank.
        QStringList rest;
        for (const QString& line : text::splitLines(body))
            if (!line.startsWith(QLatin1String("### CASE ")))
                rest << line;
        personalText(text::json(rest.join(u'\n')));
        rule["text"] = it.value();
        result.literalIds.insert(id);
    }

    // Personally added rules.
    const Json extraRules = state.value("extra_rules", Json::array());
    if (!extraRules.is_array() || extraRules.size() > MAX_EXTRA_RULES)
        throw InvalidValueError(msg("추가 규칙 목록이 올바르지 않습니다."));
    for (const Json& extra : extraRules) {
        if (!hasExactKeys(extra, {"id", "text", "field", "module_id"}))
            throw InvalidValueError(msg("추가 규칙 형식이 올바르지 않습니다."));
        const QString id = text::str(extra.at("id"));
        const QString moduleId = text::str(extra.at("module_id"));
        const QString field = text::str(extra.at("field"));
        // The owner may be a base module or a personal one, and the id must begin with the owner's
        // id and a dot: for module "memo", "memo.output" passes and "note.output" does not. An id
        // already in the index is refused.
        if (!extra.at("module_id").is_string() || !moduleIds.contains(moduleId) || !extra.at("id").is_string()
            || !ruleIdRe().match(id).hasMatch() || ruleIndex.contains(id) || !id.startsWith(moduleId + u'.')
            || !extra.at("field").is_string()
            || (field != QLatin1String("system") && field != QLatin1String("user")))
            throw InvalidValueError(msg("추가 규칙의 소유 항목 또는 필드가 올바르지 않습니다."));
        Json rule = Json::object();
        rule["id"] = id.toStdString();
        rule["layer"] = "item";
        rule["field"] = field.toStdString();
        rule["any_of"] = Json::array({moduleId.toStdString()});
        rule["text"] = personalText(extra.at("text")).toStdString();
        // Registering the id at once makes a second added rule with the same id fail the check
        // above.
        ruleIndex.insert(id, static_cast<qsizetype>(rules.size()));
        rules.push_back(std::move(rule));
        result.literalIds.insert(id);
    }

    // A personal module is recognised by its first User rule, which carries its CASE heading.
    for (const Json& m : customModules) {
        const QString id = text::str(m.at("id"));
        bool hasUserRule = false;
        for (const Json& extra : extraRules)
            hasUserRule = hasUserRule
                || (text::str(extra.at("module_id")) == id && text::str(extra.at("field")) == QLatin1String("user"));
        if (!hasUserRule)
            throw InvalidValueError(msg("새 항목에는 입력 판별·출력 규칙이 필요합니다."));
        // The heading goes on the first User rule of the module alone: case "12" with label "Foo"
        // puts "### CASE 12: Foo" on a line above its text. It is built here, after the personal
        // text check that would refuse a CASE number, and is not stored in the state, so a renamed
        // module gets a new heading without touching its rules.
        for (Json& rule : rules) {
            if (ownedExactlyBy(rule, id) && text::str(rule.at("field")) == QLatin1String("user")) {
                const QString heading = QStringLiteral("### CASE ") + text::str(m.at("legacy_case"))
                    + QStringLiteral(": ") + text::str(m.at("label")) + u'\n';
                rule["text"] = QString(heading + text::str(rule.at("text"))).toStdString();
                break;
            }
        }
    }

    // The selection.
    auto selected = state.find("selected");
    // A selection needs at least one id, with no repeats and no id unknown to the merged modules.
    bool selectionOk = selected != state.end() && selected->is_array() && !selected->empty();
    if (selectionOk) {
        QSet<QString> seen;
        for (const Json& id : *selected) {
            const QString s = text::str(id);
            if (!id.is_string() || seen.contains(s) || !moduleIds.contains(s)) {
                selectionOk = false;
                break;
            }
            seen.insert(s);
        }
    }
    if (!selectionOk)
        throw InvalidValueError(msg("사용할 Auto 항목을 하나 이상 선택하세요."));

    result.source = base;
    result.source["modules"] = std::move(modules);
    result.source["rules"] = std::move(rules);
    return result;
}

// Works on its own copy of the entry: the runtime fields are overwritten and the other keys are
// kept.
Json writeFields(Json out, const Json& fields)
{
    for (const QString& field : runtime_fields())
        out[field.toStdString()] = fields.at(field.toStdString());
    return out;
}

// Gives null for an entry without module state. Materialising refuses null, so callers need no
// check of their own.
Json stateOf(const Json& entry)
{
    if (!entry.is_object())
        return Json();
    return entry.value(AUTO_MODULES_KEY, Json());
}

// The number of a CASE without its suffix: "6B" gives 6, and a text without leading digits gives
// 0.
qint64 leadingNumber(const QString& legacyCase)
{
    const auto m = leadingDigitsRe().match(legacyCase);
    return m.hasMatch() ? text::digitsValue(m.captured(0)) : 0;
}

} // namespace

bool is_modular(const Json& entry) { return entry.is_object() && entry.contains(AUTO_MODULES_KEY); }

// Builds a state with no personal parts. The base is stored whole, so later compiles read it from
// the state and not from the shipped source. The selection is not checked here; that happens when
// the state is first materialised or compiled.
Json create_state(const std::optional<QStringList>& selected, const std::optional<Json>& source)
{
    const Json base = source ? *source : load_default_source();
    Json state = Json::object();
    state["schema_version"] = 1;
    state["base"] = base;
    state["base_sha256"] = digest(base).toStdString();
    if (selected) {
        state["selected"] = json::stringArray(*selected);
    } else {
        // Without a selection, the modules of the base are selected in their own order. A
        // malformed base gives an empty list, which materialising refuses.
        Json all = Json::array();
        if (base.is_object() && base.contains("modules") && base.at("modules").is_array())
            for (const Json& m : base.at("modules"))
                if (m.is_object())
                    all.push_back(m.value("id", Json()));
        state["selected"] = all;
    }
    state["overrides"] = Json::object();
    state["extra_rules"] = Json::array();
    state["custom_modules"] = Json::array();
    return state;
}

Json materialize(const Json& state) { return materializeDetailed(state).source; }

// The ids of personal rules go along so that their text is taken literally. The hash covers the
// whole state, so a changed selection or personal rule gives another hash even when the base is
// the same.
CompileResult compile_state(const Json& state)
{
    const Materialized m = materializeDetailed(state);
    const QStringList selected = text::strings(state.at("selected"));
    CompileResult result = compile_validated(selected, m.source, m.literalIds);
    result.profileSha256 = digest(state);
    return result;
}

Json catalog(const Json& state) { return materialize(state).at("modules"); }

// Stores the selection in catalogue order, whatever order the caller used, and drops repeats: with
// modules a, b, c, a request for c, a, c is stored as a, c.
Json with_selection(const Json& state, const QStringList& selected)
{
    const Json modules = catalog(state);
    QStringList ids;
    for (const Json& m : modules)
        ids << text::str(m.at("id"));
    for (const QString& id : selected)
        if (!ids.contains(id))
            throw InvalidValueError(msg("알 수 없는 Auto 항목입니다."));
    QStringList ordered;
    for (const QString& id : ids)
        if (selected.contains(id))
            ordered << id;
    Json copy = state;
    copy["selected"] = json::stringArray(ordered);
    // Called for its checks alone; an empty selection, for example, throws here.
    compile_state(copy);
    return copy;
}

// Builds the entry to be saved: the generated texts, the state they came from and the CASE keys of
// the selected modules. Other keys of the original are kept, but a saved composition check is
// dropped because it belongs to the older CASE-text form.
Json prompt_data(const Json& state, const Json& original)
{
    const CompileResult compiled = compile_state(state);
    Json out = writeFields(original.is_object() ? original : Json::object(), compiled.fields);
    out[AUTO_MODULES_KEY] = state;
    out["auto_components"] = json::stringArray(compiled.legacyCases);
    out.erase("auto_review");
    return out;
}

// Builds the prompt for a run from the state and not from the stored texts, so outdated stored
// texts have no effect. Editing data is removed, and the CASE keys and the state's hash are added
// under underscore names. An entry without module state throws in compile_state.
Json runtime_prompt(const Json& entry)
{
    const CompileResult compiled = compile_state(stateOf(entry));
    Json out = writeFields(entry, compiled.fields);
    for (const char* key : {AUTO_MODULES_KEY, "auto_components", "auto_review", "auto_scope", "user_editable_sections"})
        out.erase(key);
    out["_auto_keys"] = json::stringArray(compiled.legacyCases);
    out["_auto_module_hash"] = compiled.profileSha256.toStdString();
    return out;
}

Json validate_cached(const Json& entry)
{
    const Json built = prompt_data(stateOf(entry), entry);
    for (const QString& field : runtime_fields()) {
        const std::string key = field.toStdString();
        auto stored = entry.find(key);
        // A missing field is treated as an empty text, so it passes when the build also gives an
        // empty text for it.
        const Json value = stored == entry.end() ? Json("") : *stored;
        if (!value.is_string() || value != built.at(key))
            throw InvalidValueError(msg("생성된 총 프롬프트가 모듈 원본과 다릅니다. 항목 AI 수정에서 변경하세요."));
    }
    return built;
}

// Collects what an edit needs to see: the selected modules in full, the others by id and label so
// that their names can be avoided, the rules that may be changed, and the compiled texts for
// reading. The rules carry the ids, owners and fields that apply_changes expects back.
Json editable_context(const Json& state)
{
    const Json source = materialize(state);
    const CompileResult compiled = compile_state(state);
    const QStringList selectedIds = text::strings(state.at("selected"));
    const QSet<QString> selected(selectedIds.begin(), selectedIds.end());

    Json selectedModules = Json::array();
    Json otherModules = Json::array();
    for (const Json& m : source.at("modules")) {
        if (selected.contains(text::str(m.at("id")))) {
            selectedModules.push_back(m);
        } else {
            Json brief = Json::object();
            brief["id"] = m.at("id");
            brief["label"] = m.at("label");
            otherModules.push_back(std::move(brief));
        }
    }

    // Added rules are shown as stored. The merged form of a personal module's first User rule
    // starts with a generated heading, and sending that back would fail the CASE number check.
    QHash<QString, Json> storedExtra;
    for (const Json& extra : state.value("extra_rules", Json::array()))
        storedExtra.insert(text::str(extra.at("id")), extra.at("text"));

    Json editable = Json::array();
    for (const Json& rule : source.at("rules")) {
        const QString owner = firstOwner(rule);
        if (!isItemTextRule(rule) || owner.isEmpty() || !selected.contains(owner))
            continue;
        const QString id = text::str(rule.at("id"));
        Json item = Json::object();
        item["id"] = rule.at("id");
        item["module_id"] = owner.toStdString();
        item["field"] = rule.at("field");
        item["text"] = storedExtra.contains(id) ? storedExtra.value(id) : rule.at("text");
        editable.push_back(std::move(item));
    }

    Json out = Json::object();
    out["selected_modules"] = std::move(selectedModules);
    out["other_modules"] = std::move(otherModules);
    out["editable_rules"] = std::move(editable);
    out["read_only_composition"] = compiled.fields;
    return out;
}

// Applies an edit list to a copy of the state. Changes to base rules go to overrides, changes to
// added rules replace their stored text, unknown ids become added rules, and new modules are
// appended and selected. One bad item throws, so an edit is applied whole or not at all.
Json apply_changes(const Json& state, const Json& payload)
{
    const QString badList = msg("AI 모듈 수정 목록이 올바르지 않습니다.");
    if (!payload.is_object())
        throw InvalidValueError(badList);
    const Json changes = payload.value("changes", Json::array());
    const Json newModules = payload.value("new_modules", Json::array());
    if (!changes.is_array() || !newModules.is_array() || changes.size() > 100 || newModules.size() > 10)
        throw InvalidValueError(badList);

    const Json source = materialize(state);
    Json candidate = state;
    if (!candidate.contains("overrides"))
        candidate["overrides"] = Json::object();
    if (!candidate.contains("extra_rules"))
        candidate["extra_rules"] = Json::array();
    if (!candidate.contains("custom_modules"))
        candidate["custom_modules"] = Json::array();

    // Taken before new modules are added, so a change cannot name a module created by the same
    // payload; that module brings its own rules.
    const QStringList selectedIds = text::strings(state.at("selected"));
    // The pointers refer into source, which is constant and outlives the map.
    QHash<QString, const Json*> rulesById;
    for (const Json& rule : source.at("rules"))
        rulesById.insert(text::str(rule.at("id")), &rule);
    // Positions in the stored list stay right because the loops below append to it and do not
    // remove or reorder.
    QHash<QString, size_t> extraIndex;
    for (size_t i = 0; i < candidate.at("extra_rules").size(); ++i)
        extraIndex.insert(text::str(candidate.at("extra_rules")[i].at("id")), i);

    QSet<QString> seen;
    for (const Json& change : changes) {
        if (!change.is_object())
            throw InvalidValueError(badList);
        const QString moduleId = text::str(change.value("module_id", Json()));
        if (!selectedIds.contains(moduleId))
            throw InvalidValueError(msg("선택하지 않은 항목의 변경을 차단했습니다."));
        const Json idValue = change.value("id", Json());
        const QString id = text::str(idValue);
        // A known id is accepted as it stands; the pattern applies to the id of a rule to be
        // added.
        if (!idValue.is_string() || (!rulesById.contains(id) && !ruleIdRe().match(id).hasMatch()))
            throw InvalidValueError(msg("규칙 식별자가 올바르지 않습니다."));
        if (seen.contains(id))
            throw InvalidValueError(msg("같은 규칙을 중복 수정할 수 없습니다."));
        seen.insert(id);
        const Json field = change.value("field", Json());
        const Json newText = change.value("text", Json());
        if (rulesById.contains(id)) {
            const Json& rule = *rulesById.value(id);
            // The named module must be the rule's sole owner and the field must be unchanged, so
            // an edit cannot reach a shared rule or move text between system and user.
            if (!isItemTextRule(rule) || !ownedExactlyBy(rule, moduleId) || !values_equal(field, rule.at("field")))
                throw InvalidValueError(msg("항목 소유 범위를 벗어난 변경을 차단했습니다."));
            if (extraIndex.contains(id))
                candidate["extra_rules"][extraIndex.value(id)]["text"] = personalText(newText).toStdString();
            else
                candidate["overrides"][id.toStdString()] = newText;
        } else {
            // The id prefix and the field value are not checked here; the final compile_state
            // refuses them if they are wrong.
            Json extra = Json::object();
            extra["id"] = idValue;
            extra["text"] = personalText(newText).toStdString();
            extra["field"] = field;
            extra["module_id"] = moduleId.toStdString();
            candidate["extra_rules"].push_back(std::move(extra));
        }
    }

    // New CASE numbers follow the largest leading number in use, counting unselected modules too:
    // with 1, 5 and 6B the first new module gets 7 and the second 8.
    qint64 next = 0;
    QSet<QString> knownModules;
    for (const Json& m : source.at("modules")) {
        next = std::max(next, leadingNumber(text::str(m.at("legacy_case"))));
        knownModules.insert(text::str(m.at("id")));
    }
    for (const Json& module : newModules) {
        if (!module.is_object())
            throw InvalidValueError(msg("새 항목 형식이 올바르지 않습니다."));
        const Json idValue = module.value("id", Json());
        const QString id = text::str(idValue);
        if (!idValue.is_string() || !moduleIdRe().match(id).hasMatch())
            throw InvalidValueError(msg("새 항목 식별자가 올바르지 않습니다."));
        if (knownModules.contains(id))
            throw InvalidValueError(msg("기존 항목을 새 항목으로 다시 만들 수 없습니다. 해당 항목을 선택하세요."));
        knownModules.insert(id);
        ++next;
        const QString label = checkedLabel(module.value("label", Json()));
        const Json rules = module.value("rules", Json());
        if (!rules.is_array() || rules.empty())
            throw InvalidValueError(msg("새 항목의 규칙이 없습니다."));
        for (const Json& rule : rules) {
            if (!rule.is_object())
                throw InvalidValueError(msg("새 항목 규칙 형식이 올바르지 않습니다."));
            Json extra = Json::object();
            extra["id"] = rule.value("id", Json());
            extra["text"] = personalText(rule.value("text", Json())).toStdString();
            extra["field"] = rule.value("field", Json());
            extra["module_id"] = id.toStdString();
            candidate["extra_rules"].push_back(std::move(extra));
        }
        Json custom = Json::object();
        custom["id"] = id.toStdString();
        custom["label"] = label.toStdString();
        custom["legacy_case"] = QString::number(next).toStdString();
        candidate["custom_modules"].push_back(std::move(custom));
        // New ids go to the end of the selection in creation order, the order that revision_valid
        // compares against.
        candidate["selected"].push_back(id.toStdString());
    }

    // Checks what the loops let through, such as the text of overrides, clashing labels, repeated
    // ids of added rules and a new module without a User rule.
    compile_state(candidate);
    return candidate;
}

// Tells whether a candidate could have come from editing the original within its selection: same
// base, existing modules unchanged, new modules selected at the end, and rule changes limited to
// items selected at the start or newly made. A difference outside this gives false, but a state
// that cannot be materialised throws.
bool revision_valid(const Json& original, const Json& candidate)
{
    if (!original.is_object() || !candidate.is_object())
        return false;
    if (!values_equal(original.value("base", Json()), candidate.value("base", Json()))
        || !values_equal(original.value("base_sha256", Json()), candidate.value("base_sha256", Json())))
        return false;
    const Json after = materialize(candidate);
    const Json before = materialize(original);

    QHash<QString, const Json*> modulesAfter;
    QStringList newModules;
    QSet<QString> modulesBefore;
    for (const Json& m : before.at("modules"))
        modulesBefore.insert(text::str(m.at("id")));
    for (const Json& m : after.at("modules")) {
        const QString id = text::str(m.at("id"));
        modulesAfter.insert(id, &m);
        if (!modulesBefore.contains(id))
            newModules << id;
    }
    for (const Json& m : before.at("modules")) {
        // A module that is gone gives a null pointer. A renamed one fails too, since the whole
        // record is compared.
        const Json* now = modulesAfter.value(text::str(m.at("id")));
        if (!now || !values_equal(m, *now))
            return false;
    }
    const QStringList startSelection = text::strings(original.at("selected"));
    // The order counts: a start of a, b with new module c must give a, b, c. Deselecting or
    // reordering is not part of an edit.
    if (!values_equal(candidate.at("selected"), json::stringArray(startSelection + newModules)))
        return false;

    const QSet<QString> selectedAtStart(startSelection.begin(), startSelection.end());
    auto editableAtStart = [&](const Json& rule) {
        return isItemTextRule(rule) && selectedAtStart.contains(firstOwner(rule));
    };
    QHash<QString, const Json*> rulesAfter;
    for (const Json& rule : after.at("rules"))
        rulesAfter.insert(text::str(rule.at("id")), &rule);
    QSet<QString> rulesBefore;
    for (const Json& rule : before.at("rules")) {
        const QString id = text::str(rule.at("id"));
        rulesBefore.insert(id);
        const Json* now = rulesAfter.value(id);
        if (!now)
            return false;
        // The rule as it was before decides whether it may differ, so the candidate cannot make a
        // rule editable by changing its owner.
        if (!values_equal(rule, *now) && !editableAtStart(rule))
            return false;
    }
    // What is left are added rules. They need an owner that was selected at the start or is new; a
    // module that was there but not selected may not gain rules.
    for (const Json& rule : after.at("rules")) {
        if (rulesBefore.contains(text::str(rule.at("id"))))
            continue;
        const QString owner = firstOwner(rule);
        if (!isItemTextRule(rule) || !(selectedAtStart.contains(owner) || newModules.contains(owner)))
            return false;
    }
    return true;
}

// Finds the module among the personal ones, so a base module cannot be renamed. The heading
// follows the new label when the state is next materialised, and the compile refuses a label that
// clashes with another module.
Json rename_new(const Json& state, const QString& moduleId, const QString& label)
{
    Json copy = state;
    Json* target = nullptr;
    if (copy.is_object() && copy.contains("custom_modules") && copy.at("custom_modules").is_array())
        for (Json& m : copy["custom_modules"])
            if (m.is_object() && m.value("id", Json()) == Json(moduleId.toStdString()))
                target = &m;
    if (!target)
        throw InvalidValueError(msg("새 항목 이름을 찾지 못했습니다."));
    (*target)["label"] = checkedLabel(text::json(label)).toStdString();
    compile_state(copy);
    return copy;
}

// Gives the modular form of an entry when that loses nothing personal. A modular entry is checked
// and returned as it is; a CASE-text one must match the baseline in its texts and routing, have no
// saved changes, and have a module for each of its sections. Otherwise the result is empty.
std::optional<Json> official_entry(const Json& entry, const Json& baseline, const std::optional<QString>& routing,
                                   const std::optional<QString>& baselineRouting, const std::optional<Json>& source)
{
    if (is_modular(entry)) {
        validate_cached(entry);
        return entry;
    }
    if (!entry.is_object() || !baseline.is_object())
        return std::nullopt;

    // Line ends and trailing white space do not make an Auto personal.
    auto normalized = [](const Json& v) -> std::optional<QString> {
        // Null equals an empty text, so a missing field matches a blank one. Another non-string
        // value has no normal form and matches nothing, not even itself.
        if (v.is_null())
            return QString();
        if (!v.is_string())
            return std::nullopt;
        QString s = text::str(v);
        s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        return text::rstrip(s);
    };
    auto same = [&](const Json& a, const Json& b) {
        const auto x = normalized(a);
        const auto y = normalized(b);
        return x && y && *x == *y;
    };
    for (const char* field : {"system", "user", "multi_image_rules", "verification_rules"})
        if (!same(entry.value(field, Json()), baseline.value(field, Json())))
            return std::nullopt;

    // The entry's own routing wins when it is a non-empty string; then comes the fallback, then
    // null, which compares as empty.
    auto routingOf = [](const Json& e, const std::optional<QString>& fallback) {
        const Json own = e.value("specimen_routing", Json());
        if (own.is_string() && !text::str(own).isEmpty())
            return own;
        return fallback ? text::json(*fallback) : Json();
    };
    if (!same(routingOf(entry, routing), routingOf(baseline, baselineRouting)))
        return std::nullopt;

    const Json review = entry.value("auto_review", Json());
    if (review.is_object()) {
        const Json changes = review.value("changes", Json());
        // A missing list or an empty array means no saved changes. Any other value, even an empty
        // object, counts as personal content.
        if (changes.is_array() ? !changes.empty() : !changes.is_null())
            return std::nullopt;
    }

    QStringList keys;
    QList<CaseComponent> parts;
    try {
        parts = components(text::str(entry.value("user", Json())));
        keys = selected_components(entry);
    } catch (const Error&) {
        // A text that cannot be divided, such as one with a repeated CASE key, means there is no
        // official form here, not a failure for the caller.
        return std::nullopt;
    }
    const Json src = source ? validate_source(*source) : load_default_source();
    QHash<QString, QString> moduleByCase;
    for (const Json& m : src.at("modules"))
        moduleByCase.insert(text::str(m.at("legacy_case")), text::str(m.at("id")));
    // Unchecked sections count too: one section without a module would be lost in the conversion,
    // so the entry is left alone.
    for (const CaseComponent& part : parts)
        if (!moduleByCase.contains(part.key))
            return std::nullopt;
    QStringList selection;
    for (const QString& key : keys)
        selection << moduleByCase.value(key);
    if (selection.isEmpty())
        return std::nullopt;
    return prompt_data(create_state(selection, src), entry);
}

} // namespace qo::prompts
