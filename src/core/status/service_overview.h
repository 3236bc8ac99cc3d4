#pragma once
// The connection summary: the relay's record of its own connection checks
// (the /v1/capabilities reply), the settings, the dictation preferences and
// the locally stored outcome of the last real AI request, turned into the
// Korean texts of the administrator's connection card and the service status
// window. The selected model is judged apart from the optional services
// (medication lookup, web search, dictation models): a problem of an
// optional service never changes the model's state.
//
// Pure functions of their arguments, `now` (the injected clock) and the local
// time zone; they send nothing and write nothing, so callers run them on
// their worker threads.

#include "core/dictation/speech_preferences.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace qo::status {

inline constexpr char DEFAULT_MODEL_ID[] = "gemini-3.7-flash";
inline constexpr qint64 FRESH_SECONDS = 24 * 3600;

struct Reason {
    QString reason;
    QString advice;
};

// The short reason and the advice of a relay error code. Unknown codes and
// no code at all share one row; any "provider_http_5…" code reads as the
// provider's temporary failure.
Reason failure_reason(const std::optional<QString>& code);
// The same pair; the service status window shows it as title and detail of a
// failed status query.
Reason connection_failure(const std::optional<QString>& code);

// An ISO 8601 time with a zone offset ("Z" or ±HH:MM); nullopt for anything
// else, including a time without an offset.
std::optional<QDateTime> parse_timestamp(const Json& value);
// True when the time is present and 0 ≤ now − time < 24 hours.
bool is_fresh(const Json& value, const QDateTime& now);
// The time in the local zone as "%m/%d %H:%M", or "없음".
QString display_time(const Json& value);

// An evaluated check: a copy of the relay's check record with `state` added
// (`connected`, `failed`, `stale`, `unchecked`, `policy_mismatch`,
// `configuration_changed`). `allowLogging` is the user's retention switch
// for providers whose checks depend on it.
Json evaluate_check(const Json& capabilities, const QString& checkId, const std::optional<bool>& allowLogging,
                    const QDateTime& now);
// The check id that decides the selected model's state.
QString model_check_id(const Json& capabilities, const QString& model);
// The service label of an evaluated check (age, outcome, or the state's label).
QString service_label(const Json& check, const QDateTime& now);

// The connection summary: title, home, state, detail, ok, last_success,
// model, primary_detail, last_success_label, services [{name, state, label,
// action}], service_note. `recent` is the stored outcome of the last real AI
// request for the selected model, when the caller has it.
Json summarize_connection(const Json& capabilities, const settings::Settings& config,
                          const dictation::SpeechPreferences& speech,
                          const std::optional<Json>& recent, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The summary of a status query that itself failed; it keeps the last known
// success the caller passes and has no services (null).
Json connection_query_failure(const std::optional<QString>& code, const Json& lastSuccess = nullptr);

} // namespace qo::status
