/*
 * Converts specimen records between JSON and typed structs, checking them on the way in. Each
 * validate function reads its fields through a FieldReader that collects problems in a shared
 * Issues object, and raises them together once reading is done, so the fallback values used
 * meanwhile do not reach a caller as a valid record. Nested readers share that same object and
 * extend the location path. SpecimenResult adds record-level rules after the fields hold and
 * finally sorts MRSA findings into genes or phenotypes. A refusing second-pass verdict is the
 * exception: when it fails validation, its readable parts are salvaged instead. The toJson methods
 * write the structs back, with null for unset optionals.
 */
#include "core/records/specimen_models.h"

#include "core/records/record_reader_p.h"

#include <QDate>
#include <QRegularExpression>

namespace qo::records {

using detail::FieldReader;
using detail::Issues;

namespace {

Json text(const QString& s) { return s.toStdString(); }
// An unset optional is written as null, so the key stays in the object.
Json optText(const std::optional<QString>& s) { return s ? Json(s->toStdString()) : Json(nullptr); }
template <typename E>
Json optEnum(const std::optional<E>& e)
{
    return e ? Json(enumName(*e).toStdString()) : Json(nullptr);
}
// Works for any record type with a toJson method; an empty list becomes [] and not null.
template <typename T>
Json records(const QList<T>& list)
{
    Json out = Json::array();
    for (const T& r : list)
        out.push_back(r.toJson());
    return out;
}

QRegularExpression pattern(const char* re)
{
    // Word boundaries and \s follow Unicode, as the checks were written for:
    // "MRSA음성" has no boundary after the A.
    return QRegularExpression(QString::fromLatin1(re), QRegularExpression::CaseInsensitiveOption
                                                          | QRegularExpression::UseUnicodePropertiesOption);
}

// Returns nothing only when the value is not an object. A bad field adds an issue and leaves a
// fallback in the struct, so the remaining fields are still read and reported in the same pass.
std::optional<Organism> readOrganism(const Json& v, const QString& loc, Issues& issues)
{
    if (!detail::expectObject(v, loc, "Organism", issues))
        return std::nullopt;
    FieldReader r(v, loc, issues);
    Organism o;
    o.name = r.requiredString("name").value_or(QString());
    o.quantity = r.optionalString("quantity");
    o.burden = r.optionalEnum<Burden>("burden");
    return o;
}

std::optional<PanelAnalyteResult> readAnalyte(const Json& v, const QString& loc, Issues& issues)
{
    if (!detail::expectObject(v, loc, "PanelAnalyteResult", issues))
        return std::nullopt;
    FieldReader r(v, loc, issues);
    PanelAnalyteResult a;
    // Trims the text and rejects blanks, so "  " is an issue while " RSV " is stored as "RSV".
    // When requiredString gives nothing, the lambda returns early and adds no second issue about
    // blankness.
    auto evidence = [&](const char* key) {
        auto s = r.requiredString(key);
        if (!s)
            return QString();
        QString t = s->trimmed();
        if (t.isEmpty())
            issues.add(r.at(key), QStringLiteral("PCR row evidence fields must not be blank"));
        return t;
    };
    a.section = evidence("section");
    a.analyte = evidence("analyte");
    // indeterminate only fills the struct while reading goes on; it is not a default for a missing
    // status.
    a.status = r.requiredEnum<AnalyteStatus>("status").value_or(AnalyteStatus::indeterminate);
    a.result_text = evidence("result_text");
    a.quantity = r.optionalString("quantity");
    if (auto index = r.requiredInt("source_image_index")) {
        a.source_image_index = *index;
        // Only the lower bound can be judged here, since the number of images is not known while
        // parsing. The upper bound is left to panel_coverage_failure, which is given the image
        // count.
        if (*index < 1)
            issues.add(r.at("source_image_index"), QStringLiteral("source_image_index must be 1 or greater"));
    }
    return a;
}

std::optional<PanelCoverage> readCoverage(const Json& v, const QString& loc, Issues& issues)
{
    if (!detail::expectObject(v, loc, "PanelCoverage", issues))
        return std::nullopt;
    FieldReader r(v, loc, issues);
    PanelCoverage c;
    c.panel_type = r.requiredEnum<PanelType>("panel_type").value_or(PanelType::respiratory_bacterial_resistance);
    c.metadata_visible = r.enumList<PanelMetadata>("metadata_visible");
    c.observed_sections = r.stringList("observed_sections");
    c.analyte_results = r.recordList<PanelAnalyteResult>(
        "analyte_results", [&](const Json& e, const QString& l) { return readAnalyte(e, l, issues); });
    // This reader adds no range or duplicate check of its own. Whether the numbers are unique, in
    // range and cover the rows is decided later by panel_coverage_failure.
    c.result_image_indices = r.intList("result_image_indices");
    return c;
}

std::optional<VerificationIssue> readIssue(const Json& v, const QString& loc, Issues& issues)
{
    if (!detail::expectObject(v, loc, "VerificationIssue", issues))
        return std::nullopt;
    FieldReader r(v, loc, issues);
    VerificationIssue i;
    i.field = r.requiredString("field").value_or(QString());
    // The type may be left out and then reads as other, whereas field and detail are required
    // because an issue means little without them.
    i.issue_type = r.enumOr<IssueType>("issue_type", IssueType::other);
    i.candidate_value = r.optionalString("candidate_value");
    i.visible_evidence = r.optionalString("visible_evidence");
    i.detail = r.requiredString("detail").value_or(QString());
    return i;
}

// Keeps MRSA where it belongs: PCR genes on respiratory PCR candidates, culture
// phenotypes on culture candidates, and never a phenotype the text denies.
void separateMrsa(TestType test, SaveTarget target, const QString& formattedText, QStringList& genes,
                  QStringList& phenotypes)
{
    // Finds MRSA and its PCR markers, such as "mecA", "mec C" or "MREJ", anywhere in a gene entry.
    // These patterns are static, so each is compiled once, on the first call.
    static const QRegularExpression related = pattern(R"((?:\bMRSA\b|mec\s*[AC]|\bMREJ\b|\bMERJ\b))");
    // Text that asserts MRSA: the species name followed by MRSA within 50 characters on the same
    // line, as in "S. aureus (MRSA)", a remark such as "Remark: MRSA", or MRSA followed by
    // "(methicillin".
    static const QRegularExpression positive = pattern(
        R"((?:S\.?\s*aureus|Staphylococcus\s+aureus)[^\n]{0,50}\bMRSA\b|\bRemark\s*:\s*MRSA\b|\bMRSA\s*\(methicillin)");
    // Text that denies it, such as "No MRSA isolated" or "MRSA: negative", the latter within 30
    // characters on one line.
    static const QRegularExpression negative = pattern(R"(\bNo\s+MRSA\s+isolated\b|\bMRSA\b[^\n]{0,30}\bnegative\b)");
    // Anchored at both ends, so the whole entry must be the phenotype: "MRSA", "MRSA phenotype"
    // and "MRSA (methicillin-resistant)" match, "MRSA mecA" does not.
    static const QRegularExpression phenotypeEntry = pattern(R"(\AMRSA(?:\s+phenotype)?(?:\s*\(.*\))?\z)");

    // Only respiratory_pcr_panel counts as PCR here. A respiratory_virus_pcr candidate therefore
    // loses its MRSA-related genes like any other non-PCR one.
    const bool isPcr = test == TestType::respiratory_pcr_panel || target == SaveTarget::respiratory_pcr_panel;
    const bool isCulture = test == TestType::culture || target == SaveTarget::culture;
    const bool showsPositive = positive.match(formattedText).hasMatch();
    // An assertion outweighs a denial: text with both "S. aureus (MRSA)" and "No MRSA isolated" is
    // not treated as negative. Text that mentions neither is not negative either, so listed
    // phenotypes then stay.
    const bool onlyNegative = !showsPositive && negative.match(formattedText).hasMatch();

    bool carryPhenotype = false;
    QStringList keptGenes;
    for (const QString& raw : genes) {
        const QString gene = raw.trimmed();
        if (gene.isEmpty())
            continue;
        // Outside PCR, MRSA-related entries leave the gene list, and in a culture a plain MRSA
        // entry is remembered as a phenotype. For a culture with genes ["mecA", "MRSA", "vanA"],
        // "vanA" stays, "mecA" is dropped and "MRSA" sets carryPhenotype.
        if (!isPcr && related.match(gene).hasMatch()) {
            if (isCulture && phenotypeEntry.match(gene).hasMatch())
                carryPhenotype = true;
            continue;
        }
        keptGenes.append(gene);
    }
    genes = keptGenes;

    // Stays empty unless the candidate is a culture, so other candidates lose whatever phenotypes
    // they came with.
    QStringList keptPhenotypes;
    if (isCulture) {
        bool hasMrsa = false;
        for (const QString& raw : phenotypes) {
            const QString p = raw.trimmed();
            if (p.isEmpty())
                continue;
            const bool isMrsa = p.compare(QLatin1String("MRSA"), Qt::CaseInsensitive) == 0;
            if (onlyNegative && isMrsa)
                continue;
            hasMrsa |= isMrsa;
            keptPhenotypes.append(p);
        }
        // Adds the phenotype moved over from the genes, unless the text denies it or the list
        // already holds MRSA, which avoids a duplicate.
        if (!onlyNegative && carryPhenotype && !hasMrsa)
            keptPhenotypes.append(QStringLiteral("MRSA"));
    }
    phenotypes = keptPhenotypes;
}

} // namespace

// Drops everything but the ASCII digits, then pads with zeros to eight: "12-345" becomes
// "00012345". Fewer than 5 or more than 8 digits give nothing, so "1234" is refused rather than
// padded. An eight-digit result passes through again unchanged.
std::optional<QString> normalize_regnum(const QString& value)
{
    QString digits;
    for (QChar c : value)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    if (digits.size() < 5 || digits.size() > 8)
        return std::nullopt;
    return digits.rightJustified(8, QLatin1Char('0'));
}

Json Organism::toJson() const
{
    Json j = Json::object();
    j["name"] = text(name);
    j["quantity"] = optText(quantity);
    j["burden"] = optEnum(burden);
    return j;
}

Json PanelAnalyteResult::toJson() const
{
    Json j = Json::object();
    j["section"] = text(section);
    j["analyte"] = text(analyte);
    j["status"] = enumName(status).toStdString();
    j["result_text"] = text(result_text);
    j["quantity"] = optText(quantity);
    j["source_image_index"] = source_image_index;
    return j;
}

// Enum values are written by name, the same form the readers look up, and an empty list is written
// as [].
Json PanelCoverage::toJson() const
{
    Json j = Json::object();
    j["panel_type"] = enumName(panel_type).toStdString();
    j["metadata_visible"] = json::stringArray(metadataNames());
    j["observed_sections"] = json::stringArray(observed_sections);
    j["analyte_results"] = records(analyte_results);
    Json indices = Json::array();
    for (qint64 i : result_image_indices)
        indices.push_back(i);
    j["result_image_indices"] = indices;
    return j;
}

// Keeps the table order and any repeated names. The boundary check depends on both, since it
// reports duplicate rows and broken row order.
QStringList PanelCoverage::analyteNames() const
{
    QStringList out;
    for (const PanelAnalyteResult& a : analyte_results)
        out.append(a.analyte);
    return out;
}

// Gives the names the panel contract checks compare, in the order they were read.
QStringList PanelCoverage::metadataNames() const
{
    QStringList out;
    for (PanelMetadata m : metadata_visible)
        out.append(enumName(m));
    return out;
}

// Reads every field before raising, so one failure report can name several bad fields. The order
// of the later steps matters: field issues first, then the date pairing, then the MRSA sorting,
// which relies on test, save_target and formatted_text being settled.
SpecimenResult SpecimenResult::validate(const Json& args)
{
    Issues issues;
    FieldReader r(args, {}, issues);
    SpecimenResult s;
    if (auto raw = r.requiredString("regnum")) {
        // A number that was read but cannot be normalised is quoted in the issue, so the caller
        // can see what was rejected.
        if (auto regnum = normalize_regnum(*raw))
            s.m_regnum = *regnum;
        else
            issues.add(QStringLiteral("regnum"), QStringLiteral("regnum must be 5-8 digits, got ") + detail::quotedValue(*raw));
    }
    s.m_kind = r.requiredEnum<SpecimenKind>("kind").value_or(SpecimenKind::other);
    s.m_test = r.requiredEnum<TestType>("test").value_or(TestType::other);
    s.m_saveTarget = r.enumOr<SaveTarget>("save_target", SaveTarget::other_specimen);
    s.m_culturePositive = r.boolOr("culture_positive", false);
    if (auto date = r.optionalString("date")) {
        static const QRegularExpression shape(QStringLiteral(R"(\A[0-9]{4}-[0-9]{2}-[0-9]{2}\z)"));
        const QString d = date->trimmed();
        // The shape is checked first so that the two mistakes get different messages: "2024-2-3"
        // fails the pattern, while "2024-02-30" matches it and fails as a calendar date.
        if (!shape.match(d).hasMatch())
            issues.add(QStringLiteral("date"), QStringLiteral("date must use YYYY-MM-DD format"));
        else if (!QDate::fromString(d, QStringLiteral("yyyy-MM-dd")).isValid())
            issues.add(QStringLiteral("date"), QStringLiteral("date must be a valid calendar date"));
        // Stores the trimmed text even when it was just rejected, which does no harm because the
        // issue raises below.
        s.m_date = d;
    }
    s.m_dateSource = r.optionalEnum<DateSource>("date_source");
    s.m_formattedText = r.stringOr("formatted_text", QString::fromUtf8(FALLBACK_FORMATTED_TEXT));
    s.m_organisms = r.recordList<Organism>(
        "organisms", [&](const Json& e, const QString& l) { return readOrganism(e, l, issues); });
    s.m_resistanceGenes = r.stringList("resistance_genes");
    s.m_culturePhenotypes = r.stringList("culture_phenotypes");
    s.m_panelCoverages = r.recordList<PanelCoverage>(
        "panel_coverages", [&](const Json& e, const QString& l) { return readCoverage(e, l, issues); });
    s.m_excludedNoAccession = r.stringList("excluded_no_accession");
    // Field issues must be raised before the pairing rules, otherwise a date that could not be
    // read would also be reported as a missing partner of date_source.
    if (!issues.empty())
        issues.raise(QStringLiteral("SpecimenResult"));

    // Record-level rules, after every field held.
    if (!s.m_date && s.m_dateSource) {
        issues.add({}, QStringLiteral("date_source must be null when date is null"));
        issues.raise(QStringLiteral("SpecimenResult"));
    }
    // With the check above this makes date and date_source go together: both set or both null.
    if (s.m_date && !s.m_dateSource) {
        issues.add({}, QStringLiteral("date_source is required when date is present"));
        issues.raise(QStringLiteral("SpecimenResult"));
    }
    // Edits the two lists in place and reports nothing, so misplaced MRSA entries are moved or
    // dropped without failing the record.
    separateMrsa(s.m_test, s.m_saveTarget, s.m_formattedText, s.m_resistanceGenes, s.m_culturePhenotypes);
    return s;
}

// Writes the same keys that validate reads, so the result can be edited and validated again, which
// normalize_separate_virus_pcr_candidate relies on. Regnum, genes and phenotypes appear in their
// normalised form, not as first received.
Json SpecimenResult::toJson() const
{
    Json j = Json::object();
    j["regnum"] = text(m_regnum);
    j["kind"] = enumName(m_kind).toStdString();
    j["test"] = enumName(m_test).toStdString();
    j["save_target"] = enumName(m_saveTarget).toStdString();
    j["culture_positive"] = m_culturePositive;
    j["date"] = optText(m_date);
    j["date_source"] = optEnum(m_dateSource);
    j["formatted_text"] = text(m_formattedText);
    j["organisms"] = records(m_organisms);
    j["resistance_genes"] = json::stringArray(m_resistanceGenes);
    j["culture_phenotypes"] = json::stringArray(m_culturePhenotypes);
    j["panel_coverages"] = records(m_panelCoverages);
    j["excluded_no_accession"] = json::stringArray(m_excludedNoAccession);
    return j;
}

// No field is read as required, because a partial capture may show very little. The regnum is kept
// as plain optional text and is not passed through normalize_regnum, so it need not have eight
// digits.
IncompleteCapture IncompleteCapture::validate(const Json& args)
{
    Issues issues;
    FieldReader r(args, {}, issues);
    IncompleteCapture c;
    c.test = r.enumOr<TestType>("test", TestType::other);
    c.panel_type = r.enumOr<CapturePanelType>("panel_type", CapturePanelType::unknown);
    c.regnum = r.optionalString("regnum");
    c.missing_sections = r.stringList("missing_sections");
    c.last_visible_row = r.optionalString("last_visible_row");
    if (!issues.empty())
        issues.raise(QStringLiteral("IncompleteCapture"));
    return c;
}

Json IncompleteCapture::toJson() const
{
    Json j = Json::object();
    j["test"] = enumName(test).toStdString();
    j["panel_type"] = enumName(panel_type).toStdString();
    j["regnum"] = optText(regnum);
    j["missing_sections"] = json::stringArray(missing_sections);
    j["last_visible_row"] = optText(last_visible_row);
    return j;
}

// Has no regnum field at all; reason tells why, with not_found when nothing is given. The
// remaining fields describe the specimen as far as it could be classified.
MissingRegistration MissingRegistration::validate(const Json& args)
{
    Issues issues;
    FieldReader r(args, {}, issues);
    MissingRegistration m;
    m.kind = r.enumOr<SpecimenKind>("kind", SpecimenKind::other);
    m.test = r.enumOr<TestType>("test", TestType::other);
    m.save_target = r.enumOr<SaveTarget>("save_target", SaveTarget::other_specimen);
    m.culture_positive = r.boolOr("culture_positive", false);
    m.organism_present = r.boolOr("organism_present", false);
    m.reason = r.enumOr<RegistrationProblem>("reason", RegistrationProblem::not_found);
    m.formatted_text = r.optionalString("formatted_text");
    if (!issues.empty())
        issues.raise(QStringLiteral("MissingRegistration"));
    return m;
}

Json MissingRegistration::toJson() const
{
    Json j = Json::object();
    j["kind"] = enumName(kind).toStdString();
    j["test"] = enumName(test).toStdString();
    j["save_target"] = enumName(save_target).toStdString();
    j["culture_positive"] = culture_positive;
    j["organism_present"] = organism_present;
    j["reason"] = enumName(reason).toStdString();
    j["formatted_text"] = optText(formatted_text);
    return j;
}

// The two optional texts become null when unset, while field and detail are always strings.
Json VerificationIssue::toJson() const
{
    Json j = Json::object();
    j["field"] = text(field);
    j["issue_type"] = enumName(issue_type).toStdString();
    j["candidate_value"] = optText(candidate_value);
    j["visible_evidence"] = optText(visible_evidence);
    j["detail"] = text(detail);
    return j;
}

// Normalises the number exactly as SpecimenResult does, so the two can be compared as plain
// strings: "1234567" and "01234567" both become "01234567".
ApproveSpecimenCandidate ApproveSpecimenCandidate::validate(const Json& args)
{
    Issues issues;
    FieldReader r(args, {}, issues);
    ApproveSpecimenCandidate a;
    if (auto raw = r.requiredString("verified_regnum")) {
        if (auto regnum = normalize_regnum(*raw))
            a.verified_regnum = *regnum;
        else
            issues.add(QStringLiteral("verified_regnum"), QStringLiteral("verified_regnum must be 5-8 digits"));
    }
    a.visible_anchors = r.stringList("visible_anchors", 1);
    if (!issues.empty())
        issues.raise(QStringLiteral("ApproveSpecimenCandidate"));
    return a;
}

Json ApproveSpecimenCandidate::toJson() const
{
    Json j = Json::object();
    j["verified_regnum"] = text(verified_regnum);
    j["visible_anchors"] = json::stringArray(visible_anchors);
    return j;
}

ReviewSpecimenCandidate ReviewSpecimenCandidate::validate(const Json& args)
{
    Issues issues;
    FieldReader r(args, {}, issues);
    ReviewSpecimenCandidate v;
    // A verdict that is otherwise valid but gives no reason counts as insufficient_evidence. The
    // salvage path in review_verdict_from_args uses other instead.
    v.reason_code = r.enumOr<ReviewReasonCode>("reason_code", ReviewReasonCode::insufficient_evidence);
    v.detail = r.requiredString("detail").value_or(QString());
    v.issues = r.recordList<VerificationIssue>(
        "issues", [&](const Json& e, const QString& l) { return readIssue(e, l, issues); });
    v.visible_anchors = r.stringList("visible_anchors");
    if (!issues.empty())
        issues.raise(QStringLiteral("ReviewSpecimenCandidate"));
    return v;
}

Json ReviewSpecimenCandidate::toJson() const
{
    Json j = Json::object();
    j["reason_code"] = enumName(reason_code).toStdString();
    j["detail"] = text(detail);
    j["issues"] = records(issues);
    j["visible_anchors"] = json::stringArray(visible_anchors);
    return j;
}

// Tries the strict reading first and, if that is refused, rebuilds what it can, so a malformed
// refusal still ends as a refusal and not as a validation error. The bool is false for a strictly
// valid verdict and true for a salvaged one. Arguments that are not an object are treated as an
// empty object.
std::pair<ReviewSpecimenCandidate, bool> review_verdict_from_args(const Json& rawArgs)
{
    const Json args = rawArgs.is_object() ? rawArgs : Json::object();
    try {
        return {ReviewSpecimenCandidate::validate(args), false};
    } catch (const RecordValidationError&) {
    }

    // A missing key and a value that is not a string both read as empty text, so one wrongly typed
    // field cannot stop the salvage.
    auto textOf = [](const Json& object, const char* key) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return QString();
        return QString::fromStdString(it->get_ref<const std::string&>()).trimmed();
    };
    // Turns empty text into an unset optional, so toJson writes null rather than "".
    auto optional = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); };

    ReviewSpecimenCandidate verdict;
    auto issuesIt = args.find("issues");
    if (issuesIt != args.end() && issuesIt->is_array()) {
        for (const Json& element : *issuesIt) {
            if (!element.is_object())
                continue;
            const QString field = textOf(element, "field");
            const QString detail = textOf(element, "detail");
            // An issue with neither field nor detail tells the user nothing and is skipped. One of
            // the two is enough: {"field": "date"} gets "date" as its detail too, and {"detail":
            // "x"} gets the general label as its field.
            if (field.isEmpty() && detail.isEmpty())
                continue;
            VerificationIssue issue;
            issue.field = field.isEmpty() ? QStringLiteral("항목") : field;
            // A missing or unknown type name becomes other, so the rest of the issue is kept.
            issue.issue_type = enumFromName<IssueType>(textOf(element, "issue_type")).value_or(IssueType::other);
            issue.candidate_value = optional(textOf(element, "candidate_value"));
            issue.visible_evidence = optional(textOf(element, "visible_evidence"));
            issue.detail = detail.isEmpty() ? field : detail;
            verdict.issues.append(issue);
        }
    }
    verdict.reason_code = enumFromName<ReviewReasonCode>(textOf(args, "reason_code")).value_or(ReviewReasonCode::other);
    const QString detail = textOf(args, "detail");
    // The detail is never left empty; without readable text it says that the second pass refused
    // the candidate but its reason could not be read.
    verdict.detail = detail.isEmpty() ? QStringLiteral("2차 검증이 저장 후보를 거절했지만 사유를 읽지 못했습니다.") : detail;
    auto anchorsIt = args.find("visible_anchors");
    if (anchorsIt != args.end() && anchorsIt->is_array()) {
        for (const Json& a : *anchorsIt) {
            // Entries that are not strings are skipped one by one, and the readable anchors around
            // them are kept.
            if (!a.is_string())
                continue;
            const QString t = QString::fromStdString(a.get_ref<const std::string&>()).trimmed();
            if (!t.isEmpty())
                verdict.visible_anchors.append(t);
        }
    }
    return {verdict, true};
}

QByteArray dumps_record(const Json& record)
{
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    return json::dumpsBytes(record, options);
}

} // namespace qo::records
