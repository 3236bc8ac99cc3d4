#include "core/jobs/task_store.h"

#include "core/jobs/history_log.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/job_errors.h"
#include "core/jobs/job_files.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/work_records.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/storage_policy.h"

#include <QDateTime>
#include <QDir>
#include <QUuid>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <array>

#include <malloc.h>

namespace qo::jobs {

namespace {

thread_local std::optional<JobContext> t_context;

QString str(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return toQ(it->get<std::string>());
}

bool truthyKey(const Json& object, const char* key)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && json::truthy(*it);
}

QImage normalised(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool samePixels(const QImage& a, const QImage& b)
{
    return a.size() == b.size() && normalised(a) == normalised(b);
}

QString capturePath(const QString& folder, int page)
{
    return QDir(folder).filePath(QStringLiteral("capture_p%1.png").arg(page));
}

// A writer killed half-way leaves a staging folder or a temporary sibling
// behind; an hour is far longer than any write takes.
constexpr qint64 kLeftoverAgeSeconds = 3600;

bool oldEnough(const QFileInfo& info, const QDateTime& now)
{
    return info.lastModified().secsTo(now) >= kLeftoverAgeSeconds;
}

// The temporaries of a job folder: the store's own `.tmp` names and the
// temporary siblings of the durable writer (`<name>.XXXXXX`).
bool isJobTemporary(const QString& name)
{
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
        if (entry.isSymLink() || !entry.isDir())
            continue;
        if (name.startsWith(QLatin1String(".pending-"))) {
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

settings::Settings safe_config(const settings::Settings& config)
{
    const Json& settings = config.tree();
    static const char* const keys[] = {"content_storage_enabled", "document_collection_sessions", "api",
                                       "save_specimen", "document_patient_record_save", "specimen_dir",
                                       "show_notification", "history_file", "input_history_file",
                                       "remote_clipboard_sync"};
    static const char* const apiKeys[] = {"model", "timeout", "timeout_seconds", "thinking_level",
                                          "gemini_37_thinking_level", "gemini_38_thinking_level",
                                          "generation_config"};
    Json out = Json::object();
    for (const char* key : keys) {
        if (qstrcmp(key, "api") == 0) {
            Json api = Json::object();
            if (settings.is_object() && settings.contains("api") && settings["api"].is_object()) {
                const Json& source = settings["api"];
                for (const char* apiKey : apiKeys) {
                    if (source.contains(apiKey))
                        api[apiKey] = source[apiKey];
                }
            }
            out["api"] = api;
        } else if (settings.is_object() && settings.contains(key)) {
            out[key] = settings[key];
        }
    }
    return settings::parse(out);
}

QString clip_text(const QString& text, int limit)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString clean = text;
    clean.replace(spaces, QStringLiteral(" "));
    clean = clean.trimmed();
    if (code_point_count(clean) <= limit)
        return clean;
    QString kept = left_code_points(clean, std::max(0, limit - 1));
    while (!kept.isEmpty() && kept.back().isSpace())
        kept.chop(1);
    return kept + QStringLiteral("…");
}

QStringList review_issue_lines(const Json& issues, int width, int limit)
{
    QStringList lines;
    if (!issues.is_array())
        return lines;
    for (const Json& issue : issues) {
        if (static_cast<int>(lines.size()) >= limit)
            break;
        if (!issue.is_object())
            continue;
        const QString field = clip_text(str(issue, "field"), 80);
        const QString detail = clip_text(str(issue, "detail"), width);
        QString line;
        if (!detail.isEmpty()) {
            line = (field.isEmpty() || detail.contains(field)) ? detail : field + QStringLiteral(": ") + detail;
        } else {
            line = (field.isEmpty() ? QStringLiteral("항목") : field) + QStringLiteral(": 결과 '")
                + clip_text(str(issue, "candidate_value"), 80) + QStringLiteral("' · 원본 '")
                + clip_text(str(issue, "visible_evidence"), 80) + QStringLiteral("'");
        }
        lines << clip_text(line, width);
    }
    return lines;
}

Json task_review(const Json& report)
{
    Json review = Json::object();
    QString reason = str(report, "reason_code");
    if (reason.isEmpty())
        reason = QStringLiteral("other");
    review["reason_code"] = toStd(reason);
    review["detail"] = toStd(clip_text(str(report, "detail"), 1000));
    Json issues = Json::array();
    for (const QString& line : review_issue_lines(report.is_object() && report.contains("issues") ? report["issues"] : Json()))
        issues.push_back(toStd(line));
    review["issues"] = issues;
    review["clipboard_warning"] = truthyKey(report, "clipboard_warning");
    review["saved"] = truthyKey(report, "saved");
    return review;
}

QString review_label(const Json& job)
{
    const Json review = job.is_object() && job.contains("review") ? job["review"] : Json();
    const QString state = str(job, "status");
    if (!review.is_object())
        return status_label(state);
    if (truthyKey(review, "clipboard_warning"))
        return QStringLiteral("결과 확인 필요 · 저장 안 됨");
    if (truthyKey(review, "saved"))
        return QStringLiteral("일부 저장 · 검토 필요");
    if (str(review, "reason_code") == QLatin1String("registration_missing"))
        return QStringLiteral("등록번호 없음 · 저장 안 됨");
    if (state == QLatin1String("needs_input"))
        return QStringLiteral("저장 확인 필요");
    return status_label(state);
}

bool patient_storage_related(const Json& job)
{
    bool related = job.contains("patient_storage_related")
        ? json::truthy(job["patient_storage_related"])
        : truthyKey(job.contains("options") ? job["options"] : Json(), "require_storage_candidate");
    if (truthyKey(job, "review_job") || str(job, "stage") == QLatin1String("save"))
        related = true;
    if (job.contains("snapshots") && job["snapshots"].is_object() && job["snapshots"].contains("prepare")) {
        const Json& prepare = job["snapshots"]["prepare"];
        if (prepare.is_object() && prepare.contains("config") && truthyKey(prepare["config"], "save_specimen"))
            related = true;
    }
    return related;
}

std::optional<JobContext> current() { return t_context; }

void set_current_background(bool background)
{
    if (t_context)
        t_context->background = background;
}

JobContextScope::JobContextScope(std::optional<JobContext> context) : m_previous(t_context)
{
    t_context = std::move(context);
}

JobContextScope::~JobContextScope() { t_context = m_previous; }

void note(const Json& changes, TaskStore* store)
{
    const auto context = current();
    if (!context)
        return;
    TaskStore& target = store ? *store : TaskStore::instance();
    if (target.contains(context->id))
        target.update(context->id, changes);
}

// ---- TaskStore -----------------------------------------------------------

TaskStore::TaskStore() : m_token(QUuid::createUuid().toString(QUuid::Id128)) {}

TaskStore& TaskStore::instance()
{
    static TaskStore* store = new TaskStore();
    return *store;
}

double TaskStore::now() const
{
    if (m_clock)
        return m_clock();
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

TaskStore::Job& TaskStore::job(const QString& id)
{
    auto it = m_jobs.find(id);
    if (!is_job_id(id) || it == m_jobs.end())
        throw JobError(QStringLiteral("작업을 찾을 수 없습니다."));
    return it.value();
}

TaskStore::Summary TaskStore::summarise(const TaskRecord& record)
{
    // One copy of each state's text for the whole store.
    static const QStringList states = [] {
        QStringList known;
        for (const char* s : {"queued", "running", "checking", "retrying", "completed", "failed", "unknown", "needs_input",
                              "deleted", "expired", "cleanup_failed"})
            known << QString::fromLatin1(s);
        return known;
    }();
    Summary summary;
    const QString status = record.status();
    const qsizetype shared = states.indexOf(status);
    summary.status = shared >= 0 ? states.at(shared) : status;
    summary.createdAt = record.created_at();
    summary.firstFailedAt = record.first_failed_at();
    summary.imageCount = record.image_count();
    summary.durable = record.durable();
    summary.deletePending = record.delete_pending();
    return summary;
}

namespace {

std::optional<TaskRecord> readRecord(const QString& folder, const QString& id)
{
    const QString path = QDir(folder).filePath(QStringLiteral("task.json"));
    if (QFileInfo(path).isSymLink())
        return std::nullopt;
    std::optional<Json> parsed = json::readObjectFile(path);
    if (!parsed)
        return std::nullopt;
    std::optional<TaskRecord> record = TaskRecord::parse(std::move(*parsed));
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
    if (record.status() == QLatin1String("checking") && is_known_status(previous) && !is_active_status(previous)) {
        record.set_status(previous);
        record.clear_check_previous_status();
        changed = true;
    }
    if (is_active_status(record.status())) {
        record.set_status(QStringLiteral("unknown"));
        record.set_error_code(QStringLiteral("interrupted"));
        record.note_first_failure(at);
        changed = true;
    }
    return changed;
}

} // namespace

TaskRecord& TaskStore::full(Job& j)
{
    if (!j.held) {
        j.held = readRecord(j.folder, QFileInfo(j.folder).fileName());
        if (!j.held)
            throw JobError(QStringLiteral("작업 기록을 읽을 수 없습니다."));
        // As loading saw it, even before its settled state is written back.
        settle(*j.held, now());
    }
    return *j.held;
}

std::optional<TaskRecord> TaskStore::peek(const Job& j) const
{
    if (j.held)
        return j.held;
    std::optional<TaskRecord> record = readRecord(j.folder, QFileInfo(j.folder).fileName());
    if (record)
        settle(*record, now());
    return record;
}

Json TaskStore::listRow(Job& j)
{
    if (j.held)
        return j.held->public_view(j.storageError);
    if (!j.view) {
        // The history window pages through the store while it is open: a
        // job's row is read from its file once, until the job changes.
        if (m_cachedViews >= kCachedViewLimit) {
            for (Job& other : m_jobs)
                other.view.reset();
            m_cachedViews = 0;
        }
        const std::optional<TaskRecord> record = peek(j);
        if (!record)
            return Json();
        j.view = record->public_view(j.storageError);
        ++m_cachedViews;
    }
    return *j.view;
}

bool TaskStore::contains(const QString& id)
{
    HistoryLocker locker(lock());
    return is_job_id(id) && m_jobs.contains(id);
}

quint64 TaskStore::revision()
{
    HistoryLocker locker(lock());
    return m_revision;
}

std::optional<Json> TaskStore::get(const QString& id)
{
    HistoryLocker locker(lock());
    if (!is_job_id(id) || !m_jobs.contains(id))
        return std::nullopt;
    const Job& j = m_jobs[id];
    const std::optional<TaskRecord> record = peek(j);
    if (!record)
        return std::nullopt;
    Json copy = record->json();
    if (!j.storageError.isEmpty())
        copy["storage_error"] = toStd(j.storageError);
    return copy;
}

std::optional<TaskRecord> TaskStore::record(const QString& id)
{
    HistoryLocker locker(lock());
    if (!is_job_id(id) || !m_jobs.contains(id))
        return std::nullopt;
    return peek(m_jobs[id]);
}

void TaskStore::writeTask(const Job& j, const QString& folder) const
{
    if (!is_real_folder(folder))
        throw OsError(QStringLiteral("Unexpected job folder"));
    write_file_atomically(QDir(folder).filePath(QStringLiteral("task.json")), j.held->serialise(),
                          storage_root_of(folder));
}

void TaskStore::persist(Job& j)
{
    j.changed = ++m_revision;
    const TaskRecord& record = *j.held; // every change is made on the whole record
    j.summary = summarise(record);
    if (j.view) {
        j.view.reset();
        --m_cachedViews;
    }
    if (!record.durable() || j.folder.isEmpty())
        return;
    if (!storage::work_records_allowed(record.config()) && !record.has_status({"expired", "deleted", "cleanup_failed"})) {
        j.storageError = QStringLiteral("storage_permission");
        return;
    }
    try {
        writeTask(j, j.folder);
        j.storageError.clear();
    } catch (const std::exception&) {
        j.storageError = QStringLiteral("storage_write_failed");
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
    bool mine = false;
    {
        // Claimed at once: a second caller does not read the folder again
        // but waits for the first one's jobs (a listing must be whole).
        HistoryLocker locker(lock());
        if (!m_roots.contains(root)) {
            m_roots.insert(root);
            std::lock_guard loading(m_loadMutex);
            m_loadingRoots.insert(root);
            mine = true;
        }
    }
    if (!mine) {
        std::unique_lock loading(m_loadMutex);
        m_loadDone.wait(loading, [&] { return !m_loadingRoots.contains(root); });
        return;
    }
    struct Loaded {
        Loaded(TaskStore* s, QString r) : store(s), root(std::move(r)) {}
        Loaded(const Loaded&) = delete;
        Loaded& operator=(const Loaded&) = delete;
        TaskStore* store;
        QString root;
        ~Loaded()
        {
            {
                std::lock_guard loading(store->m_loadMutex);
                store->m_loadingRoots.remove(root);
            }
            store->m_loadDone.notify_all();
        }
    };
    std::optional<Loaded> loaded;
    loaded.emplace(this, root);
    // The first read of a folder holds the lock like every change does: a
    // listing or a delete meanwhile sees the store before or after it.
    HistoryLocker reading(lock());
    // Only hour-old leftovers go: no writer of this run can own them.
    sweepLeftovers(root);
    // Nothing small and lasting is allocated while the records are parsed,
    // so the parsing's memory goes back as a whole afterwards.
    struct Found {
        std::array<char, 32> id;
        Summary summary;
        bool unsettled = false; // loading changes it: written back below
    };
    std::vector<Found> found;
    const QDir dir(root);
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    found.reserve(size_t(entries.size()));
    for (const QFileInfo& entry : entries) {
        const QString id = entry.fileName();
        if (!is_job_id(id) || entry.isSymLink())
            continue;
        std::optional<TaskRecord> record = readRecord(entry.filePath(), id);
        if (!record) {
            if (QFileInfo::exists(entry.filePath() + QStringLiteral("/task.json")))
                QO_LOG_WARNING(QStringLiteral("Skipping damaged job file: %1").arg(id));
            continue;
        }
        Found f;
        const QByteArray latin = id.toLatin1();
        std::copy_n(latin.constData(), f.id.size(), f.id.begin());
        f.unsettled = settle(*record, now());
        f.summary = summarise(*record);
        found.push_back(f);
    }
    QStringList settled;
    {
        for (const Found& f : found) {
            const QString id = QString::fromLatin1(f.id.data(), qsizetype(f.id.size()));
            // A job this run made or changed meanwhile is newer than its file.
            if (m_jobs.contains(id))
                continue;
            if (f.unsettled)
                settled << id;
            Job j;
            j.summary = f.summary;
            j.folder = dir.filePath(id);
            j.changed = ++m_revision;
            m_jobs.insert(id, std::move(j));
        }
        ++m_revision;
    }
    reading.unlock();
    loaded.reset(); // listings may go on; the write-back below changes no state
    // Only what loading changed is written back, a few files per hold of the
    // lock so that a capture never waits for all of them.
    constexpr qsizetype kWritesPerHold = 16;
    for (qsizetype from = 0; from < settled.size(); from += kWritesPerHold) {
        HistoryLocker locker(lock());
        for (const QString& id : settled.mid(from, kWritesPerHold)) {
            if (!m_jobs.contains(id))
                continue;
            Job& j = m_jobs[id];
            if (j.held)
                continue; // changed, and so written, by this run meanwhile
            try {
                full(j); // read back settled
            } catch (const JobError&) {
                continue; // gone or damaged since: nothing to write back
            }
            persist(j);
            if (!is_active_status(j.summary.status) && j.storageError.isEmpty())
                j.held.reset();
        }
    }
    // Reading a large store parsed every file once; give that memory back.
    if (found.size() > 1000)
        ::malloc_trim(0);
}

QString TaskStore::create(const QList<capture::CapturedImage>& images, const settings::Settings& settings,
                          const Json& options)
{
    const QString id = new_job_id();
    const QString model = settings.model_as_written().value_or(QString()).trimmed();
    Job j;
    j.held = TaskRecord::create(id, now(), safe_config(settings), options, images.size(),
                                model.isEmpty() ? QString::fromLatin1(DEFAULT_MODEL) : model);
    j.images = capture::pixels_of(images);

    // One hold of the lock from the staging folder to the job's entry.
    HistoryLocker locker(lock());
    if (storage::work_records_allowed(settings)) {
        QString staging;
        try {
            const QString root = records_root(settings);
            staging = QDir(root).filePath(QStringLiteral(".pending-") + id);
            make_job_folder(staging, storage_root_of(staging));
            for (int i = 0; i < images.size(); ++i) {
                const QByteArray png = images.at(i).png_file();
                if (!png.isEmpty())
                    write_file_atomically(capturePath(staging, i + 1), png, storage_root_of(staging));
                else
                    write_png_atomically(capturePath(staging, i + 1), j.images.at(i), storage_root_of(staging));
            }
            Job staged = j;
            staged.held->set_durable(true);
            writeTask(staged, staging);
            const QString folder = QDir(root).filePath(id);
            if (!QDir().rename(staging, folder))
                throw OsError(QStringLiteral("job folder rename failed"));
            j.held->set_durable(true);
            j.folder = folder;
            j.images.clear();
        } catch (const std::exception&) {
            j.storageError = QStringLiteral("storage_write_failed");
            if (!staging.isEmpty() && QFileInfo::exists(staging) && !QDir(staging).removeRecursively())
                j.storageError = QStringLiteral("snapshot_cleanup_failed");
        }
    }

    j.summary = summarise(*j.held);
    // A durable job's task.json was written in the staging folder with these
    // very contents; writing it again after the rename adds nothing.
    j.changed = ++m_revision;
    m_jobs.insert(id, j);
    return id;
}

void TaskStore::update(const QString& id, const Json& changes)
{
    HistoryLocker locker(lock());
    Job& j = job(id);
    TaskRecord& record = full(j);
    record.apply(changes);
    record.refresh_patient_storage_related();
    if (changes.is_object() && str(changes, "status") == QLatin1String("completed")) {
        record.drop_completed_work();
        if (!record.durable())
            j.images.clear();
    }
    if (record.has_status({"failed", "unknown", "needs_input"}))
        record.note_first_failure(now());
    persist(j);
}

QList<QImage> TaskStore::images(const QString& id)
{
    HistoryLocker locker(lock());
    Job& j = job(id);
    if (j.summary.status == QLatin1String("expired") || j.summary.status == QLatin1String("cleanup_failed"))
        throw JobError(QStringLiteral("보관 기간이 만료되었습니다."));
    if (!j.summary.durable)
        return j.images;
    QList<QImage> loaded;
    const QFileInfo folderInfo(j.folder);
    const QString realFolder = folderInfo.canonicalFilePath();
    if (folderInfo.isSymLink() || realFolder.isEmpty())
        throw JobError(QStringLiteral("원본 경로가 올바르지 않습니다."));
    const int count = static_cast<int>(j.summary.imageCount);
    for (int page = 1; page <= count; ++page) {
        const QFileInfo info(capturePath(j.folder, page));
        if (info.isSymLink() || QFileInfo(info.canonicalFilePath()).path() != realFolder)
            throw JobError(QStringLiteral("원본 경로가 올바르지 않습니다."));
        QImage image(info.canonicalFilePath(), "PNG");
        if (image.isNull())
            throw JobError(QStringLiteral("원본 이미지를 읽을 수 없습니다."));
        loaded << image;
    }
    return loaded;
}

void TaskStore::supplement(const QString& id, const QList<QImage>& newImages)
{
    HistoryLocker locker(lock());
    Job& j = job(id);
    TaskRecord& record = full(j);
    const int oldCount = static_cast<int>(record.image_count());
    if (record.status() != QLatin1String("needs_input") || newImages.size() < oldCount)
        throw InvalidValueError("The document is not waiting for additional source pages");
    const QList<QImage> old = images(id);
    for (int i = 0; i < oldCount; ++i) {
        if (i >= old.size() || !samePixels(old.at(i), newImages.at(i)))
            throw InvalidValueError("Existing source pages must retain their order");
    }
    if (record.durable()) {
        if (!is_real_folder(j.folder))
            throw JobError(QStringLiteral("원본 경로가 올바르지 않습니다."));
        for (int i = oldCount; i < newImages.size(); ++i)
            write_png_atomically(capturePath(j.folder, i + 1), newImages.at(i), storage_root_of(j.folder));
        removeHistoryBlocks(j);
    } else {
        j.images = newImages;
    }
    record.restart_with_pages(newImages.size());
    persist(j);
}

void TaskStore::begin(const QString& id, const QString& stage, const QString& requestId, const Json& prompt,
                      const settings::Settings& settings, const Json& candidate)
{
    HistoryLocker locker(lock());
    Job& j = job(id);
    TaskRecord& record = full(j);
    record.set_stage(stage);
    record.keep_snapshot(stage, prompt, safe_config(settings), candidate);
    record.begin_attempt(requestId, stage, now());
    persist(j);
}

void TaskStore::finish(const QString& id, const QString& stage, const Json& result)
{
    HistoryLocker locker(lock());
    Job& j = job(id);
    full(j).finish_attempt(stage, result, now());
    persist(j);
}

std::optional<Json> TaskStore::public_view(const QString& id)
{
    HistoryLocker locker(lock());
    if (!is_job_id(id) || !m_jobs.contains(id))
        return std::nullopt;
    const Job& j = m_jobs[id];
    const std::optional<TaskRecord> record = peek(j);
    if (!record)
        return std::nullopt;
    return record->public_view(j.storageError);
}

bool TaskStore::any_status(const QStringList& statuses)
{
    HistoryLocker locker(lock());
    for (const Job& j : m_jobs)
        if (statuses.contains(j.summary.status))
            return true;
    return false;
}

namespace {

// Waiting for the user: not done, not under way, not gone.
bool needs_attention(const QString& status)
{
    return status != QLatin1String("completed") && status != QLatin1String("deleted") && !is_active_status(status);
}

} // namespace

Json TaskStore::list(const ListQuery& query)
{
    HistoryLocker locker(lock());
    if (!m_orderRevision || *m_orderRevision != m_revision || m_order.size() != size_t(m_jobs.size())) {
        std::vector<std::pair<double, QString>> ordered;
        ordered.reserve(m_jobs.size());
        for (auto it = m_jobs.cbegin(); it != m_jobs.cend(); ++it)
            ordered.emplace_back(it->summary.createdAt, it.key());
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first)
                return a.first > b.first;
            return a.second > b.second;
        });
        m_order.clear();
        m_order.reserve(ordered.size());
        for (auto& [at, id] : ordered)
            m_order.push_back(std::move(id));
        m_orderRevision = m_revision;
    }
    const size_t from = static_cast<size_t>(std::max(0, query.offset));
    const size_t limit = static_cast<size_t>(std::max(1, query.limit));
    Json jobs = Json::array();
    size_t matched = 0;
    size_t bytes = 0;
    bool more = false;
    for (const QString& id : m_order) {
        Job& j = m_jobs[id];
        if (query.since && j.changed <= *query.since)
            continue;
        if (query.attention && !needs_attention(j.summary.status))
            continue;
        const size_t position = matched++;
        if (position < from)
            continue;
        if (more)
            continue; // only counting from here on
        if (jobs.size() >= limit) {
            more = true;
            continue;
        }
        Json view = listRow(j);
        if (view.is_null())
            continue; // its file went from outside
        const size_t size = view.dump().size();
        if (!jobs.empty() && bytes + size > size_t(LIST_PAGE_BYTES)) {
            more = true;
            continue;
        }
        bytes += size;
        jobs.push_back(std::move(view));
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["revision"] = m_revision;
    reply["store"] = toStd(m_token);
    reply["total"] = matched;
    reply["count"] = qint64(m_jobs.size());
    reply["jobs"] = jobs;
    reply["more"] = more;
    return reply;
}

void TaskStore::removeHistoryBlocks(const Job& j)
{
    const settings::Settings config = j.held->config();
    for (const char* key : {HISTORY_FILE_KEY, INPUT_HISTORY_FILE_KEY}) {
        const auto path = history_log_path(config, key);
        if (!path)
            continue;
        remove_history_record(*path, j.held->id(), usable_storage_folder(config).value_or(QString()));
    }
}

Json TaskStore::delete_job(const QString& id, bool expired)
{
    HistoryLocker locker(lock());
    return deleteLocked(id, expired);
}

Json TaskStore::deleteLocked(const QString& id, bool expired)
{
    Json reply = Json::object();
    if (!is_job_id(id) || !m_jobs.contains(id)) {
        reply["ok"] = false;
        reply["error"] = "작업을 찾을 수 없습니다.";
        return reply;
    }
    Job& j = m_jobs[id];
    if (is_active_status(j.summary.status)) {
        reply["ok"] = false;
        reply["error"] = "처리 중인 작업은 삭제할 수 없습니다.";
        return reply;
    }
    TaskRecord* held = nullptr;
    try {
        held = &full(j);
    } catch (const JobError& e) {
        if (!QFileInfo::exists(QDir(j.folder).filePath(QStringLiteral("task.json")))) {
            // Its folder went from outside: nothing left to delete.
            m_jobs.remove(id);
            ++m_revision;
            reply["ok"] = true;
            return reply;
        }
        reply["ok"] = false;
        reply["error"] = e.what();
        return reply;
    }
    TaskRecord& record = *held;
    const bool durable = record.durable();
    const settings::Settings config = record.config();
    bool failed = false;

    if (durable) {
        try {
            removeHistoryBlocks(j);
        } catch (const std::exception&) {
            failed = true;
        }
    }

    const QString reviewJob = record.review_job();
    if (!reviewJob.isEmpty() && record.status() != QLatin1String("completed")) {
        try {
            const auto archive = history_archive_dir(config);
            const QFileInfo info(reviewJob);
            if (archive && info.exists() && !info.isSymLink() && info.isFile()) {
                const QString jobsRoot = QFileInfo(QDir(*archive).filePath(QStringLiteral("quillorbit_dashboard/jobs")))
                                             .canonicalFilePath();
                const QString real = info.canonicalFilePath();
                if (!jobsRoot.isEmpty() && real.startsWith(jobsRoot + QLatin1Char('/')) && !QFile::remove(real))
                    failed = true;
            }
        } catch (const std::exception&) {
            failed = true;
        }
    }

    if (!j.folder.isEmpty()) {
        try {
            const auto archive = history_archive_dir(config);
            const QFileInfo info(j.folder);
            if (!archive || info.isSymLink()
                || info.canonicalFilePath() != QDir(*archive).filePath(QStringLiteral("work_records/") + id))
                throw JobError(QStringLiteral("작업 경로가 올바르지 않습니다."));
            const QDir folder(j.folder);
            const QFileInfoList children =
                folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            for (const QFileInfo& child : children) {
                if (child.fileName() == QLatin1String("task.json"))
                    continue;
                if (child.isSymLink() || child.isDir())
                    throw OsError(QStringLiteral("Unexpected archive child"));
                if (!QFile::remove(child.absoluteFilePath()))
                    throw OsError(QStringLiteral("archive child not removed"));
            }
        } catch (const std::exception&) {
            failed = true;
        }
    }

    j.images.clear();

    auto markCleanupFailed = [&](const char* message) {
        record.mark_cleanup_failed(expired);
        reply["ok"] = false;
        reply["error"] = message;
    };

    if (failed) {
        markCleanupFailed("원본 삭제 실패. 폴더 접근 권한을 확인하세요.");
        persist(j);
        return reply;
    }

    if (durable || expired) {
        record.reduce_to_tombstone(expired);
        persist(j);
        if (durable && j.storageError == QLatin1String("storage_write_failed")) {
            markCleanupFailed("작업 메타데이터 삭제 실패. 폴더 접근 권한을 확인하세요.");
            persist(j);
            return reply;
        }
    } else {
        m_jobs.remove(id);
    }
    ++m_revision;
    reply["ok"] = true;
    return reply;
}

void TaskStore::cleanup()
{
    HistoryLocker locker(lock());
    const double at = now();
    const QStringList ids = m_jobs.keys();
    for (const QString& id : ids) {
        if (!m_jobs.contains(id))
            continue;
        const Summary& summary = m_jobs[id].summary;
        const QString state = summary.status;
        if (is_active_status(state))
            continue;
        if (summary.deletePending) {
            deleteLocked(id, false);
            continue;
        }
        if (state == QLatin1String("deleted") || state == QLatin1String("expired")
            || state == QLatin1String("completed"))
            continue;
        const std::optional<double> firstFailed = summary.firstFailedAt;
        if (firstFailed && at - *firstFailed >= RETENTION)
            deleteLocked(id, true);
    }
}

} // namespace qo::jobs
