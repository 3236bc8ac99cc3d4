#pragma once
// What every document request shares: the built-in and user document
// purposes, each purpose's storage target, the prompt blocks put in front of
// a purpose's User text, the shaping of a draft answer, the patient-link
// routing contract, the bronchoscopy report form and the document preference
// (whether document jobs save patient-linked records).

#include "platform/focus.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace qo::capture {

struct DocumentMode {
    QString key;
    QString name;
    bool operator==(const DocumentMode&) const = default;
};

// The built-in purposes, in order.
const QList<DocumentMode>& builtin_document_modes();
// The retired purpose still recognised by the history metadata.
const QList<DocumentMode>& legacy_document_modes();

inline constexpr const char* NONCOVERED_MEDICATION_MODE_KEY = "document_noncovered_medication_opinion";
inline constexpr const char* ANTIBIOTIC_MODE_KEY = "document_antibiotic";
inline constexpr const char* BRONCHOSCOPY_TEMPLATE_ACTION = "bronchoscopy_report_template";
inline constexpr const char* RENAL_DOSE_VIEWER_ACTION = "renal_dose_reference";

// Purposes whose prompt gets today's date (4) and the final format rules (8).
const QStringList& document_date_context_modes();
const QStringList& document_draft_modes();

// Test type and save target of a patient-linked document record.
struct StorageTarget {
    QString testType;
    QString saveTarget;
    bool operator==(const StorageTarget&) const = default;
};
// The nine built-in purposes (DOCUMENT_STORAGE_TARGETS); nothing for other keys.
std::optional<StorageTarget> builtin_storage_target(const QString& key);
// Any user purpose saves as document_custom / custom_document.
StorageTarget storage_target(const QString& key);

// Where the user's document purposes (key and name, pack order) come from:
// by default the effective prompt pack; tests install their own.
using UserPurposeProvider = std::function<QList<DocumentMode>()>;
void set_user_purpose_provider(UserPurposeProvider provider);

// The active purposes: the built-in table, then the user's purposes (read
// again on every call, so a new purpose needs no restart).
QList<DocumentMode> document_modes();
// A key of the active purposes or the retired one.
bool is_document_mode(const QString& key);
// The purpose's name among the active and retired purposes ("" when none).
QString document_mode_name(const QString& key);

// ---- prompt shaping -----------------------------------------------------------

// A copy of the prompt entry whose User text starts with the reference-date
// block (today's local date unless given).
Json with_document_date_context(const Json& prompt, std::optional<QDate> today = std::nullopt);
// A copy whose User text starts with the final format rules.
Json with_document_format_context(const Json& prompt);

// A draft answer with one sentence per line and no empty lines.
QString format_document_draft(const QString& text);

// The patient-link routing contract sent as `specimen_routing` when a
// document is saved under a patient's registration number.
QString document_specimen_routing(const QString& mode_key, const QString& mode_name);

// ---- bronchoscopy report form -------------------------------------------------

QString bronchoscopy_report_template();
// Puts the form on the clipboard, stores it as the last result, schedules the
// remote-desktop clipboard refresh and tells the user. No capture, job or history.
void copy_bronchoscopy_report_template(const std::optional<platform::WindowSnapshot>& restore_window);

// ---- document preference ----------------------------------------------------------

// document_preferences.json in the user data directory.
QString document_preferences_path();
bool get_document_capture_log_enabled(const settings::Settings& config);
// Switching on requires storing content to be allowed (PermissionDeniedError
// otherwise). Returns the value written.
bool set_document_capture_log_enabled(bool enabled);
// Storage allowed and the preference on.
bool document_capture_log_active(const settings::Settings& config);

} // namespace qo::capture
