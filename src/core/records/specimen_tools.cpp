/*
 * Builds JSON schemas for the records a model fills in, reduces them to a smaller subset and packs
 * them as function declarations for one request. The schema functions describe fields through
 * RecordSchema, with shared types under $defs. record_to_declaration passes such a schema through
 * sanitize_schema, which inlines references and collapses nullable alternatives.
 * build_specimen_tools chooses the declarations for the stage, then trims them with
 * filter_schema_for_checked when checked keys are given. The filter must run after sanitizing,
 * because it follows enum, properties and items but neither $ref nor anyOf. The functions share no
 * mutable state; the two owner tables are constant once built.
 */
#include "core/records/specimen_tools.h"

#include "core/records/record_enums.h"
#include "core/records/specimen_models.h"

#include <QHash>
#include <QSet>

namespace qo::records {

namespace {

// ---- building the full schemas -------------------------------------------------

QString titleOf(const char* key)
{
    // Keys are split at underscores and each part gets a capital, so "source_image_index" becomes
    // "Source Image Index". Two underscores in a row would give an empty part, which has no first
    // character to change, hence the check in the loop.
    QStringList words = QString::fromLatin1(key).split(QLatin1Char('_'));
    for (QString& w : words)
        if (!w.isEmpty())
            w[0] = w[0].toUpper();
    return words.join(QLatin1Char(' '));
}

// The titled form, meant to be registered under $defs and reached through ref(). inlineEnum below
// gives the same values without a title, for placing directly inside a property.
template <typename E>
Json enumDef()
{
    return Json{{"enum", json::stringArray(EnumInfo<E>::names())}, {"title", EnumInfo<E>::typeName}, {"type", "string"}};
}

template <typename E>
Json inlineEnum()
{
    return Json{{"enum", json::stringArray(EnumInfo<E>::names())}, {"type", "string"}};
}

// The name must match one given to RecordSchema::def on the outermost schema. sanitizeNode looks
// up the last path segment there, and a name it cannot find becomes an empty object without an
// error, so the field would lose its type and values.
Json ref(const char* name) { return Json{{"$ref", std::string("#/$defs/") + name}}; }
Json nullType() { return Json{{"type", "null"}}; }
// Null is expressed as a second alternative, not as a type list. hasNullAlternative and the anyOf
// step in sanitizeNode both depend on this shape: the first uses it to make the property optional,
// the second to pick the real type.
Json nullable(const Json& alt) { return Json{{"anyOf", Json::array({alt, nullType()})}, {"default", nullptr}}; }
Json arrayOf(const Json& items) { return Json{{"items", items}, {"type", "array"}}; }
// Takes the schema by value, so the default is added to a copy and the caller's schema stays as it
// was.
Json withDefault(Json s, const Json& value)
{
    s["default"] = value;
    return s;
}

// A record schema under construction, shaped like what a record-validation
// library emits: a title and optional description on the record and on each
// property.
class RecordSchema {
public:
    RecordSchema(const char* title, const char* description)
    {
        m_schema["title"] = title;
        if (description)
            m_schema["description"] = description;
        m_schema["type"] = "object";
        m_schema["properties"] = Json::object();
    }
    // Fields appear in the order of these calls, which becomes the property order of the
    // declaration. Description and title are set beside whatever the schema holds, even a $ref, so
    // a property can describe a shared type in its own words. Giving the same key twice would
    // replace the schema but could list the key twice as required.
    RecordSchema& field(const char* key, Json schema, const char* description, bool required = false)
    {
        if (description)
            schema["description"] = description;
        schema["title"] = titleOf(key).toStdString();
        m_schema["properties"][key] = std::move(schema);
        if (required)
            m_required.push_back(key);
        return *this;
    }
    RecordSchema& def(const char* name, Json schema)
    {
        m_defs[name] = std::move(schema);
        return *this;
    }
    // Returns a copy, so a chain of calls may start on a temporary RecordSchema and the result
    // outlives it.
    Json json() const
    {
        Json s = m_schema;
        // A record without mandatory fields, such as MissingRegistration, gets no "required" key
        // at all instead of an empty list.
        if (!m_required.empty())
            s["required"] = m_required;
        if (!m_defs.empty()) {
            // $defs is inserted first and the record's own keys are added after it. Without
            // definitions the schema is returned as it is, which is the case for the nested
            // records built below.
            Json out = Json::object();
            out["$defs"] = m_defs;
            out.update(s);
            return out;
        }
        return s;
    }

private:
    Json m_schema = Json::object();
    Json m_required = Json::array();
    Json m_defs = Json::object();
};

Json stringType() { return Json{{"type", "string"}}; }
Json integerType() { return Json{{"type", "integer"}}; }
Json booleanType() { return Json{{"type", "boolean"}}; }
Json emptyList() { return Json::array(); }

Json organismSchema()
{
    return RecordSchema("Organism", nullptr)
        .field("name", stringType(), "균 또는 바이러스 이름.", true)
        .field("quantity", nullable(stringType()), "화면에 보이는 정량값 그대로. 예: \"10^6 copies/mL\".")
        .field("burden", nullable(inlineEnum<Burden>()), nullptr)
        .json();
}

Json analyteSchema()
{
    return RecordSchema("PanelAnalyteResult", "One visually observed PCR row, negative rows included.")
        .field("section", stringType(), "이미지에 보이는 그대로의 섹션 제목.", true)
        .field("analyte", stringType(), "이미지에 보이는 그대로의 행 이름(균, 바이러스 또는 내성 유전자).", true)
        .field("status", inlineEnum<AnalyteStatus>(),
               "표시된 결과에서 정규화한 상태: 정량값이나 Positive는 detected, Negative나 Not detected는 "
               "not_detected, 판독할 수 없거나 경계값이면 indeterminate.",
               true)
        .field("result_text", stringType(),
               "그 행에 실제로 표시된 결과. 예: Negative, Positive, 10^5 copies/mL.", true)
        .field("quantity", nullable(stringType()),
               "정량 결과가 보일 때만 그대로 적는다. 정성 결과나 음성 결과이면 null.")
        .field("source_image_index", integerType(), "그 행과 값을 읽은 첨부 이미지의 번호(1부터).", true)
        .json();
}

// The reference to PanelAnalyteResult is not defined here. The enclosing schema has to register
// it, as specimen_result_schema does, because references are resolved against the root definitions
// alone.
Json coverageSchema()
{
    return RecordSchema("PanelCoverage", "The observed rows of one PCR table, kept as evidence.")
        .field("panel_type", inlineEnum<PanelType>(),
               "실제 화면 구조로 판단한 패널 종류: 세균 정량/내성 패널, 24종 multiplex 호흡기바이러스 패널 또는 "
               "별도 19종 호흡기바이러스 PCR.",
               true)
        .field("metadata_visible", withDefault(arrayOf(inlineEnum<PanelMetadata>()), emptyList()),
               "실제로 보인 메타데이터 이름만. 날짜 종류는 엄격히 구분한다. collection_date는 여러 페이지가 같은 "
               "검사에 속하는지 판단하는 데만 쓰고 대표 날짜로 쓰지 않는다. 추론하지 않는다.")
        .field("observed_sections", withDefault(arrayOf(stringType()), emptyList()),
               "모든 이미지에 보이는 결과표 섹션 제목, 위에서 아래 순서.")
        .field("analyte_results", withDefault(arrayOf(ref("PanelAnalyteResult")), emptyList()),
               "모든 이미지에 보이는 모든 검사 행을 음성·양성 구분 없이 위에서 아래 순서로, 각 행의 섹션·이름·"
               "표시된 결과·정규화한 상태·이미지 번호와 함께 기록한다. 겹친 이미지에 두 번 찍힌 행은 한 번만 "
               "기록한다. 프롬프트 예시로 채우지 않는다. 캡처 범위는 각 검사의 처음·마지막 행과 그 결과값으로 "
               "판단하며, 그 사이 행의 개수·이름·순서·섹션 차이만으로 저장을 막지 않는다.")
        .field("result_image_indices", withDefault(arrayOf(integerType()), emptyList()),
               "결과표가 보이는 첨부 이미지 번호(1부터).")
        .json();
}

Json issueSchema()
{
    return RecordSchema("VerificationIssue", "One claim of a candidate that could not be grounded in the source image.")
        .field("field", stringType(), "문제가 된 후보 필드 또는 문장 위치.", true)
        .field("issue_type", withDefault(inlineEnum<IssueType>(), "other"), nullptr)
        .field("candidate_value", nullable(stringType()), "1차 후보에 적힌 값.")
        .field("visible_evidence", nullable(stringType()),
               "이미지에서 실제로 읽은 짧은 근거. 보이는 것이 없으면 null.")
        .field("detail", stringType(), "사람이 검토할 수 있는 짧고 구체적인 설명.", true)
        .json();
}

// ---- sanitizing ------------------------------------------------------------------

bool hasNullAlternative(const Json& schema)
{
    // Sees an anyOf placed directly on the given node and does not look through a $ref.
    // nullable(ref("DateSource")) is still recognised, since there the anyOf is the outer layer
    // and the reference lies inside it.
    if (!schema.is_object())
        return false;
    auto it = schema.find("anyOf");
    if (it == schema.end() || !it->is_array())
        return false;
    // The comparison is with the string "null", the JSON Schema type name. An alternative without
    // a type yields a JSON null value from the fallback, which does not equal that string, so a
    // bare $ref is not mistaken for the null alternative.
    for (const Json& alt : *it)
        if (alt.is_object() && alt.value("type", Json()) == "null")
            return true;
    return false;
}

// Merges `over` onto `base`: keys of `over` win.
Json merged(Json base, const Json& over)
{
    for (auto it = over.begin(); it != over.end(); ++it)
        base[it.key()] = it.value();
    return base;
}

// A fixed key order inside each node keeps the declarations readable and
// stable; property order is the record's field order and is left alone.
Json ordered(const Json& node)
{
    // Keys listed here come first, in this sequence; any others follow in the order the node had
    // them. A key missing from the list is therefore moved to the end but never lost.
    static const char* const order[] = {"type", "description", "enum", "items", "minItems", "properties", "required"};
    Json out = Json::object();
    for (const char* key : order)
        if (node.contains(key))
            out[key] = node.at(key);
    for (auto it = node.begin(); it != node.end(); ++it)
        if (!out.contains(it.key()))
            out[it.key()] = it.value();
    return out;
}

// Rewrites one schema node and recurses into its children. References and combinations are
// resolved first, because the type, enum or properties that the later steps test for may come
// solely from a referenced definition. Unwanted keys are removed next, then object properties and
// array items are processed, and the key order is fixed last. `defs` stays the root's table at
// each depth.
Json sanitizeNode(const Json& schema, const Json& defs, int depth)
{
    // Our schemas nest a few levels; a reference cycle must not recurse forever.
    if (depth > 32)
        return Json::object();
    if (schema.is_array()) {
        Json out = Json::array();
        for (const Json& item : schema)
            out.push_back(sanitizeNode(item, defs, depth + 1));
        return out;
    }
    if (!schema.is_object())
        return schema;

    Json node = schema;
    if (node.contains("$ref")) {
        Json refValue = node["$ref"];
        node.erase("$ref");
        std::string name = refValue.is_string() ? refValue.get<std::string>() : std::string();
        // Keeps the part after the last slash: "#/$defs/TestType" is looked up as "TestType".
        if (auto slash = name.rfind('/'); slash != std::string::npos)
            name = name.substr(slash + 1);
        Json target = defs.is_object() && defs.contains(name) ? defs.at(name) : Json::object();
        // Keys standing beside the $ref override the definition. For the "kind" field the enum and
        // type come from SpecimenKind while the description stays the field's own. An object
        // reached this way has its properties sanitized again further down, which changes nothing
        // because the first pass already removed what the second would look for.
        node = merged(sanitizeNode(target, defs, depth + 1), node);
    }
    if (node.contains("allOf")) {
        Json all = node["allOf"];
        node.erase("allOf");
        Json combined = Json::object();
        if (all.is_array())
            for (const Json& sub : all)
                combined = merged(combined, sanitizeNode(sub, defs, depth + 1));
        // Among the parts of allOf a later one overrides an earlier one, and the node's own keys
        // override them all.
        node = merged(combined, node);
    }
    if (node.contains("anyOf")) {
        Json alternatives = node["anyOf"];
        node.erase("anyOf");
        if (alternatives.is_array()) {
            for (const Json& alt : alternatives) {
                if (alt.is_object() && alt.value("type", Json()) == "null")
                    continue;
                // The first alternative that is not null is taken and the rest are dropped; here
                // its keys win over the node's. For "date" the alternatives string and null leave
                // {"type": "string"} plus the field's description. That null was allowed is no
                // longer visible in the node, so the parent checks for it before sanitizing the
                // property.
                node = merged(node, sanitizeNode(alt, defs, depth + 1));
                break;
            }
        }
    }
    // Runs after the merges so that keys brought in by a definition are removed too. It touches
    // keywords of a schema node, not entries of its properties map, so a record field that
    // happened to be called "title" or "format" would survive.
    for (const char* key : {"$defs", "title", "default", "additionalProperties", "examples", "format"})
        node.erase(key);

    if (node.value("type", Json()) == "object" && node.contains("properties") && node["properties"].is_object()) {
        Json props = Json::object();
        QSet<QString> nullableProps;
        for (auto it = node["properties"].begin(); it != node["properties"].end(); ++it) {
            // Must test the untouched property, since the sanitized copy made two lines later has
            // no anyOf left.
            if (hasNullAlternative(it.value()))
                nullableProps.insert(QString::fromStdString(it.key()));
            props[it.key()] = sanitizeNode(it.value(), defs, depth + 1);
        }
        node["properties"] = props;
        // A property that could be null is taken out of "required", so the model can leave it out
        // instead of sending null. Non-string entries are dropped as well, and an emptied list is
        // removed altogether.
        Json required = Json::array();
        if (node.contains("required") && node["required"].is_array())
            for (const Json& r : node["required"])
                if (r.is_string() && !nullableProps.contains(QString::fromStdString(r.get<std::string>())))
                    required.push_back(r);
        if (required.empty())
            node.erase("required");
        else
            node["required"] = required;
    }
    if (node.value("type", Json()) == "array" && node.contains("items"))
        node["items"] = sanitizeNode(node["items"], defs, depth + 1);
    return ordered(node);
}

// ---- the checked-items filter ------------------------------------------------------

using Owners = QHash<QString, QStringList>;

// One table serves the values of several enumerations, test types and panel types alike, and
// matches by spelling alone. A value spelled the same in two enumerations therefore shares its
// owners. Keys are compared whole: with "6" checked, bal_washing stays but pleural_fluid_analysis,
// owned by "6B", goes.
const Owners& valueOwners()
{
    static const Owners owners = {
        {QStringLiteral("respiratory_pcr_panel"), {QStringLiteral("8"), QStringLiteral("9")}},
        {QStringLiteral("respiratory_virus_pcr"), {QStringLiteral("9")}},
        {QStringLiteral("bal_cell_differential"), {QStringLiteral("6")}},
        {QStringLiteral("bal_washing"), {QStringLiteral("6")}},
        {QStringLiteral("pleural_fluid_analysis"), {QStringLiteral("6B")}},
        {QStringLiteral("culture"), {QStringLiteral("9")}},
        {QStringLiteral("gram_stain"), {QStringLiteral("9")}},
        {QStringLiteral("afb"), {QStringLiteral("9")}},
        {QStringLiteral("respiratory_bacterial_resistance"), {QStringLiteral("8")}},
        {QStringLiteral("respiratory_virus_qualitative"), {QStringLiteral("9")}},
    };
    return owners;
}

// Matched by property name at whatever depth it occurs. With just "8" checked, organisms,
// resistance_genes and panel_coverages stay, while culture_positive, culture_phenotypes and
// excluded_no_accession disappear.
const Owners& propertyOwners()
{
    static const Owners owners = {
        {QStringLiteral("panel_coverages"), {QStringLiteral("8"), QStringLiteral("9")}},
        {QStringLiteral("organisms"), {QStringLiteral("8"), QStringLiteral("9")}},
        {QStringLiteral("organism_present"), {QStringLiteral("8"), QStringLiteral("9")}},
        {QStringLiteral("resistance_genes"), {QStringLiteral("8"), QStringLiteral("9")}},
        {QStringLiteral("excluded_no_accession"), {QStringLiteral("9")}},
        {QStringLiteral("culture_positive"), {QStringLiteral("9")}},
        {QStringLiteral("culture_phenotypes"), {QStringLiteral("9")}},
    };
    return owners;
}

// One checked owner is enough, and a name absent from the table passes. A new enumeration value or
// property is thus offered for every selection until it is given an entry in the matching owner
// table.
bool kept(const Owners& owners, const QString& name, const QStringList& checked)
{
    auto it = owners.constFind(name);
    if (it == owners.constEnd())
        return true;
    for (const QString& owner : *it)
        if (checked.contains(owner))
            return true;
    return false;
}

// A text naming the first and last row a result table must show, with the item key under which it
// applies.
struct Anchor {
    const char* owner;
    const char* text;
};

// The table order is the order in which the texts are joined into the report_incomplete_capture
// description. Key "8" selects one text and key "9" two.
constexpr Anchor kIncompleteAnchors[] = {
    {"8", "호흡기 세균/내성 PCR은 첫 'A. baumannii'와 마지막 'mecA/C and MREJ'"},
    {"9", "24종 호흡기바이러스 multiplex panel은 첫 'Adenovirus'와 마지막 'Mycoplasma pneumo' (잘린 "
          "'Mycoplasma pneum' 포함)"},
    {"9", "별도 19종 호흡기바이러스 PCR은 첫 'Adenovirus'와 마지막 'Bocavirus'"},
};

// All declarations go into a single tools entry. The mode is passed on unchecked, so the caller
// has to give a name the Gemini API knows.
Json toolPart(const Json& declarations, const char* mode)
{
    Json out = Json::object();
    out["tools"] = Json::array({Json{{"functionDeclarations", declarations}}});
    out["toolConfig"] = Json{{"functionCallingConfig", Json{{"mode", mode}}}};
    return out;
}

} // namespace

// Definitions used by nested records are registered here at the top, including PanelAnalyteResult,
// which only PanelCoverage refers to. Defaults are stripped before the model sees the schema; for
// save_target and formatted_text the description is what tells it the effect of omission. Regnum,
// kind and test are the required fields.
Json specimen_result_schema()
{
    return RecordSchema("SpecimenResult", "First-pass candidate; the arguments of prepare_specimen_result.")
        .def("Organism", organismSchema())
        .def("PanelAnalyteResult", analyteSchema())
        .def("PanelCoverage", coverageSchema())
        .def("SaveTarget", enumDef<SaveTarget>())
        .def("SpecimenKind", enumDef<SpecimenKind>())
        .def("TestType", enumDef<TestType>())
        .def("DateSource", enumDef<DateSource>())
        .field("regnum", stringType(), "환자 등록번호. 화면에 보이는 앞자리 0을 그대로 유지한 6~8자리 숫자 문자열.", true)
        .field("kind", ref("SpecimenKind"),
               "검체 종류. 한 후보의 formatted_text가 서로 다른 검체가 섞인 미생물 타임라인이면 대표 검체 하나 대신 "
               "other.",
               true)
        .field("test", ref("TestType"), "검사 종류.", true)
        .field("save_target", withDefault(ref("SaveTarget"), "other_specimen"),
               "문서 또는 검사 식별자. 생략하면 other_specimen으로 처리한다.")
        .field("culture_positive", withDefault(booleanType(), false),
               "배양에서 균이 자랐거나 동정 또는 감수성 결과가 보이면 true.")
        .field("date", nullable(stringType()),
               "대표 날짜 YYYY-MM-DD. 접수일을 먼저, 없으면 검사일, 그다음 보고일(PFT, MAST, FeNO, 유발검사도 같은 "
               "순서). 채취일이나 문서 작성일은 절대 쓰지 않는다. 허용된 날짜가 보이지 않으면 null. formatted_text의 "
               "날짜와 같은 근거여야 한다.")
        .field("date_source", nullable(ref("DateSource")),
               "date의 화면 근거: accession_date(접수일), test_date(검사일) 또는 report_date(보고일). date가 null이면 "
               "null. 채취일은 허용하지 않는다.")
        .field("formatted_text", withDefault(stringType(), FALLBACK_FORMATTED_TEXT),
               "클립보드에 넣을 정리된 텍스트. 생략하면 클립보드가 비지 않도록 자리표시 문구가 들어간다.")
        .field("organisms", withDefault(arrayOf(ref("Organism")), emptyList()),
               "검출된(양성) 균과 바이러스만. 목록이 비어 있지 않으면 저장이 필수다.")
        .field("resistance_genes", withDefault(arrayOf(stringType()), emptyList()),
               "PCR로 실제 검출된 내성 유전자만. 예: KPC, CTX-M. MRSA 같은 배양 표현형은 절대 넣지 않는다.")
        .field("culture_phenotypes", withDefault(arrayOf(stringType()), emptyList()),
               "배양으로 실제 확인된 표현형만. 예: MRSA, VRE. PCR 유전자나 \"No MRSA isolated\" 같은 음성 문구는 절대 "
               "넣지 않는다.")
        .field("panel_coverages", withDefault(arrayOf(ref("PanelCoverage")), emptyList()),
               "세균/내성 PCR 표, 24종 multiplex 호흡기바이러스 패널, 별도 19종 호흡기바이러스 PCR 표마다 하나씩 "
               "반드시 넣는다. 음성 행을 포함한 표 전체를 analyte_results에 넣는다. PCR 표가 없으면 빈 목록.")
        .field("excluded_no_accession", withDefault(arrayOf(stringType()), emptyList()),
               "접수일·검사일·보고일이 이미지에 하나도 보이지 않아 타임라인에서 뺀 미생물 항목의 짧은 식별자. 예: "
               "\"spu AFB cx (채취 5/18)\". 뺀 항목이 없으면 빈 목록. 이런 항목은 formatted_text에 절대 넣지 않는다.")
        .json();
}

// No field is required, so a call with empty arguments still fits the schema. Enumerations used by
// reference need their definitions repeated here, since each schema is sanitized against its own
// root.
Json missing_registration_schema()
{
    return RecordSchema("MissingRegistration", "Arguments of report_missing_registration.")
        .def("SaveTarget", enumDef<SaveTarget>())
        .def("SpecimenKind", enumDef<SpecimenKind>())
        .def("TestType", enumDef<TestType>())
        .field("kind", withDefault(ref("SpecimenKind"), "other"), nullptr)
        .field("test", withDefault(ref("TestType"), "other"), nullptr)
        .field("save_target", withDefault(ref("SaveTarget"), "other_specimen"), nullptr)
        .field("culture_positive", withDefault(booleanType(), false), "배양 양성.")
        .field("organism_present", withDefault(booleanType(), false), "균이 검출됨.")
        .field("reason", withDefault(inlineEnum<RegistrationProblem>(), "not_found"), nullptr)
        .field("formatted_text", nullable(stringType()), "추출한 텍스트가 있으면 클립보드에 넣을 텍스트.")
        .json();
}

Json incomplete_capture_schema()
{
    return RecordSchema("IncompleteCapture", "A multi-page result table was cut off before its last row.")
        .def("TestType", enumDef<TestType>())
        .field("test", withDefault(ref("TestType"), "other"), nullptr)
        .field("panel_type", withDefault(inlineEnum<CapturePanelType>(), "unknown"),
               "불완전한 PCR 패널의 종류. PCR 패널이 아니거나 알 수 없으면 unknown.")
        .field("regnum", nullable(stringType()), "보이면 등록번호(숫자만).")
        .field("missing_sections", withDefault(arrayOf(stringType()), emptyList()),
               "이미지에서 찾지 못한 섹션 또는 행 이름. 예: \"Methicillin R / mecA/C and MREJ\", \"VIRUSES: "
               "Parainflu. Virus, RSV\".")
        .field("last_visible_row", nullable(stringType()),
               "마지막 이미지에서 실제로 본 마지막 행의 이름. 예: \"Influenza B\".")
        .json();
}

Json approve_specimen_candidate_schema()
{
    Json anchors = arrayOf(stringType());
    // At least one piece of visible evidence is demanded. minItems is not among the keys
    // sanitizing removes, so this limit reaches the declaration.
    anchors["minItems"] = 1;
    return RecordSchema("ApproveSpecimenCandidate", "Second-pass approval; it never carries replacement clinical text.")
        .field("verified_regnum", stringType(), "후보에서 복사하지 않고 이미지에서 직접 읽은 등록번호.", true)
        .field("visible_anchors", anchors, "등록번호 외에 이미지에서 직접 읽은 결과 근거 문구.", true)
        .json();
}

// Only "detail" is required at the top level, so a rejection can be sent without listing issues.
// Each issue that is listed needs its own field and detail.
Json review_specimen_candidate_schema()
{
    return RecordSchema("ReviewSpecimenCandidate", "Fail-closed verdict for a candidate that cannot be approved.")
        .def("VerificationIssue", issueSchema())
        .field("reason_code", withDefault(inlineEnum<ReviewReasonCode>(), "insufficient_evidence"), nullptr)
        .field("detail", stringType(), "저장하지 않는 이유에 대한 짧은 설명.", true)
        .field("issues", withDefault(arrayOf(ref("VerificationIssue")), emptyList()), nullptr)
        .field("visible_anchors", withDefault(arrayOf(stringType()), emptyList()),
               "판정의 근거가 된 실제 이미지 문구. 확인된 것이 없으면 빈 목록.")
        .json();
}

Json sanitize_schema(const Json& schema)
{
    // The definitions are copied out once and handed down, because sanitizing erases $defs from
    // each node. Definitions nested deeper than the root are not consulted.
    const Json defs = schema.is_object() ? schema.value("$defs", Json::object()) : Json::object();
    return sanitizeNode(schema, defs, 0);
}

Json record_to_declaration(const QString& name, const QString& description, const Json& schema)
{
    Json d = Json::object();
    d["name"] = name.toStdString();
    d["description"] = description.toStdString();
    d["parameters"] = sanitize_schema(schema);
    return d;
}

// Works on a copy and recurses through properties and array items, so a property that is dropped
// takes its whole subtree with it. Descriptions are left untouched, even where they mention a
// value that was removed.
Json filter_schema_for_checked(const Json& schema, const QStringList& checked)
{
    if (!schema.is_object())
        return schema;
    Json node = schema;
    // With just "9" checked, respiratory_pcr_panel stays because "8" and "9" both own it, while
    // bal_washing goes. Entries that are not strings are always kept.
    if (node.contains("enum") && node["enum"].is_array()) {
        Json values = Json::array();
        for (const Json& v : node["enum"])
            if (!v.is_string() || kept(valueOwners(), QString::fromStdString(v.get<std::string>()), checked))
                values.push_back(v);
        node["enum"] = values;
    }
    if (node.contains("properties") && node["properties"].is_object()) {
        Json props = Json::object();
        for (auto it = node["properties"].begin(); it != node["properties"].end(); ++it)
            if (kept(propertyOwners(), QString::fromStdString(it.key()), checked))
                props[it.key()] = filter_schema_for_checked(it.value(), checked);
        // Rebuilt from the properties that survived, so that "required" never names one that was
        // filtered out.
        if (node.contains("required") && node["required"].is_array()) {
            Json required = Json::array();
            for (const Json& r : node["required"])
                if (r.is_string() && props.contains(r.get<std::string>()))
                    required.push_back(r);
            node["required"] = required;
        }
        node["properties"] = props;
    }
    if (node.contains("items") && node["items"].is_object())
        node["items"] = filter_schema_for_checked(node["items"], checked);
    return node;
}

// No value and an empty list differ: without checked keys all three texts are returned, with an
// empty list none are.
QStringList incomplete_capture_anchors(const std::optional<QStringList>& checked)
{
    QStringList out;
    for (const Anchor& a : kIncompleteAnchors)
        if (!checked || checked->contains(QString::fromLatin1(a.owner)))
            out.append(QString::fromUtf8(a.text));
    return out;
}

// Just the exact stage name "prepare" selects the first-pass set; the default "save" falls into
// the verification branch. The order of push_back calls is the order of the declarations in the
// request.
Json build_specimen_tools(const QString& stage, const std::optional<QStringList>& checked)
{
    Json declarations = Json::array();
    const bool prepare = stage == QLatin1String("prepare");
    if (prepare) {
        declarations.push_back(record_to_declaration(
            QStringLiteral("prepare_specimen_result"),
            QStringLiteral("1차 복사용 임시 결과. 등록번호(6~8자리)가 보이면 호출하고 formatted_text에 즉시 클립보드로 "
                           "전달할 내용을 담는다. 저장하지 않으며 이미지에 없는 결과를 추론하지 않는다."),
            specimen_result_schema()));
        declarations.push_back(record_to_declaration(
            QStringLiteral("report_missing_registration"),
            QStringLiteral("검체 결과인데 등록번호가 없거나 가려져 판독 불가일 때 호출한다."),
            missing_registration_schema()));
        // The texts are chosen before the description is composed, because the later filter does
        // not rewrite descriptions. If none applies, for example with "6" alone checked,
        // report_incomplete_capture is not offered at all.
        const QStringList anchors = incomplete_capture_anchors(checked);
        if (!anchors.isEmpty()) {
            declarations.push_back(record_to_declaration(
                QStringLiteral("report_incomplete_capture"),
                QStringLiteral("결과표가 끝까지 캡처되지 않아 결과가 누락될 때 호출한다. ")
                    + anchors.join(QStringLiteral(", "))
                    + QStringLiteral(" 행 및 각 결과값이 필요하다. 중간 행 개수·이름·순서·섹션 차이만으로 호출하지 "
                                     "않는다. 이때 prepare_specimen_result는 절대 호출하지 않는다."),
                incomplete_capture_schema()));
        }
    } else {
        declarations.push_back(record_to_declaration(
            QStringLiteral("approve_specimen_candidate"),
            QStringLiteral("1차 저장 후보의 모든 주장과 등록번호를 원본 이미지에서 직접 확인했을 때만 호출한다. 대체 "
                           "문장이나 수정 결과를 반환하지 않는다."),
            approve_specimen_candidate_schema()));
        declarations.push_back(record_to_declaration(
            QStringLiteral("review_specimen_candidate"),
            QStringLiteral("후보의 일부라도 이미지에서 확인할 수 없거나 틀렸거나 누락됐으면 호출한다. 수정문을 만들지 말고 "
                           "문제와 실제 이미지 근거만 기록한다."),
            review_specimen_candidate_schema()));
    }
    // An empty list still filters and removes everything that has an owner; a missing list skips
    // the step. The parameters are already sanitized here, so enumerations stand inline where the
    // filter can reach them.
    if (checked) {
        for (Json& d : declarations)
            d["parameters"] = filter_schema_for_checked(d["parameters"], *checked);
    }
    // AUTO lets the model answer in plain text without calling a function. ANY obliges it to call
    // one, so the verification pass is asked for either an approval or a review.
    return toolPart(declarations, prepare ? "AUTO" : "ANY");
}

} // namespace qo::records
