#pragma once
// The medication dialog's per-user memory (`noncovered_medications.json`:
// favorites, recent names, verified research per name) and the research
// record operations the dialog and the tray share: merging records, the
// cache lookup and the full verification report.
//
// Research records stay JSON: they are what the model and the permit
// service answered, checked by the completeness rule, and travel between
// processes unchanged.

#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace qo::medication {

inline constexpr int STATE_VERSION = 2;
inline constexpr int MAX_RECENT = 12;
inline constexpr const char* STATE_FILE_NAME = "noncovered_medications.json";

// Split at every run of ",", ";", CR and LF; whitespace collapsed; blanks and
// case-insensitive repeats dropped (the first form stays).
QStringList split_medication_names(const QString& text);
// A JSON list's elements as text (null as empty), joined by line feeds and
// split as above; anything but a list gives nothing.
QStringList _clean_name_list(const Json& list);
QStringList clean_name_list(const QStringList& names);
// The split names joined by ", ".
QString normalize_medication_paste(const QString& text);

struct MedicationCacheEntry {
    QString name;
    QString saved_at; // UTC, whole seconds, "+00:00"
    Json research;    // one name's complete research
};

struct MedicationState {
    QStringList favorites;
    QStringList recent;
    // Keyed by the case-folded name, in file order.
    std::vector<std::pair<QString, MedicationCacheEntry>> research_cache;

    const MedicationCacheEntry* cached(const QString& name) const;
    bool isFavorite(const QString& name) const;
};

// The state file's path while storing is allowed, else empty.
QString medication_state_path();

// The file read and sanitised; the empty state for a missing, unreadable or
// malformed file.
MedicationState load_medication_state(const QString& path);
MedicationState state_from_json(const Json& document);
Json state_to_json(const MedicationState& state);
// Writes the whole state (nothing without a path or while storing is not
// allowed). Throws durable::WriteError.
void save_medication_state(const QString& path, const MedicationState& state);

MedicationState update_recent_medications(const MedicationState& state, const QStringList& names);
MedicationState cache_medication_research(const MedicationState& state, const Json& research, const QStringList& names);
enum class StateField { Favorites, Recent, ResearchCache };
MedicationState remove_medication_state_entries(const MedicationState& state, StateField field,
                                                const QStringList& names);

// (research merged from the usable entries, names without a usable entry).
std::pair<Json, QStringList> get_cached_medication_research(const MedicationState& state, const QStringList& names,
                                                            bool require_english);

// One record for the names from the records, in order (later products win).
Json merge_medication_research(const QStringList& names, const std::vector<Json>& records);

// The product of `name` in the research (by folded input name), or null.
const Json& product_for(const Json& research, const QString& name);
bool ingredient_level(const Json& product);

// The full report text of the research for the names.
QString format_verification_details(const Json& research, const QStringList& names);

} // namespace qo::medication
