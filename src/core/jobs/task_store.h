#pragma once
// Work jobs: every capture or document run, durable on disk while a storage
// folder is usable (work_records/<id>/task.json beside its source images),
// in memory for this run otherwise. One store per tray process (store()).
//
// Every change and every file write happens under history_lock(), shared with
// the history append, so a job's task.json, its log blocks and its work
// record change one at a time.

#include "core/child_io/captured_image.h"
#include "core/jobs/history_lock.h"
#include "core/jobs/task_record.h"
#include "utils/json.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

namespace qo::jobs {

// The encoded size a list page stays under (the pipe's message limit is 64 KiB).
inline constexpr int LIST_PAGE_BYTES = 48 * 1024;

inline constexpr double RETENTION = 5184000.0; // 60 days
inline constexpr const char* DEFAULT_MODEL = "gemini-3.7-flash";

// The settings snapshot a job keeps: no credentials, only what a retry needs.
settings::Settings safe_config(const settings::Settings& settings);

// The clip rule: white space runs become single spaces; a longer text keeps
// its first limit-1 characters, right-trimmed, and "…".
QString clip_text(const QString& text, int limit);
// Issue lines of a save review, at most `limit` lines clipped to `width`.
QStringList review_issue_lines(const Json& issues, int width = 300, int limit = 5);
// A review outcome from the save's report (reason_code, detail, issues,
// clipboard_warning, saved).
TaskReview task_review(const Json& report);
// The label of a job with a review outcome.
QString review_label(const Json& job);
// Whether the job took part in patient-linked saving.
bool patient_storage_related(const Json& job);

// The job a call chain works on.
struct JobContext {
    QString id;
    bool retry = false;
    bool background = false;
};
std::optional<JobContext> current();
// Marks the calling thread's job as owned by a background save, so the end
// of its capture run leaves the completion to that save. Nothing outside a job.
void set_current_background(bool background);
// Sets the context for the current thread for its lifetime, then restores the previous one.
class JobContextScope {
public:
    explicit JobContextScope(std::optional<JobContext> context);
    ~JobContextScope();
    JobContextScope(const JobContextScope&) = delete;
    JobContextScope& operator=(const JobContextScope&) = delete;

private:
    std::optional<JobContext> m_previous;
};

// The store's retry lock: taken without waiting by whoever accepts a retry,
// check or supplement, and released by the thread that finishes that work,
// which is often another thread (a std::mutex may not be released there).
class RetryLock {
public:
    bool try_lock() { return m_flag.try_acquire(); }
    void lock() { m_flag.acquire(); }
    void unlock() { m_flag.release(); }
    // True while someone holds it (a snapshot; it may change at once).
    bool held()
    {
        if (!m_flag.try_acquire())
            return true;
        m_flag.release();
        return false;
    }

private:
    std::binary_semaphore m_flag{1};
};

// When a change reaches the job's file: at once, or with the job's next
// write (for a change nothing needs on disk before a later step writes anyway;
// a reader in this process sees it at once).
enum class Write { Now, WithNext };

class TaskStore;
// Applies a change to the current job; nothing outside a job.
void note(const TaskChange& change, TaskStore* store = nullptr);

class TaskStore {
public:
    TaskStore();
    static TaskStore& instance();

    HistoryLock& lock() { return history_lock(); }
    // One retry, server check or supplement at a time; only ever try_lock()ed.
    RetryLock& retry_lock() { return m_retryLock; }

    // Reads the jobs of the settings' storage folder, once per folder and
    // store. The files are read without the lock, so a capture meanwhile does
    // not wait; a listing, a second loader or a look-up of a job not yet seen
    // waits for the read, so none sees a partial store. Writes back only the
    // jobs whose state loading changed (interrupted runs), a few per hold of
    // the lock.
    void load(const settings::Settings& settings);
    // An image that came as a PNG is stored as that PNG, not encoded again.
    QString create(const QList<capture::CapturedImage>& images, const settings::Settings& settings,
                   const Json& options);
    void update(const QString& id, const TaskChange& change, Write write = Write::Now);
    // Writes what a change with Write::WithNext left unwritten (nothing when none is).
    void write_held(const QString& id);
    QList<QImage> images(const QString& id);
    void supplement(const QString& id, const QList<QImage>& images);
    void begin(const QString& id, const QString& stage, const QString& requestId, const Json& prompt,
               const settings::Settings& settings, const Json& candidate);
    void finish(const QString& id, const QString& stage, const Json& result);
    std::optional<Json> public_view(const QString& id);
    // One page of the public views, newest first: at most `limit` rows and
    // no more than LIST_PAGE_BYTES of them, so that a page fits one pipe
    // message. `since` keeps only the jobs changed after that revision;
    // `attention` only the jobs waiting for the user (failed, needs input,
    // unknown…). The reply carries the store's revision and token, `total`
    // (the jobs matched) and `more`.
    struct ListQuery {
        int offset = 0;
        int limit = 5;
        std::optional<quint64> since;
        bool attention = false;
    };
    Json list(const ListQuery& query);
    Json list(int offset)
    {
        ListQuery query;
        query.offset = offset;
        return list(query);
    }
    // True when any job's status is one of `statuses`.
    bool any_status(const QStringList& statuses);
    Json delete_job(const QString& id, bool expired = false);
    void cleanup();

    // A copy of the stored record (persisted fields plus `storage_error`).
    std::optional<Json> get(const QString& id);
    // The stored record, typed.
    std::optional<TaskRecord> record(const QString& id);
    bool contains(const QString& id);
    quint64 revision();
    QString token() const { return m_token; }

    // Seconds since the epoch; tests move the clock.
    void set_clock(std::function<double()> clock) { m_clock = std::move(clock); }
    double now() const;

private:
    // A job id's 128 bits: what the store files a job under.
    struct Key {
        quint64 high = 0;
        quint64 low = 0;
        // Nothing unless `id` is a job id.
        static std::optional<Key> of(const QString& id);
        QString id() const;
        friend bool operator==(const Key&, const Key&) = default;
        friend size_t qHash(const Key& key, size_t seed = 0) noexcept { return qHashMulti(seed, key.high, key.low); }
    };
    // What the store keeps of every job: enough to order, filter and sweep
    // them. A ward's store holds tens of thousands, so it stays small; the
    // folder is the root's (by index) plus the id.
    struct Job {
        double createdAt = 0;
        double firstFailedAt = 0; // only when failedNoted
        quint64 changed = 0;      // the revision of its last change
        qint32 imageCount = 0;
        quint16 status = 0;       // index into the state names
        qint16 root = -1;         // index into m_rootFolders; -1 while only in memory
        bool failedNoted = false;
        bool durable = false;
        bool deletePending = false;
    };
    // What only a job this run works with has.
    struct Detail {
        std::optional<TaskRecord> held; // the whole record; none while only the summary is kept
        QList<QImage> images;           // in-memory source images
        QString storageError;           // shown by the public view, never written
        bool unwritten = false;         // changed since its last write (Write::WithNext)
        bool empty() const { return !held && images.isEmpty() && storageError.isEmpty(); }
    };
    // A folder's jobs read without the lock, waiting to join the store.
    struct Staged {
        std::vector<std::pair<Key, Job>> jobs;
        QStringList damaged; // task.json files that could not be read
    };

    static QString statusText(const Job& job);
    static void summarise(const TaskRecord& record, Job& job);
    QString folderOf(const Key& key, const Job& job) const;
    QString storageErrorOf(const Key& key) const;
    qint16 rootIndex(const QString& root);

    // Adds what the reads of folders found, after waiting for those under
    // way when `wait`. The reads need no hold of the lock, so a holder may
    // wait (but holds up every change meanwhile: take the lock after it).
    void settleLoading(bool wait = true);
    // Before a look-up: waits for the reads under way unless the job is known.
    void awaitUnseen(const QString& id);
    void merge(Staged& staged);
    // The job, or a JobError (a finished read's jobs are added first).
    Job& job(const QString& id, Key* key = nullptr);
    const Job* find(const QString& id, Key* key);
    // The whole record, read back from task.json when only the summary was kept.
    TaskRecord& full(const Key& key, Job& job);
    // The record for reading; from the file without keeping it when not held.
    std::optional<TaskRecord> peek(const Key& key, const Job& job) const;
    // The job's row in list(), encoded; read from the file (and kept a while) when the record is not held.
    std::optional<std::string> listRow(const Key& key, const Job& job);
    void persist(const Key& key, Job& job, Write write = Write::Now);
    void writeTask(const TaskRecord& record, const QString& folder) const;
    Json deleteLocked(const QString& id, bool expired);
    // Drops the job from the store's maps (its summary, detail and list row).
    void forget(const Key& key);
    void removeHistoryBlocks(const TaskRecord& record);
    void dropDetailIfEmpty(const Key& key);

    RetryLock m_retryLock;
    QHash<Key, Job> m_jobs;
    QHash<Key, Detail> m_details;
    // Rows read from files for the history window's pages, until their job changes.
    static constexpr qsizetype kCachedRowLimit = 4096;
    QHash<Key, std::string> m_rows;
    // task.json files found damaged when their folder was read: listed so the history window can say so.
    QStringList m_damaged;
    QStringList m_rootFolders;
    QSet<QString> m_roots;
    // Folders being read (without the lock) and reads done but not yet added.
    std::mutex m_loadMutex;
    std::condition_variable m_loadDone;
    QSet<QString> m_readingRoots;
    std::vector<Staged> m_staged;
    quint64 m_revision = 0;
    // Tells one store's revisions from another's (a restarted tray counts from 0 again).
    QString m_token;
    // The jobs newest first, valid while m_orderRevision == m_revision.
    std::vector<Key> m_order;
    std::optional<quint64> m_orderRevision;
    std::function<double()> m_clock;
};

inline TaskStore& store() { return TaskStore::instance(); }

} // namespace qo::jobs
