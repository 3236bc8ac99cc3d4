#pragma once
// Whether patient content (message text in logs, histories, work records,
// patient records, review jobs, debug archives) may be written to disk.
//
// Content is stored only into a storage folder the user chose: `specimen_dir`
// set to an absolute path of an existing folder. Switches in config.yaml can
// only narrow that. One operation (a capture, a document job) pins the
// decision at its start with a ContentScope, so that its logs, history and
// records agree even when the user changes the folder meanwhile.

#include "utils/json.h"
#include "utils/settings_model.h"
#include "utils/settings_writer.h"
#include "utils/storage_folder.h"

#include <QString>
#include <optional>
#include <utility>

namespace qo::storage {

// The settings that ask for content to be stored; forced off while storing is not allowed.
inline constexpr settings::Key CONTENT_FLAGS[] = {settings::Key::SaveSpecimen, settings::Key::SaveHistory,
                                                 settings::Key::SaveEvalArchive, settings::Key::SaveArtifacts};

// require_storage()'s message.
QString storage_required_message();
// require_work_records()'s message.
QString work_records_required_message();

// The storage folder of the current config.yaml is set and valid. Any failure
// (no file, unreadable, invalid YAML, a top level that is not a mapping) is
// false, even where load_config goes on with the last good reading. One
// file-status call per check; the file is parsed once per version, the
// parse shared with load_config (settings::load_config_exact).
bool storage_configured();

// Whether content may be stored now: false inside a content scope pinned to
// false, otherwise storage_configured().
bool storage_allowed();

// The tray's patient-save state: storing content is allowed now and
// save_specimen is on.
bool get_save_specimen_enabled();

// Pins storage_allowed() for the calling thread from construction to
// destruction, restoring the previous pin however the operation ends.
// A scope pinned false keeps every check false; a scope pinned true still
// re-checks the folder, so removing it takes effect at once. Threads started
// inside the scope begin without a pin; an operation that continues its work
// on another thread carries the pin over explicitly:
//     const auto pin = qo::storage::current_pin();        // on the scoped thread
//     std::thread([pin] { qo::storage::ContentScope s(pin); ... });
class ContentScope {
public:
    ContentScope();
    // Adopts a pin taken with current_pin() on another thread (no pin: like ContentScope()).
    explicit ContentScope(std::optional<bool> adoptedPin);
    ~ContentScope();
    ContentScope(const ContentScope&) = delete;
    ContentScope& operator=(const ContentScope&) = delete;

    // The value pinned at the start.
    bool pinned() const { return m_pinned; }

private:
    std::optional<bool> m_previous;
    bool m_pinned = false;
};

// The calling thread's pin: absent outside any operation.
std::optional<bool> current_pin();

// Runs `operation` inside a ContentScope and returns its result.
template <typename Operation>
decltype(auto) content_scope(Operation&& operation)
{
    ContentScope scope;
    return std::forward<Operation>(operation)();
}

// Throws PermissionDeniedError(storage_required_message()) unless storage_allowed().
void require_storage();

// The settings with every content flag set to false when storing is not
// allowed now. Other keys, specimen_dir included, stay.
settings::Settings effective_config(const settings::Settings& config);

// The mapping has no storage folder set, so the user must be asked for one.
bool storage_setup_required(const settings::Settings& config);

// Work records (history logs, work records, the job store) may be written:
// the given mapping's storage folder is valid, or without a mapping,
// storage_configured(). The content scope is not consulted.
bool work_records_allowed();
bool work_records_allowed(const settings::Settings& config);
// Throws PermissionDeniedError(work_records_required_message()) when not allowed.
void require_work_records();
void require_work_records(const settings::Settings& config);

// ---- whether a result is kept ----------------------------------------------

// Why a delivered result is or is not kept in the work records (history.log,
// input_history.log, the work record and the job's own folder).
enum class KeepCause {
    Kept,
    NoFolder,          // no storage folder was ever chosen (a new install, or the clinician declined)
    FolderGone,        // specimen_dir names a folder that is not there (an unplugged drive, an unmounted share)
    FolderNotWritable, // the folder is there but cannot be written
    FolderValueWrong,  // specimen_dir is no folder path: a list, a number, a switch, a relative path
    ConfigMissing,     // config.yaml is gone after a first run (deleted, moved, a link to nothing)
    ConfigEmpty,       // config.yaml holds nothing (0 bytes, blank lines, comments) after a first run
    ConfigUnreadable,  // config.yaml cannot be read or parsed, and this run has no good reading of it
    DiskFull,          // the write ran out of space
    TooLarge,          // the result is over a file size limit
    WriteFailed,       // any other failed write
    LogNotWritten,     // a history log (or its folder) is in the way: a folder where the file goes, a file where the folder goes
};

// The one answer to "is this result kept?", with the clinician's words.
struct KeepDecision {
    KeepCause cause = KeepCause::Kept;
    QString folder;    // the storage folder concerned (as written), when there is one
    QString detail;    // the config.yaml path, a link's target, the value's kind or the system's cause
    std::optional<settings::ConfigProblem> problem;  // ConfigUnreadable
    QString path;      // LogNotWritten: the file or folder in the way
    QString log;       // LogNotWritten: the log's file name
    bool record_kept = false; // LogNotWritten: the work record (result and originals) was written

    bool kept() const { return cause == KeepCause::Kept; }
    // Said once per run, not on every capture: the clinician chose to keep nothing.
    bool once_per_run() const { return cause == KeepCause::NoFolder; }
    // In Korean: that this result was not kept, why, and what to do (empty when kept).
    QString words() const;
    bool operator==(const KeepDecision&) const = default;
};

// Whether a result of a run with these settings (the run's reading of
// config.yaml: the last good one while the file is broken) is kept: a
// usable, writable folder keeps it; otherwise the cause, looked for in the
// settings, then in config.yaml as it is now. Every writer of the work
// records and the capture's notice take this decision. Never throws.
KeepDecision keep_decision(const settings::Settings& run);

// What a failed write of the records into `folder` means for the result
// (the errno of an OsError tells a full disk, a size limit, a folder gone).
KeepDecision keep_failure(const std::exception& error, const QString& folder);

// What a failed append to the history log at `logPath` means for the result:
// names the file or folder in the way (the log itself, or a folder on its
// path that is a file) and whether the work record was kept all the same.
KeepDecision keep_log_failure(const std::exception& error, const QString& logPath, bool recordKept);

// Makes the next check parse config.yaml again (tests).
void clear_config_cache();

} // namespace qo::storage
