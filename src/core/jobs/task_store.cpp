/*
 * Keeps the jobs in memory as small summaries, while a durable job's whole record lives in its
 * task.json and is read when needed. A change such as update() takes the lock, gets the whole
 * record through full(), alters it and ends in persist(), which refreshes the summary, raises the
 * revision and writes the file. Loading reads a records folder without the lock, stages what it
 * finds and merges it in one step. Lookups such as get() first wait for a read that might still
 * bring the job in. The revision lets callers of list() ask only for what changed.
 */
#include "core/jobs/task_store.h"

#include "core/jobs/history_log.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/job_files.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/work_records.h"
#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/state_file.h"
#include "utils/storage_policy.h"

#include <QDateTime>
#include <QDir>
#include <QUuid>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <limits>

#include <malloc.h>

namespace qo::jobs {

namespace {

// QImage's comparison treats images of different formats as unequal, so the same picture held as
// RGB32 and as ARGB32 matches only after both are converted.
QImage normalised(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool samePixels(const QImage& a, const QImage& b)
{
    return a.size() == b.size() && normalised(a) == normalised(b);
}

// Page numbers start at 1 while image lists start at 0, so callers working from an index pass i +
// 1: the first image becomes capture_p1.png.
QString capturePath(const QString& folder, int page)
{
    return QDir(folder).filePath(QStringLiteral("capture_p%1.png").arg(page));
}

// A writer killed half-way leaves a staging folder or a temporary sibling
// behind; an hour is far longer than any write takes.
constexpr qint64 kLeftoverAgeSeconds = 3600;

// Exactly 3600 seconds counts as old. A modification time in the future gives a negative age, so
// such an entry is kept.
bool oldEnough(const QFileInfo& info, const QDateTime& now)
{
    return info.lastModified().secsTo(now) >= kLeftoverAgeSeconds;
}

// The temporaries of a job folder: the store's own `.tmp` names and the
// temporary siblings of the durable writer (`<name>.XXXXXX`).
bool isJobTemporary(const QString& name)
{
    // task.tmp, capture_p3.tmp and task.json.a1B2c3 match; task.json and capture_p3.png do not,
    // which keeps the live files out of the sweep.
    static const QRegularExpression pattern(QStringLiteral(
        "^(?:(?:task|record|capture_p[0-9]+)\\.tmp"
        "|(?:task\\.json|record\\.json|result\\.txt|capture_p[0-9]+\\.png)\\.[A-Za-z0-9]{6})$"));
    return pattern.match(name).hasMatch();
}

void sweepLeftovers(const QString& root)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDir dir(root);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // Links are passed over, so the sweep does not follow one to a folder elsewhere.
        if (entry.isSymLink() || !entry.isDir())
            continue;
        if (name.startsWith(QLatin1String(".pending-"))) {
            // Nine is the length of ".pending-". What follows must be a job id, or the folder is
            // not one that create() made and stays.
            if (!is_job_id(name.mid(9)) || !oldEnough(entry, now))
                continue;
            if (QDir(entry.absoluteFilePath()).removeRecursively())
                QO_LOG_INFO(QStringLiteral("Removed an unfinished job folder: %1").arg(name));
            else
                QO_LOG_WARNING(QStringLiteral("Could not remove an unfinished job folder: %1").arg(name));
            continue;
        }
        if (!is_job_id(name))
            continue;
        const QFileInfoList children = QDir(entry.absoluteFilePath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& child : children) {
            if (child.isSymLink() || !isJobTemporary(child.fileName()) || !oldEnough(child, now))
                continue;
            if (!QFile::remove(child.absoluteFilePath()))
                QO_LOG_WARNING(QStringLiteral("Could not remove a temporary job file in %1").arg(name));
        }
    }
}

} // namespace

// ---- TaskStore -----------------------------------------------------------

TaskStore::TaskStore() : m_token(QUuid::createUuid().toString(QUuid::Id128)) {}

// The store is allocated once and not deleted, so code still running while the program exits can
// go on using it.
TaskStore& TaskStore::instance()
{
    static TaskStore* store = new TaskStore();
    return *store;
}

// Seconds since the epoch with the milliseconds as a fraction: 1500 ms gives 1.5. A clock set in
// m_clock takes its place and must use the same unit, because record times are compared with
// RETENTION.
double TaskStore::now() const
{
    if (m_clock)
        return m_clock();
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Packs an id of 32 hex digits into two 64-bit halves, the first 16 digits in high and the rest in
// low. The conversions are not checked for errors, so is_job_id() has to turn away other text
// first.
std::optional<TaskStore::Key> TaskStore::Key::of(const QString& id)
{
    if (!is_job_id(id))
        return std::nullopt;
    const QByteArray latin = id.toLatin1();
    Key key;
    // fromRawData() copies nothing, so latin must stay alive and unchanged until both halves are
    // read.
    key.high = QByteArray::fromRawData(latin.constData(), 16).toULongLong(nullptr, 16);
    key.low = QByteArray::fromRawData(latin.constData() + 16, 16).toULongLong(nullptr, 16);
    return key;
}

// Each half is padded with zeros to 16 digits: high 0 and low 10 give 31 zeros and an "a". Without
// the padding the text would no longer match the job's folder name.
QString TaskStore::Key::id() const
{
    return QStringLiteral("%1%2").arg(high, 16, 16, QLatin1Char('0')).arg(low, 16, 16, QLatin1Char('0'));
}

namespace {

// The state names, each kept once for the whole store: a job keeps its
// state's index. A state no record should have is added as it comes.
std::mutex g_statesMutex;
// Hands out a reference to shared data, so the caller must hold g_statesMutex for as long as it
// uses the list. Names are only appended; removing or reordering them would change the meaning of
// indexes stored in jobs.
QStringList& stateNames()
{
    static QStringList names = [] {
        QStringList known;
        for (const char* s : {"queued", "running", "checking", "retrying", "completed", "failed", "unknown", "needs_input",
                              "deleted", "expired", "cleanup_failed"})
            known << QString::fromLatin1(s);
        return known;
    }();
    return names;
}

quint16 stateIndex(const QString& status)
{
    std::lock_guard guard(g_statesMutex);
    QStringList& names = stateNames();
    qsizetype index = names.indexOf(status);
    if (index < 0) {
        names << status;
        index = names.size() - 1;
    }
    return quint16(index);
}

// For each state index, whether the state passes `test`: a sweep over every
// job then compares numbers.
template <class Test>
std::vector<bool> statesWhere(Test test)
{
    // The test runs with the mutex held, so it must not call stateIndex() or statusText(), which
    // lock the same non-recursive mutex.
    std::lock_guard guard(g_statesMutex);
    std::vector<bool> passes;
    for (const QString& state : std::as_const(stateNames()))
        passes.push_back(test(state));
    return passes;
}

// A state added after the table was made has an index beyond its end and counts as not passing.
bool passes(const std::vector<bool>& states, quint16 index)
{
    return index < states.size() && states[index];
}

} // namespace

QString TaskStore::statusText(const Job& j)
{
    std::lock_guard guard(g_statesMutex);
    return stateNames().value(j.status);
}

// Copies into the Job what sweeps and listings ask for, so they need not open a file per job. It
// has to run again after a change to the record, which persist() sees to.
void TaskStore::summarise(const TaskRecord& record, Job& j)
{
    j.status = stateIndex(record.status());
    j.createdAt = record.created_at();
    const std::optional<double> failed = record.first_failed_at();
    // Kept beside the time because firstFailedAt is 0 when no failure was noted, and cleanup()
    // must not take that for a very old failure.
    j.failedNoted = failed.has_value();
    j.firstFailedAt = failed.value_or(0);
    // A negative count becomes 0, and one above 2147483647 is capped there instead of wrapping
    // round in the cast.
    j.imageCount = qint32(std::clamp<qint64>(record.image_count(), 0, std::numeric_limits<qint32>::max()));
    j.durable = record.durable();
    j.deletePending = record.delete_pending();
}

// An empty result means the job has no folder in a known root. Callers must test for it before
// building a path from it.
QString TaskStore::folderOf(const Key& key, const Job& j) const
{
    if (j.root < 0 || j.root >= m_rootFolders.size())
        return QString();
    return QDir(m_rootFolders.at(j.root)).filePath(key.id());
}

QString TaskStore::storageErrorOf(const Key& key) const
{
    const auto it = m_details.constFind(key);
    return it == m_details.cend() ? QString() : it->storageError;
}

// Roots are only appended, because jobs store the index and not the path; removing one would point
// jobs at the wrong folder.
qint16 TaskStore::rootIndex(const QString& root)
{
    qsizetype index = m_rootFolders.indexOf(root);
    if (index < 0) {
        m_rootFolders << root;
        index = m_rootFolders.size() - 1;
    }
    return qint16(index);
}

// An entry in m_details tells load() that this run has touched the job, so a blank one left behind
// would keep its settled state from being written back.
void TaskStore::dropDetailIfEmpty(const Key& key)
{
    const auto it = m_details.find(key);
    if (it != m_details.end() && it->empty())
        m_details.erase(it);
}

void TaskStore::settleLoading(bool wait)
{
    {
        // This mutex is released before the store's lock is asked for. Elsewhere the order is the
        // store's lock first and m_loadMutex inside it, so holding both the other way round could
        // deadlock.
        std::unique_lock loading(m_loadMutex);
        if (m_readingRoots.isEmpty() && m_staged.empty())
            return;
        // With wait set, the call blocks until no root is being read. Without it, the call only
        // merges what has been handed over already, which lets find() use it while holding the
        // lock.
        if (wait)
            m_loadDone.wait(loading, [&] { return m_readingRoots.isEmpty(); });
        else if (m_staged.empty())
            return;
    }
    // The lock first: whoever finds nothing staged then waits here until the
    // jobs taken out are in.
    HistoryLocker locker(lock());
    std::vector<Staged> staged;
    {
        std::lock_guard loading(m_loadMutex);
        // Swapping the list out keeps the hold short: a loader can hand over its jobs while the
        // merge below is running.
        staged.swap(m_staged);
    }
    for (Staged& one : staged)
        merge(one);
}

// Blocks only when the id might still turn up. An idle loader, a malformed id or a job already in
// the map returns at once; an unknown id during a load waits for the whole read.
void TaskStore::awaitUnseen(const QString& id)
{
    {
        std::lock_guard loading(m_loadMutex);
        if (m_readingRoots.isEmpty() && m_staged.empty())
            return;
    }
    const std::optional<Key> key = Key::of(id);
    if (!key)
        return;
    {
        HistoryLocker locker(lock());
        if (m_jobs.contains(*key))
            return; // a job of this run, or one read already
    }
    settleLoading();
}

// Expects the store's lock to be held, since it changes the job map and the revision.
void TaskStore::merge(Staged& staged)
{
    for (const QString& path : staged.damaged) {
        if (!m_damaged.contains(path))
            m_damaged << path;
    }
    m_jobs.reserve(m_jobs.size() + qsizetype(staged.jobs.size()));
    for (auto& [key, j] : staged.jobs) {
        // A job this run made or changed meanwhile is newer than its file.
        if (m_jobs.contains(key))
            continue;
        // Each merged job gets a revision of its own, so a list() call with an earlier "since"
        // value reports it as changed.
        j.changed = ++m_revision;
        m_jobs.insert(key, j);
    }
    // Raised even when no job was added, so a caller watching revision() also notices newly found
    // damaged files.
    ++m_revision;
    staged.jobs = {};
}

// The pointer leads into m_jobs, so it holds only while the caller keeps the lock and the map does
// not change. The key is filled in only on success.
const TaskStore::Job* TaskStore::find(const QString& id, Key* key)
{
    const std::optional<Key> k = Key::of(id);
    if (!k)
        return nullptr;
    auto it = m_jobs.constFind(*k);
    if (it == m_jobs.cend()) {
        // A finished read may have jobs waiting to be merged, so those are taken in before the
        // second and last lookup.
        settleLoading(false);
        it = m_jobs.constFind(*k);
        if (it == m_jobs.cend())
            return nullptr;
    }
    if (key)
        *key = *k;
    return &it.value();
}

// For callers that cannot go on without the job: an unknown id throws. Since find() has succeeded,
// the operator[] below cannot insert an empty Job.
TaskStore::Job& TaskStore::job(const QString& id, Key* key)
{
    Key k;
    if (!find(id, &k))
        throw JobError(QStringLiteral("작업을 찾을 수 없습니다."));
    if (key)
        *key = k;
    return m_jobs[k];
}

namespace {

// A job's record holds its answer twice (the stage's result and the text)
// beside the prompt it sent, so the largest relay reply fits several times
// over. A larger record is refused when written: whatever is written can be
// read back.
constexpr qint64 kMaxTaskFileBytes = 256LL * 1024 * 1024;

std::optional<TaskRecord> readRecord(const QString& folder, const QString& id)
{
    if (folder.isEmpty())
        return std::nullopt;
    const QString path = QDir(folder).filePath(QStringLiteral("task.json"));
    // A linked task.json is refused, so the record is not read from a file elsewhere.
    if (QFileInfo(path).isSymLink())
        return std::nullopt;
    std::optional<Json> parsed = json::readObjectFile(path, kMaxTaskFileBytes);
    if (!parsed)
        return std::nullopt;
    std::optional<TaskRecord> record = TaskRecord::parse(std::move(*parsed));
    // The id inside the file must equal the folder's name; a job folder copied under another id is
    // therefore not loaded as a second job.
    if (!record || record->id() != id)
        return std::nullopt;
    record->set_durable(true);
    return record;
}

// A job a run left unfinished: a check that was under way gives back the
// state it interrupted, a run under way becomes an interrupted failure.
// True when the record changed.
bool settle(TaskRecord& record, double at)
{
    bool changed = false;
    const QString previous = record.check_previous_status();
    // A check with a usable earlier state goes back to it: "checking" over "failed" becomes
    // "failed". A check without one falls through to the next test.
    if (record.status() == QLatin1String("checking") && is_known_status(previous) && !is_active_status(previous)) {
        record.set_status(previous);
        record.clear_check_previous_status();
        changed = true;
    }
    if (is_active_status(record.status())) {
        record.set_status(QStringLiteral("unknown"));
        record.set_error_code(QStringLiteral("interrupted"));
        // The time noted here reaches the summary as firstFailedAt, from which cleanup() counts
        // the retention period.
        record.note_first_failure(at);
        changed = true;
    }
    return changed;
}

} // namespace

// Reads the record on first use and keeps it in m_details, so later changes work on the same
// object. The reference leads into that entry: use it under the lock and not after the entry is
// removed.
TaskRecord& TaskStore::full(const Key& key, Job& j)
{
    Detail& detail = m_details[key];
    if (!detail.held) {
        detail.held = readRecord(folderOf(key, j), key.id());
        if (!detail.held) {
            // The lookup above has already created an entry, which must go again when the read
            // fails.
            dropDetailIfEmpty(key);
            throw JobError(QStringLiteral("작업 기록을 읽을 수 없습니다."));
        }
        // As loading saw it, even before its settled state is written back.
        settle(*detail.held, now());
    }
    return *detail.held;
}

// Returns a copy and keeps nothing it reads, unlike full(). Looking at a job therefore does not
// hold its whole record in memory or mark it as touched by this run.
std::optional<TaskRecord> TaskStore::peek(const Key& key, const Job& j) const
{
    const auto it = m_details.constFind(key);
    if (it != m_details.cend() && it->held)
        return it->held;
    std::optional<TaskRecord> record = readRecord(folderOf(key, j), key.id());
    if (record)
        settle(*record, now());
    return record;
}

std::optional<std::string> TaskStore::listRow(const Key& key, const Job& j)
{
    const auto detail = m_details.constFind(key);
    // A held record comes before the cached row and the file, because it may carry a change that
    // persist() was told to leave for the next write.
    if (detail != m_details.cend() && detail->held)
        return detail->held->public_view(detail->storageError).dump();
    // The history window pages through the store while it is open: a job's
    // row is read from its file once and kept, encoded, until the job
    // changes; beyond the limit one row goes for each new one.
    if (const auto cached = m_rows.constFind(key); cached != m_rows.cend())
        return *cached;
    const std::optional<TaskRecord> record = peek(key, j);
    if (!record)
        return std::nullopt;
    // The row includes the storage error, so it must be dropped when that changes too; persist()
    // removes it on each call.
    std::string row = record->public_view(storageErrorOf(key)).dump();
    if (m_rows.size() >= kCachedRowLimit)
        m_rows.erase(m_rows.begin());
    m_rows.insert(key, row);
    return row;
}

// Answers from the jobs merged so far and does not wait for a folder still being read.
bool TaskStore::contains(const QString& id)
{
    HistoryLocker locker(lock());
    const std::optional<Key> key = Key::of(id);
    return key && m_jobs.contains(*key);
}

quint64 TaskStore::revision()
{
    HistoryLocker locker(lock());
    return m_revision;
}

std::optional<Json> TaskStore::get(const QString& id)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    const Job* j = find(id, &key);
    if (!j)
        return std::nullopt;
    const std::optional<TaskRecord> record = peek(key, *j);
    if (!record)
        return std::nullopt;
    Json copy = record->json();
    const QString storageError = storageErrorOf(key);
    // Added to the returned copy only; the error belongs to this run's detail entry and is not put
    // into the record.
    if (!storageError.isEmpty())
        copy["storage_error"] = toStd(storageError);
    return copy;
}

std::optional<TaskRecord> TaskStore::record(const QString& id)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    const Job* j = find(id, &key);
    if (!j)
        return std::nullopt;
    return peek(key, *j);
}

// Reports trouble by throwing. persist() and create() catch that and turn it into a storage error
// code.
void TaskStore::writeTask(const TaskRecord& record, const QString& folder) const
{
    if (!is_real_folder(folder))
        throw OsError(QStringLiteral("Unexpected job folder"));
    const QByteArray bytes = record.serialise();
    if (bytes.size() > kMaxTaskFileBytes)
        throw durable::WriteError(QStringLiteral("파일을 저장하지 못했습니다 (task.json): 작업 기록이 너무 큽니다."));
    write_file_atomically(QDir(folder).filePath(QStringLiteral("task.json")), bytes, storage_root_of(folder));
}

// The last step of a change: it raises the revision, renews the summary, drops the cached row and
// writes the file if there is one. The record must be held already, through full() or create(),
// because it is dereferenced without a check.
void TaskStore::persist(const Key& key, Job& j, Write write)
{
    j.changed = ++m_revision;
    Detail& detail = m_details[key];
    const TaskRecord& record = *detail.held; // every change is made on the whole record
    summarise(record, j);
    m_rows.remove(key);
    // Every write is of the whole record, so the next one carries this change.
    detail.unwritten = write == Write::WithNext;
    // The summary and the revision are up to date here although the file is not; write_held() or
    // the next full write brings the file in line.
    if (detail.unwritten)
        return;
    const QString folder = folderOf(key, j);
    if (!record.durable() || folder.isEmpty())
        return;
    // Records of deleted, expired or failed-cleanup jobs are written even where work records are
    // not allowed. Otherwise a tombstone would not replace the fuller record still on disk.
    if (!storage::work_records_allowed(record.config()) && !record.has_status({"expired", "deleted", "cleanup_failed"})) {
        detail.storageError = QStringLiteral("storage_permission");
        return;
    }
    // A failed write does not undo the change: the job goes on in memory with an error code, and
    // the next successful write clears it.
    try {
        writeTask(record, folder);
        detail.storageError.clear();
    } catch (const std::exception&) {
        detail.storageError = QStringLiteral("storage_write_failed");
    }
}

void TaskStore::load(const settings::Settings& settings)
{
    if (!storage::work_records_allowed(settings))
        return;
    QString root;
    try {
        root = records_root(settings);
    } catch (const std::exception&) {
        return;
    }
    qint16 rootAt = -1;
    {
        // Claimed at once: a second caller does not read the folder again
        // but waits for the first one's jobs (a listing must be whole).
        HistoryLocker locker(lock());
        if (!m_roots.contains(root)) {
            m_roots.insert(root);
            rootAt = rootIndex(root);
            // m_loadMutex is taken inside the store's lock, the same order as in settleLoading().
            std::lock_guard loading(m_loadMutex);
            m_readingRoots.insert(root);
        }
    }
    if (rootAt < 0) {
        settleLoading();
        return;
    }

    // The files are read without the lock: a capture meanwhile makes its
    // job at once. What the read finds joins the store in one step, and
    // whoever needs the whole store waits for that.
    Staged staged;
    std::vector<Key> unsettled; // loading changes them: written back below
    size_t found = 0;
    // The destructor does the handover, so it happens even if reading throws. Otherwise the root
    // would stay in m_readingRoots and callers waiting on m_loadDone would never wake.
    struct HandOver {
        TaskStore* store;
        const QString& root;
        Staged& staged;
        ~HandOver()
        {
            {
                std::lock_guard loading(store->m_loadMutex);
                store->m_staged.push_back(std::move(staged));
                store->m_readingRoots.remove(root);
            }
            store->m_loadDone.notify_all();
        }
    };
    {
        const HandOver handOver{this, root, staged};
        // Only hour-old leftovers go: no writer of this run can own them.
        sweepLeftovers(root);
        const QDir dir(root);
        const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        staged.jobs.reserve(size_t(names.size()));
        for (const QString& id : names) {
            const std::optional<Key> key = Key::of(id);
            if (!key)
                continue;
            const QString folder = dir.filePath(id);
            if (QFileInfo(folder).isSymLink())
                continue;
            std::optional<TaskRecord> record = readRecord(folder, id);
            if (!record) {
                // A folder without task.json is skipped silently; one whose file exists but cannot
                // be used is logged and listed as damaged.
                if (QFileInfo::exists(folder + QStringLiteral("/task.json"))) {
                    QO_LOG_WARNING(QStringLiteral("Skipping damaged job file: %1").arg(id));
                    staged.damaged << folder + QStringLiteral("/task.json");
                }
                continue;
            }
            Job j;
            j.root = rootAt;
            // Settling comes before the summary, so listings show the settled state even before
            // the file is written back.
            if (settle(*record, now()))
                unsettled.push_back(*key);
            summarise(*record, j);
            staged.jobs.emplace_back(*key, j);
        }
        // Counted inside the block because the handover at its end moves the staged jobs away.
        found = staged.jobs.size();
    }
    settleLoading(); // unless a waiting listing added them already

    // Only what loading changed is written back, a few files per hold of the
    // lock so that a capture never waits for all of them.
    constexpr size_t kWritesPerHold = 16;
    // With 40 jobs to write back, the lock is taken three times, for 16, 16 and 8 of them.
    for (size_t from = 0; from < unsettled.size(); from += kWritesPerHold) {
        HistoryLocker locker(lock());
        for (size_t i = from; i < std::min(unsettled.size(), from + kWritesPerHold); ++i) {
            const Key& key = unsettled[i];
            const auto it = m_jobs.find(key);
            if (it == m_jobs.end())
                continue;
            if (m_details.contains(key))
                continue; // changed, and so written, by this run meanwhile
            try {
                full(key, *it); // read back settled
            } catch (const JobError&) {
                continue; // gone or damaged since: nothing to write back
            }
            persist(key, *it);
            // The whole record is let go once it is on disk. It stays held if the write failed,
            // since the error code lives in the same entry, or if the job is active.
            if (!is_active_status(statusText(*it)) && m_details[key].storageError.isEmpty())
                m_details.remove(key);
        }
    }
    // Reading a large store parsed every file once; give that memory back.
    if (found > 1000)
        ::malloc_trim(0);
}

QString TaskStore::create(const QList<capture::CapturedImage>& images, const settings::Settings& settings,
                          const Json& options)
{
    // The id, the record and the pixel copies are made before the lock is taken, which shortens
    // the time others wait.
    const QString id = new_job_id();
    const std::optional<Key> key = Key::of(id);
    const QString model = settings.model_as_written().value_or(QString()).trimmed();
    Detail detail;
    detail.held = TaskRecord::create(id, now(), safe_config(settings), options, images.size(),
                                     model.isEmpty() ? QString::fromLatin1(DEFAULT_MODEL) : model);
    detail.images = capture::pixels_of(images);
    Job j;

    // One hold of the lock from the staging folder to the job's entry.
    HistoryLocker locker(lock());
    if (storage::work_records_allowed(settings)) {
        QString staging;
        try {
            const QString root = records_root(settings);
            // Files are gathered under a name that is not a job id and renamed at the end, so a
            // loader sees the finished job folder or none. One killed before the rename is left
            // for sweepLeftovers().
            staging = QDir(root).filePath(QStringLiteral(".pending-") + id);
            make_job_folder(staging, storage_root_of(staging));
            for (int i = 0; i < images.size(); ++i) {
                const QByteArray png = images.at(i).png_file();
                // Bytes that are already encoded are written as they are; without them the page is
                // encoded from its pixels.
                if (!png.isEmpty())
                    write_file_atomically(capturePath(staging, i + 1), png, storage_root_of(staging));
                else
                    write_png_atomically(capturePath(staging, i + 1), detail.images.at(i), storage_root_of(staging));
            }
            // The durable flag is set on a copy. If a later step fails, the held record still says
            // memory-only and keeps its images, so the job remains usable.
            TaskRecord staged = *detail.held;
            staged.set_durable(true);
            writeTask(staged, staging);
            if (!QDir().rename(staging, QDir(root).filePath(id)))
                throw OsError(QStringLiteral("job folder rename failed"));
            detail.held->set_durable(true);
            j.root = rootIndex(root);
            // From here images() reads the pages from the folder, so the pixels need not stay in
            // memory.
            detail.images.clear();
        } catch (const std::exception&) {
            // A storage failure does not fail the call. The job is still entered, and a separate
            // code tells when the staging folder could not be removed either.
            detail.storageError = QStringLiteral("storage_write_failed");
            if (!staging.isEmpty() && QFileInfo::exists(staging) && !QDir(staging).removeRecursively())
                detail.storageError = QStringLiteral("snapshot_cleanup_failed");
        }
    }

    summarise(*detail.held, j);
    // A durable job's task.json was written in the staging folder with these
    // very contents; writing it again after the rename adds nothing.
    j.changed = ++m_revision;
    m_jobs.insert(*key, j);
    m_details.insert(*key, std::move(detail));
    return id;
}

// Applies the change to the whole record. With Write::WithNext the file waits for a later write,
// while readers in this run see the change at once.
void TaskStore::update(const QString& id, const TaskChange& change, Write write)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    Job& j = job(id, &key);
    TaskRecord& record = full(key, j);
    record.apply(change);
    record.refresh_patient_storage_related();
    if (change.status == QLatin1String("completed")) {
        record.drop_completed_work();
        // A completed memory-only job gives up its pixels; images() returns an empty list for it
        // from then on.
        if (!record.durable())
            m_details[key].images.clear();
    }
    if (record.has_status({"failed", "unknown", "needs_input"}))
        record.note_first_failure(now());
    persist(key, j, write);
}

void TaskStore::write_held(const QString& id)
{
    const std::optional<Key> key = Key::of(id);
    if (!key)
        return;
    // A change held back was made by this run, so the job is known already.
    HistoryLocker locker(lock());
    const auto detail = m_details.constFind(*key);
    const auto it = m_jobs.find(*key);
    // Does nothing unless the last persist() left a change unwritten and the record is still held.
    if (detail != m_details.cend() && detail->unwritten && detail->held && it != m_jobs.end())
        persist(*key, *it);
}

QList<QImage> TaskStore::images(const QString& id)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    const Job& j = job(id, &key);
    const QString status = statusText(j);
    if (status == QLatin1String("expired") || status == QLatin1String("cleanup_failed"))
        throw JobError(QStringLiteral("보관 기간이 만료되었습니다."));
    // Memory-only jobs have no files, so their pixels come from the detail entry; if that is gone
    // the result is an empty list, not an error.
    if (!j.durable) {
        const auto detail = m_details.constFind(key);
        return detail == m_details.cend() ? QList<QImage>() : detail->images;
    }
    QList<QImage> loaded;
    const QString folder = folderOf(key, j);
    const QFileInfo folderInfo(folder);
    const QString realFolder = folderInfo.canonicalFilePath();
    if (folder.isEmpty() || folderInfo.isSymLink() || realFolder.isEmpty())
        throw JobError(QStringLiteral("원본 경로가 올바르지 않습니다."));
    // The recorded count decides which pages are read, so stray files in the folder are ignored.
    // One missing or unreadable page fails the whole call.
    const int count = j.imageCount;
    for (int page = 1; page <= count; ++page) {
        const QFileInfo info(capturePath(folder, page));
        // The page's resolved path must lie directly in the resolved job folder, which also
        // catches a missing file, whose canonical path is empty.
        if (info.isSymLink() || QFileInfo(info.canonicalFilePath()).path() != realFolder)
            throw JobError(QStringLiteral("원본 경로가 올바르지 않습니다."));
        QImage image(info.canonicalFilePath(), "PNG");
        if (image.isNull())
            throw JobError(QStringLiteral("원본 이미지를 읽을 수 없습니다."));
        loaded << image;
    }
    return loaded;
}

// Takes the full page list, not just the additions. With 2 old pages and 3 given, pages 1 and 2
// must match by pixels and only capture_p3.png is written.
void TaskStore::supplement(const QString& id, const QList<QImage>& newImages)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    Job& j = job(id, &key);
    TaskRecord& record = full(key, j);
    const int oldCount = static_cast<int>(record.image_count());
    if (record.status() != QLatin1String("needs_input") || newImages.size() < oldCount)
        throw InvalidValueError("The document is not waiting for additional source pages");
    // images() takes the store's lock again while it is held here, so the lock has to allow nested
    // holds by one thread.
    const QList<QImage> old = images(id);
    for (int i = 0; i < oldCount; ++i) {
        if (i >= old.size() || !samePixels(old.at(i), newImages.at(i)))
            throw InvalidValueError("Existing source pages must retain their order");
    }
    if (record.durable()) {
        const QString folder = folderOf(key, j);
        if (!is_real_folder(folder))
            throw JobError(QStringLiteral("원본 경로가 올바르지 않습니다."));
        // New pages are written before the record's count grows, so task.json does not name pages
        // that are not on disk yet.
        for (int i = oldCount; i < newImages.size(); ++i)
            write_png_atomically(capturePath(folder, i + 1), newImages.at(i), storage_root_of(folder));
        removeHistoryBlocks(record);
    } else {
        m_details[key].images = newImages;
    }
    record.restart_with_pages(newImages.size());
    persist(key, j);
}

// Stores the stage, the prompt and the settings before returning, so a durable job's file can
// already show the attempt when the caller goes on.
void TaskStore::begin(const QString& id, const QString& stage, const QString& requestId, const Json& prompt,
                      const settings::Settings& settings, const Json& candidate)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    Job& j = job(id, &key);
    TaskRecord& record = full(key, j);
    record.set_stage(stage);
    record.keep_snapshot(stage, prompt, safe_config(settings), candidate);
    record.begin_attempt(requestId, stage, now());
    persist(key, j);
}

void TaskStore::finish(const QString& id, const QString& stage, const Json& result)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    Job& j = job(id, &key);
    full(key, j).finish_attempt(stage, result, now());
    persist(key, j);
}

std::optional<Json> TaskStore::public_view(const QString& id)
{
    awaitUnseen(id);
    HistoryLocker locker(lock());
    Key key;
    const Job* j = find(id, &key);
    if (!j)
        return std::nullopt;
    const std::optional<TaskRecord> record = peek(key, *j);
    if (!record)
        return std::nullopt;
    return record->public_view(storageErrorOf(key));
}

// Tests each known state name once and then compares only indexes over the jobs. Like contains(),
// it does not wait for a running load.
bool TaskStore::any_status(const QStringList& statuses)
{
    HistoryLocker locker(lock());
    const std::vector<bool> wanted = statesWhere([&](const QString& state) { return statuses.contains(state); });
    for (const Job& j : std::as_const(m_jobs))
        if (passes(wanted, j.status))
            return true;
    return false;
}

namespace {

// Waiting for the user: not done, not under way, not gone.
bool needs_attention(const QString& status)
{
    // Unlike "deleted", "expired" is not excluded by name here, so expired jobs can still appear
    // in an attention listing.
    return status != QLatin1String("completed") && status != QLatin1String("deleted") && !is_active_status(status);
}

} // namespace

Json TaskStore::list(const ListQuery& query)
{
    // Waits for running reads, since a listing made halfway would show too few jobs.
    settleLoading();
    HistoryLocker locker(lock());
    // The sorted order is reused between calls until the revision or the number of jobs differs.
    // The lookup in the loop below relies on this, because it does not check that a key still
    // exists.
    if (!m_orderRevision || *m_orderRevision != m_revision || m_order.size() != size_t(m_jobs.size())) {
        std::vector<std::pair<double, Key>> ordered;
        ordered.reserve(size_t(m_jobs.size()));
        for (auto it = m_jobs.cbegin(); it != m_jobs.cend(); ++it)
            ordered.emplace_back(it->createdAt, it.key());
        // Newest first; among equal times the greater id first.
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first)
                return a.first > b.first;
            if (a.second.high != b.second.high)
                return a.second.high > b.second.high;
            return a.second.low > b.second.low;
        });
        m_order.clear();
        m_order.reserve(ordered.size());
        for (const auto& entry : ordered)
            m_order.push_back(entry.second);
        m_orderRevision = m_revision;
    }
    const std::vector<bool> attention = statesWhere(needs_attention);
    // A negative offset becomes 0 and a limit below 1 becomes 1, so the casts to an unsigned type
    // cannot wrap.
    const size_t from = static_cast<size_t>(std::max(0, query.offset));
    const size_t limit = static_cast<size_t>(std::max(1, query.limit));
    Json jobs = Json::array();
    size_t matched = 0;
    size_t bytes = 0;
    bool more = false;
    // Nothing changed since the caller's revision: no job to look at.
    static const std::vector<Key> none;
    const std::vector<Key>& candidates = query.since && *query.since >= m_revision ? none : m_order;
    for (const Key& key : candidates) {
        const Job& j = m_jobs.find(key).value();
        if (query.since && j.changed <= *query.since)
            continue;
        if (query.attention && !passes(attention, j.status))
            continue;
        // Counts matches before paging. With offset 20 and limit 10, positions 0 to 19 are
        // skipped, the next 10 rows are taken, and a further match sets "more" while the rest are
        // only counted.
        const size_t position = matched++;
        if (position < from)
            continue;
        if (more)
            continue; // only counting from here on
        if (jobs.size() >= limit) {
            more = true;
            continue;
        }
        const std::optional<std::string> row = listRow(key, j);
        if (!row)
            continue; // its file went from outside
        // The size limit does not apply to the first row; otherwise a single row above it would
        // leave the page empty and the caller could not get past it.
        if (!jobs.empty() && bytes + row->size() > size_t(LIST_PAGE_BYTES)) {
            more = true;
            continue;
        }
        bytes += row->size();
        jobs.push_back(json::parse(*row));
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["revision"] = m_revision;
    // The token is a new UUID for each store object, so a caller can tell that a revision it
    // remembers came from an earlier run.
    reply["store"] = toStd(m_token);
    // "total" counts the jobs that passed the filters, whereas "count" below is the size of the
    // whole store.
    reply["total"] = matched;
    reply["count"] = qint64(m_jobs.size());
    reply["jobs"] = jobs;
    reply["more"] = more;
    // Files still damaged: a job whose file was mended or removed since is no longer counted.
    QStringList damaged;
    for (const QString& path : std::as_const(m_damaged)) {
        if (QFileInfo::exists(path))
            damaged << path;
    }
    // At most three paths are sent, while damaged_count still gives the full number.
    reply["damaged_files"] = json::stringArray(damaged.mid(0, 3));
    reply["damaged_count"] = qint64(damaged.size());
    return reply;
}

// Chooses jobs from the summaries alone and deletes them through deleteLocked() in the same hold
// of the lock, so no job can become active between the two.
void TaskStore::cleanup()
{
    HistoryLocker locker(lock());
    const double at = now();
    // Picked first: deleting changes the store under the sweep.
    std::vector<std::pair<Key, bool>> due; // the job, and whether it expired
    const std::vector<bool> active = statesWhere(is_active_status);
    const std::vector<bool> kept = statesWhere([](const QString& state) {
        return state == QLatin1String("deleted") || state == QLatin1String("expired")
            || state == QLatin1String("completed");
    });
    for (auto it = m_jobs.cbegin(); it != m_jobs.cend(); ++it) {
        const Job& j = it.value();
        if (passes(active, j.status))
            continue;
        // Tested before the kept states, so a pending deletion is tried again whatever other
        // inactive state the job has. It counts as a plain deletion, not an expiry.
        if (j.deletePending) {
            due.emplace_back(it.key(), false);
            continue;
        }
        if (passes(kept, j.status))
            continue;
        // A job whose first failure was at 1000 is due once the clock reaches 1000 + RETENTION,
        // that moment included. Jobs with no noted failure do not expire.
        if (j.failedNoted && at - j.firstFailedAt >= RETENTION)
            due.emplace_back(it.key(), true);
    }
    for (const auto& [key, expired] : due) {
        if (m_jobs.contains(key))
            deleteLocked(key.id(), expired);
    }
}

} // namespace qo::jobs
