#pragma once
// The offline antimicrobial dose reference: the deployer's three clinical rule
// files (renal dosing, IV mixing, the optional CRAB bundle), their loading and
// checks, the change signature the viewer polls, the drug list, the sources of
// a page and the plain text the viewer copies. Only the structure binds; what
// the files hold is the deployer's.

#include "base/errors.h"
#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <utility>

namespace qo::medication {

// A file that loads but does not have the shape the viewer needs; what() is
// the Korean message shown.
QO_DECLARE_ERROR(RenalDoseError, InvalidValueError);
// The deployer has not put the files in place (none ship with the program);
// the message names the missing files and the folder they go into.
QO_DECLARE_ERROR(RenalDoseFilesMissing, RenalDoseError);

struct ProfileOption {
    QString label;
    QString key;
};
// The four infection-site profiles, in the order the site list offers them.
const std::array<ProfileOption, 4>& PROFILE_OPTIONS();

// The bundle's place in the drug list; a drug entry under this key is left out.
inline constexpr char CRAB_KEY[] = "__crab_bundle__";
inline constexpr char CRAB_PROFILE_KEY[] = "crab_pneumonia";
QString crab_profile_label(); // "CRAB 폐렴 · 특수 병합"

// clinical_rules/renal_dosing.yaml and antibiotic_mixing.yaml of the base directory.
QString default_data_path();
QString default_mixing_path();
// (renal path, mixing path beside it); an empty path means the default.
std::pair<QString, QString> dosing_source_paths(const QString& path = {});

// (modification time in ns, size) of the renal file, the mixing file and
// crab_treatment.yaml beside them ((0, 0) while that one does not exist).
using SourceSignature = std::array<std::pair<qint64, qint64>, 3>;
// Throws OsError when the renal or the mixing file cannot be examined.
SourceSignature dosing_source_signature(const QString& path = {});

// The names of the two required files that do not exist (renal first); empty
// when both are there.
QStringList missing_dosing_files(const QString& path = {}, const QString& mixingPath = {});

// The parsed renal_dosing.yaml with `_mixing` (the parsed mixing file) and
// `_crab` (the bundle or null) added. Throws: RenalDoseFilesMissing when a
// required file does not exist, durable::ReadError for a file that cannot be read, yaml::YamlError for invalid YAML, RenalDoseError for
// the wrong shape. Nothing is returned half-loaded.
Json load_renal_dosing(const QString& path = {}, const QString& mixingPath = {});
// Null when the file does not exist, else the checked bundle. Throws as above.
Json load_crab_bundle(const QString& path);

struct DrugChoice {
    QString label;
    QString key;
    bool operator==(const DrugChoice&) const = default;
};
// The drugs, labelled with their availability mark and sorted by the
// case-folded label (equal labels keep file order). A label shared by several
// entries gets the drug key appended, so each entry names its own drug.
QList<DrugChoice> drug_choices(const Json& data);
// drug_choices, then the bundle last when one is loaded.
QList<DrugChoice> viewer_choices(const Json& data);

// The profile keys of PROFILE_OPTIONS, in their order, that the drug holds as
// mappings (the only ones a page can be drawn for).
QStringList available_profiles(const Json& data, const QString& drugKey);

// Usual and maximum dose labels of a profile.
std::pair<QString, QString> dose_labels(const QString& profileKey);

// One value as text: a text as it stands, numbers and truth values as
// written, a list's items joined by ", ", a mapping's "key: value" entries.
QString value_text(const Json& value);
// Null, empty text, an empty list or mapping.
bool is_blank(const Json& value);

// Reference mappings of one source, in the order the page lists them.
Json references_for_drug(const Json& drug);
Json references_for_profile(const Json& profile);
Json references_for_mixing(const Json& data, const QString& drugKey);
QString reference_kind(const Json& reference);

// The sources the footer offers: web addresses only, each once.
struct PageReference {
    QString display; // "[kind]  title"
    QString url;
    QString kind;
};
QList<PageReference> page_references(const Json& data, const QString& drugKey, const QString& profileKey);

// Renal table resolution.
std::pair<QString, QString> split_renal_row(const QString& row);
struct RenalRow {
    QString criterion;
    QString dose;
    QString maximum;
};
struct RenalDisplay {
    QList<RenalRow> rows;
    QStringList notes;
};
RenalDisplay renal_display_rows(const Json& profile);
QStringList format_renal_table(const Json& profile, const QString& profileKey);
QStringList format_value(const Json& value);

// Label of a profile's extra item in the copy text.
QString profile_field_label(const QString& key);
// True for the nine fields every profile may have; other keys are extra items.
bool is_known_profile_field(const QString& key);

// The copy text of one drug profile, or of the bundle for CRAB_KEY. Throws
// RenalDoseError for a drug or profile without a mapping.
QString format_dose_table(const Json& data, const QString& drugKey, const QString& profileKey);
QString format_crab_bundle(const Json& bundle);

} // namespace qo::medication
