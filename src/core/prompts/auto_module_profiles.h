#pragma once
// Module state of a modular Auto and the entry forms built from it.
//
// A modular Auto is a prompt entry holding `auto_modules` (AUTO_MODULES_KEY):
//   schema_version: 1
//   base:           full copy of the module source the state was created from
//   base_sha256:    digest(base)
//   selected:       module ids in use (non-empty, no repeats, known)
//   overrides:      rule id → personal rewrite of an official item rule (field system/user)
//   extra_rules:    [{id, text, field, module_id}]   personally added rules, at most 240
//   custom_modules: [{id, label, legacy_case}]       personally added modules, at most 40
// Besides the state the entry stores the five compiled fields and
// `auto_components` (legacy cases of the selection). The compiled fields are
// a cache: validate_cached refuses an entry whose fields differ from a fresh
// compile, and every pack validation runs it.
//
// All failures are InvalidValueError (MissingKeyError for a missing source
// field) with the Korean message to show unchanged. Nothing here writes files
// or stores anything: results are candidates for the caller to save.

#include "core/prompts/modular_auto.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

inline constexpr const char* AUTO_MODULES_KEY = "auto_modules";
inline constexpr qsizetype MAX_STATE_JSON_BYTES = 650'000;
inline constexpr int MAX_CUSTOM_MODULES = 40;
inline constexpr int MAX_EXTRA_RULES = 240;
inline constexpr qsizetype MAX_RULE_TEXT = 60'000; // code points
inline constexpr qsizetype MAX_LABEL = 80;         // code points

// A mapping holding `auto_modules`.
bool is_modular(const Json& entry);

// A new state: a copy of the source (else the shipped module source), its
// digest, the selection (else every module in source order) and no personal changes.
Json create_state(const std::optional<QStringList>& selected = std::nullopt,
                  const std::optional<Json>& source = std::nullopt);

// The effective source of a state: official modules then personal ones,
// official rules (with overrides) then extra rules. Checks every rule of the state.
Json materialize(const Json& state);

// Materialize and emit with the state's selection; personal texts are literal.
// The result carries profileSha256 (digest of the whole state).
CompileResult compile_state(const Json& state);

// Deep copy of the state's module list, official then personal.
Json catalog(const Json& state);

// A copy selecting the catalog's ids that are in `selected`, in catalog order; must compile.
Json with_selection(const Json& state, const QStringList& selected);

// A copy of `original` (or an empty entry) with the compiled fields written
// over it, `auto_modules` = state, `auto_components` = legacy cases, no `auto_review`.
Json prompt_data(const Json& state, const Json& original = Json::object());

// The runtime form of a modular entry: fresh compiled fields; no auto_modules,
// auto_components, auto_review, auto_scope or user_editable_sections;
// `_auto_keys` = legacy cases, `_auto_module_hash` = profile hash.
Json runtime_prompt(const Json& entry);

// prompt_data(entry.auto_modules, entry), refusing an entry whose stored five
// fields (missing = empty) differ from it.
Json validate_cached(const Json& entry);

// What the prompt assistant may see and edit:
// {selected_modules, other_modules, editable_rules, read_only_composition}.
Json editable_context(const Json& state);

// A candidate state from payload {changes: [{module_id, id, field, text}],
// new_modules: [{id, label, rules: [{id, field, text}]}]}, all or nothing.
Json apply_changes(const Json& state, const Json& payload);

// Whether an assembled revision stays within what the edit that started from
// `original` may change. Throws when the candidate does not materialize.
bool revision_valid(const Json& original, const Json& candidate);

// A copy with a personal module's label replaced; must compile.
Json rename_new(const Json& state, const QString& moduleId, const QString& label);

// An unsaved modular entry for a legacy Auto that still equals the installed
// official one (see the comparison rules in the .cpp); nothing when it does not.
// `source` defaults to the shipped module source.
std::optional<Json> official_entry(const Json& entry, const Json& baseline,
                                   const std::optional<QString>& routing = std::nullopt,
                                   const std::optional<QString>& baselineRouting = std::nullopt,
                                   const std::optional<Json>& source = std::nullopt);

} // namespace qo::prompts
