#pragma once
// The prompt pack: every prompt of one user as one mapping from mode key to
// entry. This header is the pack's model: its key families and fields, the
// validation every stored pack passes, its canonical JSON with the digest
// and revision ids the server computes the same way, the comparison used
// for all pack comparisons, and the three-way merge of an official pack
// into a personal one. It holds no storage (the prompt store does).
//
// Packs are qo::Json mappings (nlohmann::ordered_json: key order as written).
// Every failure here is a qo::Error subclass whose what() is the message to
// show unchanged: InvalidValueError for a broken rule, MissingKeyError for a
// missing field.

#include "base/errors.h"
#include "utils/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::prompts {

// ---- errors ----------------------------------------------------------------

// Stale expected revision, merge or sync conflict, wrong account.
QO_DECLARE_ERROR(PromptConflict, InvalidValueError);
// The store was opened before the member binding was ready or after the account changed.
QO_DECLARE_ERROR(PromptIdentityUnavailable, PromptConflict);

// ---- key families and entry fields -----------------------------------------

inline constexpr const char* DEFAULT_KEY = "default";
inline constexpr const char* SPECIMEN_ROUTING_KEY = "specimen_routing";
inline constexpr const char* NONCOVERED_RESEARCH_KEY = "noncovered_medication_research";
inline constexpr const char* OLD_REFERRAL_KEY = "document_referral";
// Its name wherever a pack that still holds it is shown.
inline constexpr const char* OLD_REFERRAL_NAME = "타병원 진료의뢰서";
inline constexpr const char* LEGACY_AUTO_COPY_PREFIX = "document_custom_auto_case_";
// The built-in document purposes, in their fixed order.
const QStringList& builtin_document_keys();
// document_custom_ + suffix of a-z, 0-9 and _ (new ones get 16 lowercase hex characters).
bool is_custom_document_key(const QString& key);
// auto_custom_ + exactly 16 characters of 0-9, a-f.
bool is_custom_auto_key(const QString& key);

// The five runtime fields of an Auto, in this order.
const QStringList& runtime_fields();

// ---- canonical JSON, digest, revision ids ------------------------------------

// Keys sorted, "," and ":" without spaces, non-ASCII written as itself.
// Throws InvalidValueError for NaN or infinities.
QByteArray canonical(const Json& value);
// Lowercase hex SHA-256 of canonical(value).
QString digest(const Json& value);
// "P-" + digest(pack): equal official packs share one id everywhere.
QString official_revision_id(const Json& pack);
// "U-" + 32 lowercase hex characters of a random version-4 UUID.
QString personal_revision_id();

// The identity stamped into a runtime prompt as `_prompt_identity`.
// base: revision id of the official pack the effective pack derives from (null when none).
Json prompt_identity(const std::optional<QString>& base, const QString& revision, const QString& effectiveHash,
                     const QString& mode);

// ---- validation and pack files ----------------------------------------------

inline constexpr qsizetype MAX_PACK_CANONICAL_BYTES = 1'500'000;

// Checks a pack and returns a deep copy of it:
//  1. a non-empty mapping whose canonical JSON is at most 1,500,000 bytes;
//  2. at least one value is a mapping whose `system` and `user` are strings;
//  3. every modular Auto entry passes the cache check (validate_cached).
// Throws InvalidValueError with the failed rule's message.
Json validate_pack(const Json& pack);

// Reads a pack from a YAML file (UTF-8, safe loading) and returns a validated
// deep copy. Parsed packs are kept in a small cache keyed by the file's
// metadata, so an unchanged file is parsed once. Throws OsError when the file
// cannot be read, yaml::YamlError on a syntax error, or validate_pack's errors.
Json read_yaml(const QString& path);
void clear_read_cache();

// ---- retired Auto copies ----------------------------------------------------

bool is_legacy_auto_copy(const QString& key, const Json& entry);
Json without_legacy_auto_copies(const Json& pack);

// ---- comparison, units, merge ------------------------------------------------

// CR LF and lone CR become LF; trailing LF characters are dropped (other trailing space counts).
QString comparison_text(const QString& text);
// Strings by comparison_text, mappings by identical key sets and pairwise, anything else by plain equality.
bool comparison_equal(const Json& left, const Json& right);

// The structured form used for comparing and merging: every `user` string
// with unique CASE headings becomes {"$order": [...], "$sections": {...}}.
Json structured(const Json& value);
// Joins every structured `user` back into its string. Throws InvalidValueError when broken.
Json joined(const Json& value);

// Unit id ("default/user/$sections/case:3", "document_discharge/system") → unit value.
Json units(const Json& pack);
// Changed units sorted by id, each {id, before, after, removed, added}; a missing side is null.
Json differences(const Json& before, const Json& after);

inline constexpr const char* STRUCTURE_CONFLICT = "구조 변경: 전체 프롬프트 검토 필요";

struct MergeResult {
    Json pack;
    QStringList conflicts; // unit ids; empty when the merge applies cleanly
};
// Three-way merge of the official pack into the personal one from their
// common base. choices maps unit id → "mine" or "official". A result with
// conflicts must not be applied.
MergeResult merge_packs(const Json& base, const Json& personal, const Json& official,
                        const Json& choices = Json::object());

} // namespace qo::prompts
