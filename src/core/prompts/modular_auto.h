#pragma once
// The modular Auto compiler. The module source (prompt_modules/auto/source.yaml,
// shipped read-only) lists the modules and the rules each module, or each
// combination of modules, contributes to the five runtime fields of an Auto.
// The compile is pure and deterministic: the same selection and source give
// byte-identical fields and hashes on every PC.
//
// Source schema (as validate_source reads it):
//   schema_version: 1
//   version: <any>                        copied into every compile result
//   modules: [{id, label, legacy_case}]   ids unique, legacy cases unique
//   rules:   [{id, field, layer, text, legacy: [{field, start, end}], change,
//              any_of, all_of, any_groups, minimum_selected}]
// Source failures are InvalidValueError with an English message ending in
// the rule id ("Unknown field or layer: r1"); a missing field is MissingKeyError.

#include "base/errors.h"
#include "utils/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

inline constexpr const char* MODULE_SOURCE_RELATIVE_PATH = "prompt_modules/auto/source.yaml";

// The shipped module source: the installed read-only data folder of a
// packaged build, else the source tree's data folder.
QString module_source_path();

// Reads and validates a module source (UTF-8, safe YAML). An unchanged file
// is parsed once; every caller gets its own copy. OsError when unreadable.
Json load_source(const QString& path);
// load_source(module_source_path()).
Json load_default_source();

// Validates a module source and returns it (a copy).
Json validate_source(const Json& source);

// Whether a rule applies to a selection of module ids.
bool applies(const Json& rule, const QSet<QString>& selected);

struct CompileResult {
    Json fields;               // system, user, multi_image_rules, specimen_routing, verification_rules
    QStringList selected;      // module ids in source order
    QStringList legacyCases;   // their legacy cases, in source order
    Json ruleHashes;           // rule id → SHA-256 hex of the emitted text
    QString sourceSha256;      // digest of the source used
    QString fieldsSha256;      // digest of fields
    Json version;              // the source's version
    QString profileSha256;     // compile_state only: digest of the whole module state

    // {fields, selected, legacy_cases, rule_hashes, source_sha256, fields_sha256, version[, profile_sha256]}
    Json toJson() const;
};

// The emitter, for a source that already passed validate_source (or a
// materialized state). An absent selection means every module. Rules whose
// id is in literalRuleIds are emitted as stored; all others are templates
// with $enabled_labels, $respiratory_order, $date_recipients and $date_donors.
CompileResult compile_validated(const std::optional<QStringList>& selected, const Json& source,
                                const QSet<QString>& literalRuleIds = {});

// validate_source + compile_validated with no literal rules.
CompileResult compile_source(const std::optional<QStringList>& selected, const Json& source);

} // namespace qo::prompts
