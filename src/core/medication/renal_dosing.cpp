/*
 * Reads dose rules from YAML files in one folder into a single JSON value and turns that value
 * into pick lists, page links and tab-separated text. load_renal_dosing joins the renal data with
 * the mixing data under "_mixing" and the optional, checked CRAB bundle under "_crab". The choice,
 * reference and formatting functions work on that combined value, so loading comes first. They
 * look a drug up by its key and treat CRAB_KEY as the bundle instead of an entry of "drugs".
 * Nothing loaded is kept here; dosing_source_signature supplies file stamps that can be compared
 * to notice a change.
 */
#include "core/medication/renal_dosing.h"

#include "base/case_fold.h"
#include "base/durable_file.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace qo::medication {

namespace {

// Pairs of a field of the mixing file's "compact" mapping and its printed label. format_dose_table
// walks this array from top to bottom, so the order here is the order on the page, and a compact
// field without a row here is not printed.
const QString kMixLabels[][2] = {
    {QStringLiteral("standard_mix"), QStringLiteral("표준 1회 Mix")},
    {QStringLiteral("max_mix"), QStringLiteral("최대 농축 Mix")},
    {QStringLiteral("max_mix_note"), QStringLiteral("농축 조건")},
    {QStringLiteral("maximum"), QStringLiteral("최대")},
    {QStringLiteral("diluents"), QStringLiteral("희석액")},
    {QStringLiteral("preparation"), QStringLiteral("재구성/허가범위")},
    {QStringLiteral("infusion"), QStringLiteral("투여")},
    {QStringLiteral("micu_example"), QStringLiteral("원내 예")},
};

std::string key(const QString& text) { return text.toStdString(); }
QString qkey(const std::string& text) { return QString::fromStdString(text); }

// The UTF-8 temporary dies when the call returns, but the result refers into `object`, not into
// the name. It stays valid only as long as `object` does.
const Json& at(const Json& object, const QString& name) { return json::member(object, name.toUtf8().constData()); }

bool isMappingWith(const Json& value, const char* name)
{
    return value.is_object() && value.contains(name) && value[name].is_object();
}

// A dose file is the deployer's: the clinician is told which file and line, and whom to ask.
Json loadYamlFile(const QString& path)
{
    return yaml::load_file(path, QStringLiteral("배포 담당자에게 알려 이 파일을 고치거나 배포된 원본으로 되돌려 달라고 하세요. "
                                                "파일: %1")
                                     .arg(QDir::toNativeSeparators(path)));
}

// The CRAB file is looked for beside the renal file, so a renal path in another folder brings its
// own CRAB table along.
QString crabFilePath(const QString& renalPath)
{
    return QFileInfo(renalPath).dir().filePath(QStringLiteral("crab_treatment.yaml"));
}

// (mtime ns, size); errno in `err` when the file cannot be examined.
bool statFile(const QString& path, std::pair<qint64, qint64>& out, int& err)
{
    // Uses stat directly to get nanosecond times: 5 s and 7 ns become 5000000007. Two saves within
    // the same second can then still differ, and the size is a second sign of change.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // errno is copied at once, because a later library call may overwrite it.
        err = errno;
        return false;
    }
    out = {static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, static_cast<qint64>(st.st_size)};
    return true;
}

// The stamp of a file that has to be there: a failed stat becomes an OsError carrying the file
// name, the system's text and the errno value.
std::pair<qint64, qint64> requiredStamp(const QString& path)
{
    std::pair<qint64, qint64> stamp;
    int err = 0;
    if (!statFile(path, stamp, err))
        throw OsError(QStringLiteral("파일을 확인하지 못했습니다 (%1): %2")
                          .arg(QFileInfo(path).fileName(), durable::errno_text(err)),
                      err);
    return stamp;
}

// Text made only of spaces passes, since nothing is trimmed.
bool nonEmptyText(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Mapping items of a list.
void appendMappings(Json& out, const Json& list)
{
    // Other items, such as a bare string in a reference list, are skipped without an error, so the
    // readers of the result can look up fields in each item.
    for (const Json& item : list) {
        if (item.is_object())
            out.push_back(item);
    }
}

// The mark is part of the label, with its leading space. A value that is not text, or a word other
// than these three, gives no mark.
QString availabilityMark(const Json& availability)
{
    if (!availability.is_string())
        return {};
    const std::string value = availability.get<std::string>();
    if (value == "planned")
        return QStringLiteral(" [도입 예정]");
    if (value == "available_oral_only")
        return QStringLiteral(" [PO만]");
    if (value == "unavailable")
        return QStringLiteral(" [비가용]");
    return {};
}

// Labels shared by several entries name their drug key as well.
void disambiguate(QList<DrugChoice>& choices)
{
    // All labels are counted before any is changed. Two entries labelled "A" with keys x and y
    // therefore both become "A (x)" and "A (y)", not just the second one. Marks are already in the
    // labels, so "A" and "A [PO만]" count as different.
    QHash<QString, int> counts;
    for (const DrugChoice& choice : choices)
        ++counts[choice.label];
    for (DrugChoice& choice : choices) {
        if (counts.value(choice.label) > 1)
            choice.label += QStringLiteral(" (") + choice.key + QLatin1Char(')');
    }
}

// One choice per mapping under "drugs", sorted by label but not yet disambiguated. The two public
// list functions do that last, after viewer_choices has added its extra entry.
QList<DrugChoice> sortedDrugChoices(const Json& data)
{
    QList<DrugChoice> choices;
    const Json& drugs = json::member(data, "drugs");
    if (!drugs.is_object())
        return choices;
    for (auto it = drugs.begin(); it != drugs.end(); ++it) {
        // An entry under the reserved CRAB key is left out, because that key selects the bundle
        // everywhere else; listing it here would offer a drug whose own data could not be shown.
        if (!it.value().is_object() || it.key() == CRAB_KEY)
            continue;
        const Json& name = json::member(it.value(), "display_name");
        // A blank display name falls back to the drug key, so a choice does not end up without a
        // name.
        QString label = is_blank(name) ? qkey(it.key()) : value_text(name);
        label += availabilityMark(json::member(it.value(), "availability"));
        choices.append({label, qkey(it.key())});
    }
    // Case is ignored when ordering, and labels equal apart from case keep the order in which the
    // data lists them.
    std::stable_sort(choices.begin(), choices.end(), [](const DrugChoice& a, const DrugChoice& b) {
        return casefold(a.label) < casefold(b.label);
    });
    return choices;
}

const Json& drugEntry(const Json& data, const QString& drugKey)
{
    return at(json::member(data, "drugs"), drugKey);
}

// The date line is printed even when the data has no review date; it then shows the placeholder
// text.
QString reviewedText(const Json& data)
{
    const Json& reviewed = json::member(data, "reviewed_at");
    return is_blank(reviewed) ? QStringLiteral("미표기") : value_text(reviewed);
}

QString orText(const Json& value, const QString& fallback)
{
    return json::truthy(value) ? value_text(value) : fallback;
}

// Throws RenalDoseError at the first broken rule and changes nothing. format_crab_bundle and
// page_references depend on the shape enforced here, so a rule relaxed here needs a matching guard
// there.
void checkCrabBundle(const Json& bundle)
{
    // The version must be the integer 1. The text "1" and the floating-point 1.0 are both refused,
    // as is any later version. The checks run left to right, so bundle["schema_version"] is not
    // read before the key is known to exist.
    if (!bundle.is_object() || !bundle.contains("schema_version") || !bundle["schema_version"].is_number_integer()
        || bundle["schema_version"].get<long long>() != 1)
        throw RenalDoseError(QStringLiteral("CRAB 참고표 형식이 올바르지 않습니다."));
    const Json& components = json::member(bundle, "components");
    if (!components.is_array() || components.size() != 3)
        throw RenalDoseError(QStringLiteral("CRAB 참고표의 구성 약제 3개를 확인하세요."));
    // The three components must come in exactly this order with exactly this spelling: a list
    // starting with PO fails, and so does "iv". A component that is not a mapping has no route
    // text and is stopped here too, before its fields are indexed below.
    const char* routes[] = {"IV", "PO", "inhalation"};
    for (size_t i = 0; i < 3; ++i) {
        const Json& route = json::member(components[i], "route");
        if (!route.is_string() || route.get<std::string>() != routes[i])
            throw RenalDoseError(QStringLiteral("CRAB 참고표의 IV / PO / 흡입 경로를 확인하세요."));
    }
    // Only presence is checked for these fields, not their type; "references" gets its type check
    // right after.
    for (const char* name : {"name", "reviewed_at", "alert", "conditions", "summary", "references"}) {
        if (!json::truthy(json::member(bundle, name)))
            throw RenalDoseError(QStringLiteral("CRAB 참고표 필수 항목 누락: ") + QString::fromLatin1(name));
    }
    // The copy text lists the sources by key: they must be a mapping.
    const Json& references = bundle["references"];
    if (!references.is_object())
        throw RenalDoseError(QStringLiteral("CRAB 참고표 필수 항목 누락: references"));
    for (const Json& component : components) {
        for (const char* name : {"rows", "notes", "references"}) {
            const Json& value = json::member(component, name);
            if (!value.is_array() || value.empty())
                throw RenalDoseError(QStringLiteral("CRAB 용량·조건·출처 누락"));
        }
        for (const Json& row : component["rows"]) {
            // A row is exactly three non-empty strings. An unquoted YAML number such as 30 is not
            // a string and fails the whole bundle. Once `good` is false the loop ends, so a row of
            // another size or type is not indexed.
            bool good = row.is_array() && row.size() == 3;
            for (size_t i = 0; good && i < 3; ++i)
                good = nonEmptyText(row[i]);
            if (!good)
                throw RenalDoseError(QStringLiteral("CRAB 용량표 행 형식 오류"));
        }
        // Each component cites sources by key, and every cited key must exist in the bundle's
        // top-level mapping. If a component lists "a" and "b" while the mapping holds only "a",
        // loading fails.
        for (const Json& reference : component["references"]) {
            if (!reference.is_string() || !references.contains(reference.get<std::string>()))
                throw RenalDoseError(QStringLiteral("CRAB 출처 연결 오류"));
        }
    }
}

} // namespace

// The infection sites that can be chosen, as label and profile key. available_profiles follows
// this order, and a profile key in the data that is not listed here is not offered.
const std::array<ProfileOption, 4>& PROFILE_OPTIONS()
{
    static const std::array<ProfileOption, 4> options{{
        {QStringLiteral("HAP/VAP (폐렴)"), QStringLiteral("hap_vap")},
        {QStringLiteral("칸디다혈증·침습성"), QStringLiteral("candidemia")},
        {QStringLiteral("구강인두 칸디다증"), QStringLiteral("oropharyngeal")},
        {QStringLiteral("요로감염 (UTI)"), QStringLiteral("urinary_tract")},
    }};
    return options;
}

QString crab_profile_label() { return QStringLiteral("CRAB 폐렴 · 특수 병합"); }

QString default_data_path()
{
    return QDir(paths::get_base_dir()).filePath(QStringLiteral("clinical_rules/renal_dosing.yaml"));
}

QString default_mixing_path()
{
    return QDir(paths::get_base_dir()).filePath(QStringLiteral("clinical_rules/antibiotic_mixing.yaml"));
}

// Returns {renal, mixing}. An empty path means the default renal file; a given path moves the
// mixing file with it, so "/a/x.yaml" pairs with "/a/antibiotic_mixing.yaml".
std::pair<QString, QString> dosing_source_paths(const QString& path)
{
    const QString renal = path.isEmpty() ? default_data_path() : path;
    return {renal, QFileInfo(renal).dir().filePath(QStringLiteral("antibiotic_mixing.yaml"))};
}

// Stamps of the renal, mixing and CRAB files, in that order. The first two must be readable or
// this throws. Comparing two signatures shows whether a file was edited, and also whether the CRAB
// file has appeared or gone.
SourceSignature dosing_source_signature(const QString& path)
{
    const auto [renal, mixing] = dosing_source_paths(path);
    SourceSignature signature{};
    signature[0] = requiredStamp(renal);
    signature[1] = requiredStamp(mixing);
    int err = 0;
    std::pair<qint64, qint64> crab{0, 0};
    // The CRAB file is optional, so a failed stat is not an error: the slot keeps its initial
    // value and `err` is dropped.
    if (statFile(crabFilePath(renal), crab, err))
        signature[2] = crab;
    return signature;
}

namespace {

// exists() follows links and is false for a link whose target is gone. Such a link counts as
// present here, so it goes on to the loader instead of being reported as a file nobody has put
// there.
bool existsAsEntry(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

// Names without folders, renal file first. The CRAB file is not looked at, because a table can be
// opened without it.
QStringList missing_dosing_files(const QString& path, const QString& mixingPath)
{
    const auto [renal, besideMixing] = dosing_source_paths(path);
    QStringList missing;
    for (const QString& file : {renal, mixingPath.isEmpty() ? besideMixing : mixingPath}) {
        if (!existsAsEntry(file))
            missing << QFileInfo(file).fileName();
    }
    return missing;
}

// Throws RenalDoseFilesMissing when a required file is absent and RenalDoseError when "drugs" is
// not a mapping in either file. An empty mixingPath means the file beside the renal one.
Json load_renal_dosing(const QString& path, const QString& mixingPath)
{
    const auto [renal, besideMixing] = dosing_source_paths(path);
    // No rule files ship with the program: tell the clinician who puts them where.
    const QStringList missing = missing_dosing_files(path, mixingPath);
    if (!missing.isEmpty())
        throw RenalDoseFilesMissing(
            QStringLiteral("용량표 파일이 없습니다: %1\n"
                           "배포 담당자가 renal_dosing.yaml과 antibiotic_mixing.yaml(CRAB 병합 요법에는 "
                           "crab_treatment.yaml도)을 아래 폴더에 넣으면 항생제 용량표를 열 수 있습니다.\n%2")
                .arg(missing.join(QStringLiteral(", ")), QDir::toNativeSeparators(QFileInfo(renal).absolutePath())));
    Json data = loadYamlFile(renal);
    if (!isMappingWith(data, "drugs"))
        throw RenalDoseError(QStringLiteral("renal_dosing.yaml의 drugs 항목이 올바르지 않습니다."));
    Json mixing = loadYamlFile(mixingPath.isEmpty() ? besideMixing : mixingPath);
    if (!isMappingWith(mixing, "drugs"))
        throw RenalDoseError(QStringLiteral("antibiotic_mixing.yaml의 drugs 항목이 올바르지 않습니다."));
    // An absent CRAB file gives null and loading goes on, but one that is present and breaks a
    // rule throws, and then no dose table is returned at all.
    Json crab = load_crab_bundle(crabFilePath(renal));
    // These two keys share the top level with the renal file's own keys, and a key of the same
    // name in that file is overwritten.
    data["_mixing"] = std::move(mixing);
    data["_crab"] = std::move(crab);
    return data;
}

// Returns JSON null when there is no file, which is why callers test the bundle with is_object().
// A bundle that is returned has passed checkCrabBundle.
Json load_crab_bundle(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return nullptr;
    Json bundle = loadYamlFile(path);
    checkCrabBundle(bundle);
    return bundle;
}

QList<DrugChoice> drug_choices(const Json& data)
{
    QList<DrugChoice> choices = sortedDrugChoices(data);
    disambiguate(choices);
    return choices;
}

QList<DrugChoice> viewer_choices(const Json& data)
{
    QList<DrugChoice> choices = sortedDrugChoices(data);
    const Json& crab = json::member(data, "_crab");
    // The bundle is appended after sorting, so it stands last whatever its name, but before
    // disambiguation, so a drug with the same label gets told apart from it.
    if (crab.is_object())
        choices.append({value_text(json::member(crab, "name")), QString::fromLatin1(CRAB_KEY)});
    disambiguate(choices);
    return choices;
}

// Keys of the profiles this drug has, in the order of PROFILE_OPTIONS and not of the file. An
// unknown drug gives an empty list.
QStringList available_profiles(const Json& data, const QString& drugKey)
{
    QStringList keys;
    const Json& profiles = json::member(drugEntry(data, drugKey), "profiles");
    for (const ProfileOption& option : PROFILE_OPTIONS()) {
        if (at(profiles, option.key).is_object())
            keys.append(option.key);
    }
    return keys;
}

std::pair<QString, QString> dose_labels(const QString& profileKey)
{
    if (profileKey == QLatin1String("hap_vap"))
        return {QStringLiteral("일반 폐렴용량"), QStringLiteral("최대 폐렴용량")};
    return {QStringLiteral("일반 용량"), QStringLiteral("최대 용량")};
}

// Flattens any JSON value into one line of text, calling itself for nested values. Nesting leaves
// no brackets: {"a": [1, 2], "b": true} becomes "a: 1, 2, b: true". Null gives an empty text,
// while 0 and false are printed.
QString value_text(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    case Json::value_t::string:
        return qkey(value.get<std::string>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_float:
        return QString::fromStdString(json::formatDouble(value.get<double>()));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QString::fromStdString(value.dump());
    case Json::value_t::array: {
        QStringList parts;
        for (const Json& item : value)
            parts.append(value_text(item));
        return parts.join(QStringLiteral(", "));
    }
    case Json::value_t::object: {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it)
            parts.append(qkey(it.key()) + QStringLiteral(": ") + value_text(it.value()));
        return parts.join(QStringLiteral(", "));
    }
    case Json::value_t::binary:
        break;
    }
    return {};
}

// Blank means null, an empty string or an empty container. 0, false, a string of spaces and a list
// holding one empty string are not blank, so a dose field with the number 0 is still printed.
bool is_blank(const Json& value)
{
    if (value.is_null())
        return true;
    if (value.is_string())
        return value.get<std::string>().empty();
    if (value.is_array() || value.is_object())
        return value.empty();
    return false;
}

Json references_for_drug(const Json& drug)
{
    Json out = Json::array();
    const Json& list = json::member(drug, "references");
    // The list form wins over the single form as soon as it is a list, even an empty one; the
    // single "reference" is then ignored.
    if (list.is_array())
        appendMappings(out, list);
    else if (json::member(drug, "reference").is_object())
        out.push_back(drug["reference"]);
    return out;
}

// The same rule as references_for_drug, applied to the sources of a profile's maximum dose.
Json references_for_profile(const Json& profile)
{
    Json out = Json::array();
    const Json& list = json::member(profile, "max_references");
    if (list.is_array())
        appendMappings(out, list);
    else if (json::member(profile, "max_reference").is_object())
        out.push_back(profile["max_reference"]);
    return out;
}

Json references_for_mixing(const Json& data, const QString& drugKey)
{
    Json out = Json::array();
    const Json& entry = at(json::member(json::member(data, "_mixing"), "drugs"), drugKey);
    const Json& list = json::member(entry, "references");
    if (list.is_array())
        appendMappings(out, list);
    return out;
}

// Sorts a source by words in its title. The tests run in order and the first match decides, so
// "Consensus on FDA dosing" counts as a society guideline. The search words must stay lower case,
// because they are compared with the case-folded title.
QString reference_kind(const Json& reference)
{
    const QString title = value_text(json::member(reference, "title"));
    const QString folded = casefold(title);
    auto any = [&](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (folded.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    if (any({"guidance", "guideline", "consensus", "idsa"}))
        return QStringLiteral("전문학회 지침");
    if (any({"prescribing information", "dailymed", "fda"}))
        return QStringLiteral("공식 허가자료");
    if (any({"micu"}) || title.contains(QStringLiteral("원내")))
        return QStringLiteral("원내 참고자료");
    return QStringLiteral("검토 근거");
}

// Collects the links for one drug and site: the drug's sources, then the profile's, then those for
// mixing. For CRAB_KEY the bundle's sources are used and the profile is ignored.
QList<PageReference> page_references(const Json& data, const QString& drugKey, const QString& profileKey)
{
    Json sources = Json::array();
    if (drugKey == QLatin1String(CRAB_KEY)) {
        const Json& references = json::member(json::member(data, "_crab"), "references");
        if (references.is_object()) {
            for (auto it = references.begin(); it != references.end(); ++it) {
                if (it.value().is_object())
                    sources.push_back(it.value());
            }
        }
    } else {
        const Json& drug = drugEntry(data, drugKey);
        for (const Json& list : {references_for_drug(drug),
                                 references_for_profile(at(json::member(drug, "profiles"), profileKey)),
                                 references_for_mixing(data, drugKey)}) {
            for (const Json& item : list)
                sources.push_back(item);
        }
    }
    QList<PageReference> out;
    QSet<QString> seen;
    for (const Json& reference : sources) {
        const Json& url = json::member(reference, "url");
        if (!url.is_string())
            continue;
        const QString address = qkey(url.get<std::string>());
        // Only web pages are offered for opening; file: or script addresses never are.
        if (!address.startsWith(QLatin1String("https://")) && !address.startsWith(QLatin1String("http://")))
            continue;
        // The first entry for an address keeps its title and kind. A guideline cited by both the
        // drug and its mixing entry is listed once, with the drug's wording. Addresses are
        // compared exactly, so a trailing slash makes a different one.
        if (seen.contains(address))
            continue;
        seen.insert(address);
        const QString title = value_text(json::member(reference, "title"));
        const QString kind = reference_kind(reference);
        out.append({QLatin1Char('[') + kind + QStringLiteral("]  ") + (title.isEmpty() ? address : title), address, kind});
    }
    return out;
}

std::pair<QString, QString> split_renal_row(const QString& row)
{
    // Only the first colon splits the row: "CrCl 30-50: 1 g: q12h" gives "CrCl 30-50" and "1 g:
    // q12h".
    const qsizetype colon = row.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {row.trimmed(), QString()};
    return {row.left(colon).trimmed(), row.mid(colon + 1).trimmed()};
}

// Builds the table rows and the notes under them from one profile. It holds no fixed wording
// except the dash for an unknown maximum.
RenalDisplay renal_display_rows(const Json& profile)
{
    RenalDisplay display;
    const Json& rows = json::member(profile, "renal_rows");
    const Json& maxRows = json::member(profile, "max_renal_rows");
    const Json& maxDefault = json::member(profile, "max_renal_default");
    const bool hasMaxRegimen = json::truthy(json::member(profile, "max_regimen"));
    QStringList noteRows;
    if (rows.is_array()) {
        for (const Json& row : rows) {
            // An unquoted YAML row "CrCl 30-50: 1 g" is parsed as a mapping, and value_text turns
            // it back into that same text, so both spellings split alike.
            const auto [criterion, dose] = split_renal_row(value_text(row));
            // A row without a dose is a remark, not a dose line. It moves to the notes, ahead of
            // those from "renal_notes".
            if (dose.isEmpty()) {
                noteRows.append(criterion);
                continue;
            }
            QString maximum;
            // The maximum comes from the first of these that applies: the row's own entry, the
            // profile's default, the usual dose when a maximum regimen exists, or a dash. The key
            // in max_renal_rows must equal the trimmed criterion exactly; with "CrCl 30-50" there
            // and "CrCl 30–50" in the row, the next choice is used instead.
            if (maxRows.is_object() && maxRows.contains(key(criterion)))
                maximum = value_text(maxRows[key(criterion)]);
            else if (json::truthy(maxDefault))
                maximum = value_text(maxDefault);
            else if (hasMaxRegimen)
                maximum = dose;
            else
                maximum = QStringLiteral("—");
            display.rows.append({criterion, dose, maximum});
        }
    }
    display.notes = noteRows;
    const Json& notes = json::member(profile, "renal_notes");
    if (notes.is_array()) {
        for (const Json& note : notes)
            display.notes.append(value_text(note));
    } else if (!is_blank(notes)) {
        display.notes.append(value_text(notes));
    }
    return display;
}

// Lines of three tab-separated cells under a header, then the notes marked with ※. Without any
// rows a single line is returned that sends the reader to the pharmacy or the local protocol.
QStringList format_renal_table(const Json& profile, const QString& profileKey)
{
    const Json& rows = json::member(profile, "renal_rows");
    if (!rows.is_array() || rows.empty())
        return {QStringLiteral("등록된 용량표 없음 — 약제부/원내 프로토콜 확인")};
    const auto [usual, maximum] = dose_labels(profileKey);
    QStringList lines{QStringLiteral("신기능\t") + usual + QLatin1Char('\t') + maximum};
    const RenalDisplay display = renal_display_rows(profile);
    for (const RenalRow& row : display.rows)
        lines.append(row.criterion + QLatin1Char('\t') + row.dose + QLatin1Char('\t') + row.maximum);
    for (const QString& note : display.notes)
        lines.append(QStringLiteral("※ ") + note);
    return lines;
}

// Lists and mappings give one bullet per item, with nested values flattened by value_text. A blank
// scalar would give one empty line, so format_dose_table checks is_blank first.
QStringList format_value(const Json& value)
{
    QStringList lines;
    if (value.is_array()) {
        for (const Json& item : value)
            lines.append(QStringLiteral("• ") + value_text(item));
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            lines.append(QStringLiteral("• ") + qkey(it.key()) + QStringLiteral(": ") + value_text(it.value()));
    } else {
        lines.append(value_text(value));
    }
    return lines;
}

QString profile_field_label(const QString& name)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("units"), QStringLiteral("단위 확인")},
        {QStringLiteral("warning"), QStringLiteral("주의")},
        {QStringLiteral("crab_warning"), QStringLiteral("CRAB 주의")},
        {QStringLiteral("severe_infection_note"), QStringLiteral("중증 감염 주석")},
    };
    // A field without a fixed label shows its own name with spaces: "dose_cap" becomes "dose cap".
    // New fields in the data thus appear on the page without a change here.
    const auto it = labels.find(name);
    if (it != labels.end())
        return it.value();
    QString label = name;
    return label.replace(QLatin1Char('_'), QLatin1Char(' '));
}

// Fields that format_dose_table leaves out of its closing loop, because they have their own place
// in the text or, like the references, go to page_references. A field given its own section must
// be added here, or it is printed twice.
bool is_known_profile_field(const QString& name)
{
    static const QSet<QString> known{
        QStringLiteral("infusion"),     QStringLiteral("renal_rows"),     QStringLiteral("max_regimen"),
        QStringLiteral("renal_notes"),  QStringLiteral("base_regimen"),   QStringLiteral("max_reference"),
        QStringLiteral("max_references"), QStringLiteral("max_renal_rows"), QStringLiteral("max_renal_default"),
    };
    return known.contains(name);
}

// The full text for one drug and site, with tabs between cells. It throws RenalDoseError for an
// unknown drug or a site the drug has no profile for, so keys should come from the choice lists
// and available_profiles.
QString format_dose_table(const Json& data, const QString& drugKey, const QString& profileKey)
{
    // This test comes before the drug lookup, because the CRAB key is not expected under "drugs"
    // and would be refused there.
    if (drugKey == QLatin1String(CRAB_KEY))
        return format_crab_bundle(json::member(data, "_crab"));
    const Json& drug = drugEntry(data, drugKey);
    if (!drug.is_object())
        throw RenalDoseError(QStringLiteral("등록되지 않은 항생제: ") + drugKey);
    const Json& profile = at(json::member(drug, "profiles"), profileKey);
    if (!profile.is_object())
        throw RenalDoseError(QStringLiteral("해당 감염 부위 용량표가 없습니다: ") + profileKey);
    const bool pneumonia = profileKey == QLatin1String("hap_vap");
    const auto [usual, maximum] = dose_labels(profileKey);

    QStringList lines;
    const Json& title = json::member(drug, "display_name");
    lines << (is_blank(title) ? drugKey : value_text(title));
    lines << QString() << (pneumonia ? QStringLiteral("[폐렴 용량]") : QStringLiteral("[용량]"))
          << QStringLiteral("구분\t용량")
          << usual + QLatin1Char('\t') + orText(json::member(profile, "base_regimen"), QStringLiteral("자료 없음"))
          << maximum + QLatin1Char('\t')
                 + orText(json::member(profile, "max_regimen"), QStringLiteral("별도 최대용량 없음"));
    const Json& infusion = json::member(profile, "infusion");
    if (!is_blank(infusion))
        lines << QString() << QStringLiteral("[주입시간]") << value_text(infusion);

    // The heading is printed in any case; a drug without a compact mixing entry gets a line saying
    // so instead of an empty section.
    lines << QString() << QStringLiteral("[Mix]");
    const Json& compact = json::member(at(json::member(json::member(data, "_mixing"), "drugs"), drugKey), "compact");
    if (compact.is_object()) {
        for (const auto& [field, label] : kMixLabels) {
            const Json& value = at(compact, field);
            if (is_blank(value))
                continue;
            // For these two fields each item of a list is a mix of its own and gets its own
            // labelled bullet. A list in another field, such as two diluents, is joined with
            // commas on one line.
            const bool perItem = field == QLatin1String("standard_mix") || field == QLatin1String("max_mix");
            if (value.is_array() && perItem) {
                for (const Json& item : value)
                    lines << QStringLiteral("• ") + label + QStringLiteral(": ") + value_text(item);
            } else {
                lines << QStringLiteral("• ") + label + QStringLiteral(": ") + value_text(value);
            }
        }
    } else {
        lines << QStringLiteral("• 등록된 간편 조제 정보 없음");
    }

    lines << QString() << (pneumonia ? QStringLiteral("[신기능별 폐렴 용량]") : QStringLiteral("[신기능별 용량]"));
    lines << format_renal_table(profile, profileKey);

    // Whatever else the profile holds is printed under its own heading, so a warning added to the
    // file under a new name is not silently lost.
    for (auto it = profile.begin(); it != profile.end(); ++it) {
        const QString name = qkey(it.key());
        if (is_known_profile_field(name) || is_blank(it.value()))
            continue;
        lines << QString() << QLatin1Char('[') + profile_field_label(name) + QLatin1Char(']') << format_value(it.value());
    }
    const Json& warnings = json::member(drug, "warnings");
    if (!is_blank(warnings))
        lines << QString() << QStringLiteral("[약제 주의사항]") << format_value(warnings);

    lines << QString() << QStringLiteral("※ 실제 처방은 감염 중증도, 감수성/MIC, 신기능 및 원내 프로토콜을 함께 확인하십시오.")
          << QStringLiteral("자료 검토일: ") + reviewedText(data);
    return lines.join(QLatin1Char('\n'));
}

// The text of the whole bundle: name, scope and alert, then conditions, each component's table and
// notes, the sources and the review date.
QString format_crab_bundle(const Json& bundle)
{
    QStringList lines;
    // The checks at load leave the descriptive texts optional: an absent one
    // is left out rather than printed as an empty or "null" line.
    auto addText = [&](const Json& value) {
        if (!value.is_null())
            lines << value_text(value);
    };
    addText(json::member(bundle, "name"));
    addText(json::member(bundle, "scope"));
    addText(json::member(bundle, "alert"));
    lines << QString() << QStringLiteral("[적용 조건]");
    const Json& conditions = json::member(bundle, "conditions");
    if (conditions.is_array()) {
        for (const Json& condition : conditions)
            lines << value_text(condition);
    } else {
        addText(conditions);
    }
    const Json& components = json::member(bundle, "components");
    if (components.is_array()) {
        for (const Json& component : components) {
            lines << QString() << QLatin1Char('[') + value_text(json::member(component, "name")) + QLatin1Char(']');
            addText(json::member(component, "summary"));
            const Json& columns = json::member(component, "columns");
            // The column headings are not covered by the check at load, so they are tested here;
            // without them the rows follow directly.
            if (columns.is_array()) {
                QStringList cells;
                for (const Json& column : columns)
                    cells << value_text(column);
                lines << cells.join(QLatin1Char('\t'));
            }
            // Rows and notes are walked without a type test, since checkCrabBundle has made sure
            // both are non-empty lists.
            for (const Json& row : json::member(component, "rows")) {
                QStringList cells;
                for (const Json& cell : row)
                    cells << value_text(cell);
                lines << cells.join(QLatin1Char('\t'));
            }
            for (const Json& note : json::member(component, "notes"))
                lines << QStringLiteral("※ ") + value_text(note);
        }
    }
    lines << QString() << QStringLiteral("[근거 자료]");
    const Json& references = json::member(bundle, "references");
    if (references.is_object()) {
        for (auto it = references.begin(); it != references.end(); ++it) {
            lines << value_text(json::member(it.value(), "title")) << value_text(json::member(it.value(), "url"));
        }
    }
    lines << QStringLiteral("자료 검토일: ") + value_text(json::member(bundle, "reviewed_at"));
    return lines.join(QLatin1Char('\n'));
}

} // namespace qo::medication
