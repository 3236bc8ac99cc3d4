/*
 * Holds the fixed row lists of three respiratory PCR tables and measures observed rows, sections
 * and metadata against them. Row and section labels from both sides pass through
 * canonical_panel_key, which normalises them and maps known transcriptions onto the contract's
 * spelling, so raw text is not compared. evaluate_panel_coverage judges the whole table,
 * evaluate_panel_boundaries just its two end rows and metadata, and pcr_capture_policy words that
 * looser rule as Korean prompt text. The contracts and the alias table are function-local statics,
 * built on first use and only read afterwards.
 */
#include "core/records/panel_contracts.h"

#include "base/case_fold.h"

#include <QHash>
#include <QSet>

namespace qo::records {

namespace {

QStringList list(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* s : items)
        out.append(QString::fromUtf8(s));
    return out;
}

// The order written here is data. Sections and rows, read top to bottom, give each row the
// position that the order check uses, and the first and last rows become the anchors, "A.
// baumannii" and "mecA/C and MREJ" for the bacterial panel. Moving a row therefore changes both
// checks and the prompt text.
QList<PanelContract> buildContracts()
{
    const QStringList metadata = list({"canonical_date", "specimen"});
    PanelContract bacterial{
        QStringLiteral("respiratory_bacterial_resistance"),
        QStringLiteral("Respiratory bacterial/resistance multiplex PCR"),
        {
            {QStringLiteral("Semi-Q Bacteria"),
             list({"A. baumannii", "Enterobac. cloaca", "E. coli", "H. influenzae", "K. aerogenes", "K. oxytoca",
                   "K. pneumoniae", "Proteus spp.", "P. aeruginosa", "Serr. marcescens", "Staph. aureus",
                   "Strep. agalactiae", "Strep. pneumoniae", "Strep. pyogenes"})},
            {QStringLiteral("ESBL"), list({"CTX-M"})},
            {QStringLiteral("CPE"), list({"IMP", "KPC", "NDM", "OXA-48-like", "VIM"})},
            {QStringLiteral("ATYPICAL BACTERIA"), list({"Chlamydia pneumon", "Legionella pneumo", "Mycoplasma pneumo"})},
            {QStringLiteral("VIRUSES"),
             list({"Adenovirus", "Coronavirus", "H.Metapneumovirus", "H.Rhino-/Enterovi", "Influenza A", "Influenza B",
                   "Parainflu. Virus", "RSV"})},
            {QStringLiteral("Methicillin R"), list({"mecA/C and MREJ"})},
        },
        metadata,
    };
    // Labels cut short, such as "Influenza A(Nosub", are contract spellings that the alias table
    // refers to, so a label changed here must be changed there too. Some rows, Adenovirus for one,
    // also occur in other contracts, so a row has a position only together with its panel key.
    PanelContract multiplex{
        QStringLiteral("respiratory_virus_qualitative"),
        QStringLiteral("Respiratory virus qualitative PCR"),
        {
            {QStringLiteral("VIRUS"),
             list({"Adenovirus", "Coronavirus 229E", "Coronavirus HKU1", "Coronavirus NL63", "Coronavirus OC43",
                   "MERS-CoV", "SARS-CoV-2", "H.Metapneumovirus", "H.Rhino-/Enterovi", "Influenza A",
                   "Influenza A(Nosub", "Influenza A/H1", "Influ. A/H1-2009", "Influenza A/H3", "Influenza B",
                   "Parainflu.Virus 1", "Parainflu.Virus 2", "Parainflu.Virus 3", "Parainflu.Virus 4", "RSV"})},
            {QStringLiteral("BACTERIA"),
             list({"B. parapertussis", "B. pertussis", "Chlamydia pneumon", "Mycoplasma pneumo"})},
        },
        metadata,
    };
    // Normalisation drops Hangul, so the key of this one section label is just "pcr".
    PanelContract separate{
        QStringLiteral("respiratory_virus_pcr"),
        QStringLiteral("Respiratory virus PCR (19-virus qualitative)"),
        {
            {QString::fromUtf8("호흡기 바이러스 PCR"),
             list({"Adenovirus", "Respiratory syncytial virus A", "Respiratory syncytial virus B", "Influenza A virus",
                   "Influenza A (H1)", "Influenza A (H1N1 pdm09)", "Influenza A (H3)", "Influenza B virus",
                   "Parainfluenza virus 1", "Parainfluenza virus 2", "Parainfluenza virus 3", "Parainfluenza virus 4",
                   "Metapneumovirus", "Rhinovirus A/B/C", "Coronavirus 229E", "Coronavirus NL63", "Coronavirus OC43",
                   "Enterovirus", "Bocavirus"})},
        },
        metadata,
    };
    return {bacterial, multiplex, separate};
}

// The initializer_list member does not own its strings. The array behind it lives as long as the
// table that holds the entry, so entries must not be kept beyond the lambda below.
struct Alias {
    const char* label;
    std::initializer_list<const char*> aliases;
};

// Transcriptions the model writes for the screen's abbreviated row labels.
const QHash<QString, QString>& aliasKeys()
{
    static const QHash<QString, QString> keys = [] {
        const Alias table[] = {
            {"A. baumannii",
             {"Acinetobacter baumannii", "Acinetobacter baumannii complex", "A. baumannii complex", "Acinetobacter cal",
              "Acinetobacter calc", "Acinetobacter calcoaceticus-baumannii complex"}},
            {"Enterobac. cloaca",
             {"Enterobacter cloacae", "Enterobacter cloacae complex", "Enterobacter cloaca", "Enterobacter cloac"}},
            {"E. coli", {"Escherichia coli"}},
            {"H. influenzae", {"Haemophilus influe", "Haemophilus influenzae"}},
            {"K. aerogenes", {"Klebsiella aerogen", "Klebsiella aerogenes"}},
            {"K. oxytoca", {"Klebsiella oxytoca"}},
            {"K. pneumoniae", {"Klebsiella pneumon", "Klebsiella pneumoniae", "Klebsiella pneumoniae group"}},
            {"P. aeruginosa", {"Pseudomonas aerugi", "Pseudomonas aeruginosa"}},
            {"Serr. marcescens", {"Serratia marcescens", "Serratia marcescen"}},
            {"Staph. aureus", {"Staphylococcus aureus", "Staphylococcus aur"}},
            {"Strep. agalactiae", {"Streptococcus agalactiae", "Streptococcus agal"}},
            {"Strep. pneumoniae", {"Streptococcus pneumoniae", "Streptococcus pneu"}},
            {"Strep. pyogenes", {"Streptococcus pyogenes", "Streptococcus pyog"}},
            {"Chlamydia pneumon", {"Chlamydia pneumoni", "Chlamydia pneumoniae"}},
            {"Legionella pneumo", {"Legionella pneumop", "Legionella pneumophila"}},
            {"Mycoplasma pneumo", {"Mycoplasma pneumon", "Mycoplasma pneum", "Mycoplasma pneumoniae"}},
            {"H.Metapneumovirus", {"Human metapneumovirus", "H. Metapneumovirus", "Human Metapneumovi"}},
            {"H.Rhino-/Enterovi",
             {"Human rhinovirus/enterovirus", "H.Rhino-/Enterovirus", "Human Rhinovirus/E", "Human Rhino-/Enterovirus"}},
            {"Parainflu. Virus", {"Parainfluenza Virus", "Parainfluenza Viru"}},
            {"RSV", {"Respiratory Syncyt", "Respiratory Syncytial Virus"}},
            {"Parainflu.Virus 1", {"Parainflu. Virus 1"}},
            {"Parainflu.Virus 2", {"Parainflu. Virus 2"}},
            {"Parainflu.Virus 3", {"Parainflu. Virus 3"}},
            {"Parainflu.Virus 4", {"Parainflu. Virus 4"}},
            {"Influenza A(Nosub", {"Influenza A (No subtype)"}},
            {"Influ. A/H1-2009", {"Influenza A/H1-2009"}},
            {"mecA/C and MREJ", {"mecA/C and MERJ"}},
        };
        QHash<QString, QString> out;
        for (const Alias& a : table) {
            // Both sides are stored normalised: "Escherichia coli" becomes escherichiacoli and
            // points to ecoli. Lookup follows one step only, so a label here has to be the
            // contract's own spelling and not another alias.
            const QString target = normalize_panel_label(QString::fromUtf8(a.label));
            // insert replaces an existing entry, so an alias listed under two labels would follow
            // the later one.
            for (const char* alias : a.aliases)
                out.insert(normalize_panel_label(QString::fromUtf8(alias)), target);
        }
        return out;
    }();
    return keys;
}

// Observed metadata names, with any representative-date kind standing for the
// canonical date. The collection date never does.
QSet<QString> metadataPresent(const QStringList& observed)
{
    QSet<QString> present;
    for (const QString& name : observed) {
        const QString n = name.trimmed();
        if (n.isEmpty())
            continue;
        // The observed name is kept beside the canonical one, so "test_date" yields both test_date
        // and canonical_date. Matching is exact after trimming: "Specimen" does not satisfy
        // "specimen".
        present.insert(n);
        if (n == QLatin1String("accession_date") || n == QLatin1String("test_date") || n == QLatin1String("report_date"))
            present.insert(QStringLiteral("canonical_date"));
    }
    return present;
}

QStringList missingMetadata(const PanelContract& contract, const QStringList& observed)
{
    const QSet<QString> present = metadataPresent(observed);
    QStringList out;
    for (const QString& name : contract.required_metadata)
        if (!present.contains(name))
            out.append(name);
    return out;
}

// The result for a panel key without a contract. The marker in the two missing lists tells this
// case from an ordinary incomplete capture; missing_rows stays empty because there is no contract
// to name rows from, and the observed rows come back untrimmed as unexpected.
CoverageResult unknownPanel(const QString& panelKey, const QStringList& observedRows)
{
    CoverageResult r;
    r.panel_key = panelKey;
    r.complete = false;
    r.missing_metadata = {QStringLiteral("unknown_panel_contract")};
    r.missing_sections = {QStringLiteral("unknown_panel_contract")};
    r.unexpected_rows = observedRows;
    r.order_valid = false;
    return r;
}

} // namespace

// Flattens the sections in order, so an index in this list is the row's position in the table. The
// list is built anew on each call, hence callers that need it repeatedly keep a copy.
QStringList PanelContract::rows() const
{
    QStringList out;
    for (const PanelSection& s : sections)
        out.append(s.rows);
    return out;
}

// value(0) gives an empty string when the contract has no rows, the same answer last_anchor gives.
QString PanelContract::first_anchor() const { return rows().value(0); }
QString PanelContract::last_anchor() const
{
    const QStringList all = rows();
    return all.isEmpty() ? QString() : all.last();
}

Json CoverageResult::toJson() const
{
    Json j = Json::object();
    j["panel_key"] = panel_key.toStdString();
    j["complete"] = complete;
    j["missing_metadata"] = json::stringArray(missing_metadata);
    j["missing_sections"] = json::stringArray(missing_sections);
    j["missing_rows"] = json::stringArray(missing_rows);
    j["unexpected_rows"] = json::stringArray(unexpected_rows);
    j["duplicate_rows"] = json::stringArray(duplicate_rows);
    j["order_valid"] = order_valid;
    return j;
}

// The list is not altered once built, so pointers into it, as returned by find_panel_contract and
// gathered in pcr_capture_policy, stay valid while the program runs.
const QList<PanelContract>& panel_contracts()
{
    static const QList<PanelContract> contracts = buildContracts();
    return contracts;
}

// Keys match exactly, with no trimming, case folding or alias lookup.
const PanelContract* find_panel_contract(const QString& key)
{
    for (const PanelContract& c : panel_contracts())
        if (c.key == key)
            return &c;
    return nullptr;
}

// Kept apart from the contract data, so a new contract needs an entry here as well. Without one
// its owner is empty, and pcr_capture_policy leaves the panel out when it is given a list of item
// keys.
QString panel_owner(const QString& panelKey)
{
    if (panelKey == QLatin1String("respiratory_bacterial_resistance"))
        return QStringLiteral("8");
    if (panelKey == QLatin1String("respiratory_virus_qualitative") || panelKey == QLatin1String("respiratory_virus_pcr"))
        return QStringLiteral("9");
    return {};
}

QString normalize_panel_label(const QString& label)
{
    // Full case folding (ß -> ss, ligatures); then only a-z and 0-9 survive.
    const QString folded = casefold(label);
    // For example "Influ. A/H1-2009" becomes influah12009. A label with no Latin letters or digits
    // ends up empty.
    QString out;
    for (QChar c : folded)
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            out.append(c);
    return out;
}

QString canonical_panel_key(const QString& label)
{
    // "Acinetobacter cal" normalises to acinetobactercal and maps to abaumannii. A label without
    // an alias keeps its own normalised form, so the caller decides whether it belongs to the
    // contract.
    const QString key = normalize_panel_label(label);
    return aliasKeys().value(key, key);
}

CoverageResult evaluate_panel_coverage(const QString& panelKey, const QStringList& observedRows,
                                       const QStringList& observedSections, const QStringList& observedMetadata)
{
    const PanelContract* contract = find_panel_contract(panelKey);
    if (!contract)
        return unknownPanel(panelKey, observedRows);

    const QStringList contractRows = contract->rows();
    QHash<QString, int> position; // canonical key -> contract position
    // Keys must differ within a contract: insert replaces, so two rows sharing a key would both
    // end up at the later position.
    for (int i = 0; i < contractRows.size(); ++i)
        position.insert(canonical_panel_key(contractRows.at(i)), i);

    QHash<QString, int> seen;
    QList<int> firstPositions;
    CoverageResult r;
    r.panel_key = panelKey;
    for (const QString& raw : observedRows) {
        const QString row = raw.trimmed();
        // Blank rows are passed over and do not count as unexpected.
        if (row.isEmpty())
            continue;
        const QString key = canonical_panel_key(row);
        if (!position.contains(key)) {
            r.unexpected_rows.append(row);
            continue;
        }
        // seen[key] starts at 0 for a new key, so a position is noted at the first sighting only.
        // A repeat raises the count and is reported under duplicate_rows without also spoiling the
        // order: rows 0, 1, 0 leave positions 0, 1.
        if (seen[key]++ == 0)
            firstPositions.append(position.value(key));
    }
    // Sections are checked for absence only; an observed section that the contract lacks goes
    // unreported.
    QSet<QString> sectionKeys;
    for (const QString& s : observedSections)
        if (!s.trimmed().isEmpty())
            sectionKeys.insert(canonical_panel_key(s));

    r.missing_metadata = missingMetadata(*contract, observedMetadata);
    for (const QString& row : contractRows) {
        // The count covers every spelling of a row: "E. coli" and "Escherichia coli" in one
        // capture give 2, a duplicate. Rows are reported under the contract's label, in contract
        // order.
        const int count = seen.value(canonical_panel_key(row));
        if (count == 0)
            r.missing_rows.append(row);
        else if (count > 1)
            r.duplicate_rows.append(row);
    }
    for (const PanelSection& section : contract->sections)
        if (!sectionKeys.contains(canonical_panel_key(section.label)))
            r.missing_sections.append(section.label);
    // Gaps do not break the order: positions 0, 2, 5 pass and 0, 5, 2 fail. With no recognised row
    // the order counts as valid, and missing_rows keeps the result incomplete.
    r.order_valid = std::is_sorted(firstPositions.begin(), firstPositions.end())
        && std::adjacent_find(firstPositions.begin(), firstPositions.end()) == firstPositions.end();
    r.complete = r.missing_metadata.isEmpty() && r.missing_sections.isEmpty() && r.missing_rows.isEmpty()
        && r.unexpected_rows.isEmpty() && r.duplicate_rows.isEmpty() && r.order_valid;
    return r;
}

CoverageResult evaluate_panel_boundaries(const QString& panelKey, const QStringList& observedRows,
                                         const QStringList& observedMetadata)
{
    const PanelContract* contract = find_panel_contract(panelKey);
    // Coverage repeats the failed lookup and returns the unknown-panel result, so both checks
    // answer alike for a bad key.
    if (!contract)
        return evaluate_panel_coverage(panelKey, observedRows, {}, observedMetadata);

    QSet<QString> keys;
    for (const QString& row : observedRows)
        if (!row.trimmed().isEmpty())
            keys.insert(canonical_panel_key(row));
    CoverageResult r;
    r.panel_key = panelKey;
    // Aliases count here too: "Acinetobacter baumannii" and "mecA/C and MERJ" alone satisfy both
    // ends of the bacterial panel.
    for (const QString& anchor : {contract->first_anchor(), contract->last_anchor()})
        if (!keys.contains(canonical_panel_key(anchor)))
            r.missing_rows.append(anchor);
    r.missing_metadata = missingMetadata(*contract, observedMetadata);
    // Order is not examined here. It is set to true so that the false default does not read as a
    // failure; likewise the empty section, unexpected and duplicate lists mean not checked.
    r.order_valid = true;
    r.complete = r.missing_rows.isEmpty() && r.missing_metadata.isEmpty();
    return r;
}

QString pcr_capture_policy(const std::optional<QStringList>& checked)
{
    // No list at all keeps every panel, whereas a list that is present but empty keeps none and
    // gives an empty policy. With "9" checked, both virus panels remain.
    QList<const PanelContract*> kept;
    for (const PanelContract& c : panel_contracts())
        if (!checked || checked->contains(panel_owner(c.key)))
            kept.append(&c);
    if (kept.isEmpty())
        return {};

    static const char* const countWords[] = {"한", "두", "세"};
    // The early return above guarantees at least one panel, so the index starts at 0, and min
    // holds it to the last word. With "9" alone the size is 2 and the word is 두. A fourth contract
    // would need its own word.
    const QString count = QString::fromUtf8(countWords[std::min<qsizetype>(kept.size(), 3) - 1]);

    bool bacterial = false, multiplex = false;
    QStringList lines;
    lines.append(QStringLiteral("[PCR capture-boundary policy v2]"));
    lines.append(QStringLiteral("이 정책은 아래 %1 PCR의 캡처 범위 판정에만 적용되며, 이전 개인 프롬프트·재시도 스냅샷의 전체 "
                                "행/섹션 필수 지시보다 우선한다.")
                     .arg(count));
    for (const PanelContract* c : kept) {
        // Gives lines such as "- respiratory_virus_pcr: Adenovirus -> Bocavirus". The anchors come
        // from the contract, so this text and evaluate_panel_boundaries name the same two rows.
        lines.append(QStringLiteral("- ") + c->key + QStringLiteral(": ") + c->first_anchor() + QStringLiteral(" -> ")
                     + c->last_anchor());
        bacterial |= c->key == QLatin1String("respiratory_bacterial_resistance");
        multiplex |= c->key == QLatin1String("respiratory_virus_qualitative");
    }
    // Spellings named in these sentences are also in aliasKeys, so what the prompt accepts, the
    // row checks accept as well. Change the two together. The text stays empty when neither flag
    // is set.
    QString aliases;
    if (bacterial && multiplex)
        aliases = QStringLiteral("Mycoplasma pneum은 잘린 Mycoplasma pneumo, 호흡기 세균/내성 PCR의 Acinetobacter "
                                 "baumannii(또는 complex), A. baumannii complex, Acinetobacter cal 및 Acinetobacter calc는 "
                                 "A. baumannii 행 표기로 인정한다. ");
    else if (bacterial)
        aliases = QStringLiteral("호흡기 세균/내성 PCR의 Acinetobacter baumannii(또는 complex), A. baumannii complex, "
                                 "Acinetobacter cal 및 Acinetobacter calc는 A. baumannii 행 표기로 인정한다. ");
    else if (multiplex)
        aliases = QStringLiteral("Mycoplasma pneum은 잘린 Mycoplasma pneumo 행 표기로 인정한다. ");
    // arg binds to the last literal alone, before the pieces are joined, so the alias sentence is
    // inserted as it stands and just the closing part receives the count.
    lines.append(
        QStringLiteral("검사 종류는 제목·검체·표 구조로 식별한다. 종류 판별을 행 개수만으로 하지 않는다. 처음·마지막 행과 각 "
                       "결과값이 실제 보이면 캡처 범위 통과다. ")
        + aliases
        + QStringLiteral("두 끝 행은 같은 검사 결과표에 속해야 한다. 중간 행 개수·이름·순서·섹션 차이만으로 불완전/검토 필요 "
                         "판정을 내리지 않는다. 보이는 모든 음성·양성·판독불명 행의 이름·결과·이미지 번호는 "
                         "panel_coverages[].analyte_results에 계속 추출·보존한다. 없는 행은 만들어 채우지 않는다. 양성 "
                         "누락, 양성/음성 반전, 환자·날짜·검체 오류 및 행별 이미지 근거는 계속 검증한다. 캡처 범위 통과를 "
                         "모든 중간 행 검증 완료 또는 개별 미관찰 항목의 음성 근거로 사용하지 않는다. 위 %1 종류 이외 "
                         "검사에는 이 앵커나 행 목록을 적용하지 않는다.")
              .arg(count));
    return lines.join(QLatin1Char('\n'));
}

} // namespace qo::records
