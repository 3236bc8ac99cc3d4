#pragma once
// One work job's record, as its task.json holds it. It is read from the
// file's tree through parse() and written back through serialise(), and
// everything in between goes through its typed members. The record keeps the
// members in the order they were first written, so a file read and written
// again, or changed in one member, keeps its bytes everywhere else.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <type_traits>

namespace qo::jobs {

// running, retrying, checking.
bool is_active_status(const QString& status);
// One of the states a job can be in.
bool is_known_status(const QString& status);
// The label windows show for a state (the state itself when unknown).
QString status_label(const QString& status);

// A member a change may write as null: left as it is (the default), set to
// null (`= nullptr`), or set to a value.
template <typename T>
class OrNull {
public:
    OrNull() = default;
    OrNull(std::nullptr_t) : m_set(true) {}
    template <typename U>
        requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, std::nullptr_t>
                 && !std::same_as<std::remove_cvref_t<U>, OrNull>)
    OrNull(U&& value) : m_set(true), m_value(std::forward<U>(value))
    {
    }
    bool set() const { return m_set; }
    // The value written; nothing for null.
    const std::optional<T>& value() const { return m_value; }

private:
    bool m_set = false;
    std::optional<T> m_value;
};

// A value that may be missing, written as null when it is.
template <typename T>
OrNull<T> or_null(const std::optional<T>& value)
{
    return value ? OrNull<T>(*value) : OrNull<T>(nullptr);
}

// A save's outcome as the job keeps it (`review`); made by task_review().
struct TaskReview {
    QString reason_code;
    QString detail;
    QStringList issues;
    bool clipboard_warning = false;
    bool saved = false;
    // The member's tree, in the file's order.
    Json tree() const;
};

// The settings and prompts a capture run set out with (snapshots.setup); a
// retry runs from them. The prompts are the pack's entries, kept whole.
struct SetupSnapshot {
    settings::Settings config;
    Json prompts;
};

// A change to a job from outside the store: every member set is written to
// the record, the rest is left as it is (every member has an initializer, so
// a change names only what it sets: {.status = "failed", .error_code = "x"}). A member the record does not have
// yet is added after the others, in the order of this list.
struct TaskChange {
    std::optional<QString> status = {};
    OrNull<QString> error_code = {};
    OrNull<QString> check_previous_status = {};
    std::optional<QString> stage = {};
    std::optional<QString> text = {};
    OrNull<double> response_seconds = {};
    // A line shown with the job's answer (a cut-off answer says so).
    std::optional<QString> notice = {};
    std::optional<bool> confirmation_required = {};
    OrNull<TaskReview> review = {};
    // What the relay last said of the request (a server check).
    std::optional<QString> server_status = {};
    std::optional<bool> history_written = {};
    // The work record the answer was filed under.
    OrNull<QString> record = {};
    // The save-review job's file.
    std::optional<QString> review_job = {};
    std::optional<SetupSnapshot> setup_snapshot = {};
};

class TaskRecord {
public:
    // A new job: the fields every job starts with, in the file's order.
    static TaskRecord create(const QString& id, double createdAt, const settings::Settings& config,
                             const Json& options, qsizetype imageCount, const QString& model);
    // A record read back: nothing when the tree is not a job record (schema
    // 1, an id, a known status and a creation time).
    static std::optional<TaskRecord> parse(Json tree);
    // task.json's bytes: one line, non-ASCII kept.
    QByteArray serialise() const;
    // The record as a tree (what the store hands to its readers).
    const Json& json() const { return m_data; }

    QString id() const;
    double created_at() const;

    QString status() const;
    bool has_status(std::initializer_list<const char*> states) const;
    void set_status(const QString& status);
    // The error code as stored: a text, or null.
    void set_error_code(const QString& code);
    void clear_error_code();

    // The first failure's time, written once: the retention counts from it.
    bool first_failure_noted() const;
    std::optional<double> first_failed_at() const;
    void note_first_failure(double at);

    // The status a server check interrupted.
    QString check_previous_status() const;
    void clear_check_previous_status();

    void set_stage(const QString& stage);
    qint64 image_count() const;
    void set_image_count(qsizetype count);
    bool durable() const;
    void set_durable(bool durable);
    // The settings snapshot (safe_config) the job runs with.
    settings::Settings config() const;
    QString review_job() const;
    bool delete_pending() const;
    void set_delete_pending(bool pending);
    bool history_written() const;

    // A stage's stored worker result, and the snapshot {prompt, config, candidate} it ran with.
    std::optional<Json> result(const QString& stage) const;
    std::optional<Json> snapshot(const QString& stage) const;
    bool has_snapshot(const QString& stage) const;
    // The stage's snapshot is kept from its first attempt on.
    void keep_snapshot(const QString& stage, const Json& prompt, const settings::Settings& config,
                       const Json& candidate);
    void begin_attempt(const QString& requestId, const QString& stage, double at);
    // Records the stage's result and closes its attempt; a result that is not
    // "ok" fails the job (or leaves it in doubt). `at`: now.
    void finish_attempt(const QString& stage, const Json& result, double at);

    // A change from outside the store, member by member.
    void apply(const TaskChange& change);
    void refresh_patient_storage_related();
    // What a completed job no longer needs (its images only when they live in memory).
    void drop_completed_work();
    // A supplemented document starts its first pass again with more pages.
    void restart_with_pages(qsizetype count);
    // What a deleted or expired job keeps: its state and the storage folder.
    void reduce_to_tombstone(bool expired);
    void mark_cleanup_failed(bool expired);

    // The view windows show of the job.
    Json public_view(const QString& storageError) const;

private:
    Json m_data = Json::object();
};

} // namespace qo::jobs
