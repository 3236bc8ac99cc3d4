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
#include <initializer_list>
#include <optional>

namespace qo::jobs {

// running, retrying, checking.
bool is_active_status(const QString& status);
// One of the states a job can be in.
bool is_known_status(const QString& status);
// The label windows show for a state (the state itself when unknown).
QString status_label(const QString& status);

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
    // The stage's snapshot is kept from its first attempt on.
    void keep_snapshot(const QString& stage, const Json& prompt, const settings::Settings& config,
                       const Json& candidate);
    void begin_attempt(const QString& requestId, const QString& stage, double at);
    // Records the stage's result and closes its attempt; a result that is not
    // "ok" fails the job (or leaves it in doubt). `at`: now.
    void finish_attempt(const QString& stage, const Json& result, double at);

    // Changes from outside the store, member by member.
    void apply(const Json& changes);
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
