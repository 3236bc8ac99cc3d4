/*
 * Keeps each save-review job as one JSON file in a folder per day below the storage root, together
 * with its pictures, the user's comments and the rules promoted from them. A job is created, then
 * moved between states by calls that re-read its file, merge changes and replace it whole under
 * one recursive lock. Listings go through a separate cache of shortened copies, which housekeeping
 * uses to find jobs but which is not written back. Housekeeping turns stalled verifications into
 * review cases, moves expired jobs and their pictures to a trash folder, and later empties that.
 * Promoted rules return as text for a prompt, chosen by scope.
 */
#include "core/records/review_store.h"

#include "base/case_fold.h"
#include "base/durable_file.h"
#include "base/text_excerpt.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/task_store.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace qo::records::review {

namespace {

// The same bound serves writing in jobBytes and reading in read_job and cachedListedJob. Lowering
// it would make larger jobs already on disk unreadable, and so missing from every list.
constexpr qint64 JOB_FILE_LIMIT = 16 * 1024 * 1024;

// Recursive because locked callers call other locking functions: mark_resolved and mark_retrying
// hold it while update_job takes it again. With a plain mutex that second lock would hang the
// thread.
std::recursive_mutex& storeLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// bounded(16) gives 0 to 15, so the literal's closing null is not picked. The digits must stay
// lower case, since the ID patterns below accept just 0-9, a-f and the underscore.
QString hex(int digits)
{
    QString out;
    for (int i = 0; i < digits; ++i)
        out += QLatin1Char("0123456789abcdef"[QRandomGenerator::global()->bounded(16)]);
    return out;
}

// Local time with its UTC offset, to the second (2025-02-03T14:15:02+09:00).
QString localStamp(const QDateTime& when = QDateTime::currentDateTime())
{
    // The sign is taken from the offset and the digits from its absolute value, so a negative
    // offset splits correctly: -12600 seconds gives 210 minutes, then 3 and 30, written as -03:30.
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+')
           + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// A job file is read back to JOB_FILE_LIMIT: a larger one is refused here,
// before a byte of it is written, rather than left where no view lists it.
QByteArray jobBytes(const Json& job)
{
    // Works on a copy because the caller goes on using its job with _job_path. That key is added
    // by read_job in memory and would go stale in the file once the storage folder moved.
    Json written = job;
    written.erase("_job_path");
    QByteArray bytes = dumps_record(written);
    // A record of exactly 16777216 bytes still passes; one byte more throws with EFBIG, and the
    // previous file stays as it was.
    if (bytes.size() > JOB_FILE_LIMIT)
        throw durable::WriteError(QStringLiteral("검토 작업 기록이 너무 큽니다 (%1 MB, 최대 %2 MB). 결과가 지나치게 "
                                                 "길어 저장 검증을 할 수 없습니다.")
                                      .arg(QString::number(double(bytes.size()) / (1024 * 1024), 'f', 1))
                                      .arg(JOB_FILE_LIMIT / (1024 * 1024)),
                                  EFBIG);
    return bytes;
}

// Hidden sibling, then one rename over the target.
void writeFile(const QString& path, const QByteArray& data, const QString& root)
{
    storage::require_storage();
    const durable::Place place = durable::patient(root);
    const QFileInfo target(path);
    durable::make_folder(target.absolutePath(), place);
    durable::refuse_links(path, root);
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // The random part keeps two writers apart, and the leading dot hides a leftover from
    // list_jobs, which does not ask for hidden files.
    const QString tmp = QDir(target.absolutePath()).filePath(QLatin1Char('.') + target.fileName() + u'.' + hex(6)
                                                             + QStringLiteral(".tmp"));
    durable::write_file(tmp, data, place);
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        // errno is saved first, since removing the temporary file can overwrite it before the
        // message is built.
        const int error = errno;
        QFile::remove(tmp);
        throw durable::WriteError(QStringLiteral("검토 작업 파일을 저장하지 못했습니다: ") + durable::cause_text(error),
                                  error);
    }
}

// Encodes in memory, so a picture that is null or cannot be encoded throws before any file for it
// is begun.
QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        throw OsError(QStringLiteral("검토용 사진을 저장하지 못했습니다."));
    return bytes;
}

QString strOf(const Json& job, const char* key) { return json::stringValue(job, key); }

// Absent and empty text both become JSON null, so a reader of the file meets one form of "no
// value".
Json optText(const std::optional<QString>& value)
{
    return value && !value->isEmpty() ? Json(toStd(*value)) : Json();
}

// The work job's durable originals capture_p1.png … when it keeps them all.
std::optional<QStringList> workJobOriginals(const QString& taskId, const settings::Settings& settings, qsizetype count)
{
    const std::optional<Json> task = jobs::store().get(taskId);
    if (!task || !json::truthy(json::member(*task, "durable")))
        return std::nullopt;
    const std::optional<QString> archive = jobs::history_archive_dir(settings);
    if (!archive)
        return std::nullopt;
    const QDir folder(QDir(*archive).filePath(QStringLiteral("work_records/") + taskId));
    QStringList paths;
    // All or nothing: with three pictures, capture_p1.png to capture_p3.png must each be a regular
    // file and no link. One missing file gives up the whole list, and placeImages makes private
    // copies instead.
    for (qsizetype i = 1; i <= count; ++i) {
        const QString path = folder.filePath(QStringLiteral("capture_p%1.png").arg(i));
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            return std::nullopt;
        paths << path;
    }
    return paths;
}

// The job's images: the work job's originals, else private copies.
Json placeImages(const QList<QImage>& images, const settings::Settings& settings, const QString& jobId, const QString& taskId,
                 const QString& root, QString& copiedFolder)
{
    // When the originals serve, copiedFolder stays empty. writeNewJob relies on that: its cleanup
    // then has nothing to delete and cannot touch the work job's own pictures.
    if (!taskId.isEmpty()) {
        if (const auto originals = workJobOriginals(taskId, settings, images.size()))
            return json::stringArray(*originals);
    }
    const QString folder = review_image_dir(settings, jobId);
    const durable::Place place = durable::patient(root);
    durable::make_folder(folder, place);
    // Set before the first picture is written, so a failure halfway through the loop still lets
    // the caller remove the partly filled folder.
    copiedFolder = folder;
    QStringList paths;
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("capture_p%1.png").arg(i + 1));
        durable::write_file(path, pngBytes(images.at(i)), place);
        paths << path;
    }
    return json::stringArray(paths);
}

void removeFolder(const QString& folder)
{
    // An empty name means no private copies were made. A link is left alone below, so that nothing
    // behind it is deleted.
    if (folder.isEmpty())
        return;
    const QFileInfo info(folder);
    if (info.isDir() && !info.isSymLink())
        QDir(folder).removeRecursively();
}

// Creates a job file from the fields; the work job is linked afterwards.
QString writeNewJob(Json job, const QList<QImage>& images, const settings::Settings& settings)
{
    storage::require_storage();
    const QString root = storage_root(settings);
    // One reading of the clock feeds the ID, the time stamps and the day folder, so they agree
    // even at midnight. An ID looks like 20250203_141502_0a1b2c3d, and list_jobs relies on its
    // leading time for newest-first order.
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobId = now.toString(QStringLiteral("yyyyMMdd_HHmmss")) + u'_' + hex(8);
    const QString taskId = strOf(job, "task_id");
    job["job_id"] = toStd(jobId);
    job["created_at"] = toStd(localStamp(now));
    job["updated_at"] = job["created_at"];

    // Held from placing the pictures until the work job is linked, so no other store change comes
    // between these steps.
    std::lock_guard lock(storeLock());
    QString copied;
    try {
        job["image_paths"] = placeImages(images, settings, jobId, taskId, root, copied);
        // An empty source_stem is a request to fill it in, and null means the job has none.
        // Registration 12345 gives 12345_20250203_141502_0a1b2c3d, the name resolve_saved_record
        // later looks for.
        if (job.contains("source_stem") && !job["source_stem"].is_null())
            job["source_stem"] = toStd(strOf(job, "regnum") + u'_' + jobId);
        const QString path = QDir(dashboard_dir(settings))
                                 .filePath(QStringLiteral("jobs/") + now.toString(QStringLiteral("yyyy-MM-dd")) + u'/'
                                           + jobId + QString::fromLatin1(JOB_SUFFIX));
        // The file is in place before the work job is told its path, so the link does not name a
        // file still to be written.
        writeFile(path, jobBytes(job), root);
        if (!taskId.isEmpty())
            jobs::store().update(taskId, {.review_job = path});
        return path;
    } catch (...) {
        removeFolder(copied);
        throw;
    }
}

} // namespace

// A blank setting means "specimens", and a relative one starts at the program's base folder. Links
// are resolved when the folder exists; until then the cleaned absolute path is returned.
// is_store_job_file compares canonical paths against this result.
QString storage_root(const settings::Settings& settings)
{
    QString setting = settings.specimen_dir().trimmed();
    if (setting.isEmpty())
        setting = QStringLiteral("specimens");
    if (QDir::isRelativePath(setting))
        setting = QDir(paths::get_base_dir()).filePath(setting);
    const QString resolved = QFileInfo(setting).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QFileInfo(setting).absoluteFilePath()) : resolved;
}

QString dashboard_dir(const settings::Settings& settings)
{
    return QDir(storage_root(settings)).filePath(QStringLiteral("_history/quillorbit_dashboard"));
}

QString review_image_dir(const settings::Settings& settings, const QString& jobId)
{
    return QDir(dashboard_dir(settings)).filePath(QStringLiteral("review/") + jobId);
}

// Every code but registration_missing, an empty one included, leads to review_required.
QString status_for_reason(const QString& reasonCode)
{
    return reasonCode == QLatin1String("registration_missing") ? QStringLiteral("not_saved")
                                                               : QStringLiteral("review_required");
}

// Translates on reading and leaves the file alone: a job stored as review_required with reason
// registration_missing counts as not_saved. It matters beyond display, because maintain_jobs
// expires not_saved jobs but keeps review_required ones.
QString effective_status(const Json& job)
{
    const QString status = strOf(job, "status");
    if (status == QLatin1String("review_required") && strOf(job, "reason_code") == QLatin1String("registration_missing"))
        return QStringLiteral("not_saved");
    return status;
}

// Records a candidate before its save is verified. The job starts as verifying and needs a later
// mark_saved or mark_review_required; otherwise reconcile_jobs reports it as interrupted once it
// is stale. The empty ID, stamps and source_stem are placeholders that writeNewJob fills. Outside
// a work job task_id is null, and the pictures are copied.
QString create_job(const SpecimenResult& candidate, const QList<QImage>& images, const settings::Settings& settings)
{
    const auto context = jobs::current();
    const Json form = candidate.toJson();
    Json job = Json::object();
    job["schema_version"] = 1;
    job["task_id"] = context ? Json(toStd(context->id)) : Json();
    job["job_id"] = "";
    job["created_at"] = "";
    job["updated_at"] = "";
    job["status"] = "verifying";
    job["reason_code"] = nullptr;
    job["reason"] = nullptr;
    job["regnum"] = toStd(candidate.regnum());
    job["test"] = form["test"];
    job["kind"] = form["kind"];
    job["clipboard_text"] = toStd(candidate.formatted_text());
    job["candidate"] = form;
    job["model"] = toStd(settings.current_model());
    job["image_paths"] = Json::array();
    job["saved_path"] = nullptr;
    job["source_stem"] = "";
    job["attempt_count"] = 1;
    job["issues"] = Json::array();
    return writeNewJob(std::move(job), images, settings);
}

// Records a problem for which there is no candidate. The status comes straight from the reason, so
// the job does not pass through verifying and reconcile_jobs leaves it alone. source_stem is null,
// which writeNewJob keeps, and attempt_count starts at 0, so a first mark_retrying makes it 1.
QString create_issue_job(const QList<QImage>& images, const settings::Settings& settings, const QString& reasonCode,
                         const QString& reason, const QString& clipboardText, const std::optional<QString>& regnum,
                         const std::optional<QString>& test)
{
    const auto context = jobs::current();
    Json job = Json::object();
    job["schema_version"] = 1;
    job["task_id"] = context ? Json(toStd(context->id)) : Json();
    job["job_id"] = "";
    job["created_at"] = "";
    job["updated_at"] = "";
    job["status"] = toStd(status_for_reason(reasonCode));
    job["reason_code"] = optText(reasonCode);
    job["reason"] = optText(reason);
    job["regnum"] = optText(regnum);
    job["test"] = optText(test);
    job["kind"] = nullptr;
    job["clipboard_text"] = toStd(clipboardText);
    job["candidate"] = nullptr;
    job["image_paths"] = Json::array();
    job["saved_path"] = nullptr;
    job["source_stem"] = nullptr;
    job["attempt_count"] = 0;
    job["issues"] = Json::array();
    return writeNewJob(std::move(job), images, settings);
}

// Each failure gives the same empty answer: a missing file, a link, too many bytes, broken JSON or
// a value that is no object. It does not check that the path belongs to the store;
// is_store_job_file does that.
std::optional<Json> read_job(const QString& path)
{
    try {
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            return std::nullopt;
        const Json job = json::parse(durable::read_regular_file(path, JOB_FILE_LIMIT));
        if (!job.is_object())
            return std::nullopt;
        Json withPath = job;
        // Added in memory so that later calls can find the file again; jobBytes takes it out
        // before writing.
        withPath["_job_path"] = toStd(info.absoluteFilePath());
        return withPath;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reading, merging and writing happen under one lock, so two updates cannot lose each other's
// fields. An unreadable job gives nothing, while a failed write throws.
std::optional<Json> update_job(const QString& path, const Json& changes)
{
    std::lock_guard lock(storeLock());
    std::optional<Json> job = read_job(path);
    if (!job)
        return std::nullopt;
    // Each key replaces the stored value whole: nested objects and arrays are not merged, and a
    // null is stored as null rather than removing the key. To append to a list, the caller passes
    // the complete new list, as add_review_comment does.
    for (const auto& [key, value] : changes.items())
        (*job)[key] = value;
    (*job)["updated_at"] = toStd(localStamp());
    // The job file lies below <root>/_history/quillorbit_dashboard/jobs/<date>/.
    const QString root = QFileInfo(path).absoluteDir().absoluteFilePath(QStringLiteral("../../../.."));
    // cleanPath folds the dots as text: /data/_history/quillorbit_dashboard/jobs/2025-02-03 with
    // four steps up gives /data. A different folder depth for jobs would need a different number
    // of steps.
    writeFile(path, jobBytes(*job), QDir::cleanPath(root));
    return job;
}

// An empty path means there is no job to mark and gives nothing. Without savedPath the stored
// saved_path is overwritten with null, and issues that are no array become an empty one.
std::optional<Json> mark_review_required(const QString& path, const QString& reasonCode, const QString& reason,
                                         const Json& issues, const std::optional<QString>& savedPath)
{
    if (path.isEmpty())
        return std::nullopt;
    return update_job(path, {{"status", toStd(status_for_reason(reasonCode))},
                             {"reason_code", toStd(reasonCode)},
                             {"reason", toStd(reason)},
                             {"issues", issues.is_array() ? issues : Json::array()},
                             {"saved_path", savedPath ? Json(toStd(*savedPath)) : Json()}});
}

// Clears the reason and issues of an earlier attempt along with setting the path. The pictures
// stay; discard_review_images removes them in a separate call.
std::optional<Json> mark_saved(const QString& path, const QString& savedPath)
{
    if (path.isEmpty())
        return std::nullopt;
    return update_job(path, {{"status", "saved"},
                             {"reason_code", nullptr},
                             {"reason", nullptr},
                             {"issues", Json::array()},
                             {"saved_path", toStd(savedPath)}});
}

// Reading the count and writing it back share one lock, so two retries starting together count as
// two. A missing count reads as 0 and becomes 1. The new updated_at also restarts the stale period
// that reconcile_jobs measures.
std::optional<Json> mark_retrying(const QString& path)
{
    std::lock_guard lock(storeLock());
    const std::optional<Json> job = read_job(path);
    if (!job)
        return std::nullopt;
    const qint64 attempts = json::intValue(*job, "attempt_count", 0);
    return update_job(path, {{"status", "verifying"},
                             {"reason_code", nullptr},
                             {"reason", nullptr},
                             {"issues", Json::array()},
                             {"attempt_count", attempts + 1}});
}

void discard_review_images(const QString& path, const settings::Settings& settings)
{
    std::lock_guard lock(storeLock());
    const QString jobId = job_id_of(path);
    if (jobId.isEmpty())
        return;
    const QString folder = review_image_dir(settings, jobId);
    // Just the private copies are deleted. A job that uses its work job's originals has no such
    // folder, so its image_paths stay and the pictures remain visible.
    if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
        removeFolder(folder);
        update_job(path, {{"image_paths", Json::array()}});
    }
}

// An empty result means the name lacks the job suffix. The characters of the ID are not checked
// here; callers that need that match the ID pattern themselves.
QString job_id_of(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    if (!name.endsWith(QLatin1String(JOB_SUFFIX)))
        return {};
    return name.left(name.size() - int(qstrlen(JOB_SUFFIX)));
}

// Accepts just <jobs>/<date>/<id> with the job suffix, as an absolute path to an existing regular
// file. Housekeeping asks this before it marks or moves a file.
bool is_store_job_file(const QString& path, const settings::Settings& settings)
{
    static const QRegularExpression datePattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f_]+$"));
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QFileInfo info(path);
    const QString jobsDir = QDir(dashboard_dir(settings)).filePath(QStringLiteral("jobs"));
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    // The parent's real location must equal the day folder of the same name below jobs. A path
    // that reaches a like-named folder elsewhere, or through a link, resolves differently and
    // fails.
    if (parent.isEmpty() || parent != QDir::cleanPath(QDir(jobsDir).filePath(info.dir().dirName())))
        return false;
    // A name without the job suffix gives an empty ID, which the pattern refuses because it wants
    // at least one character.
    if (!datePattern.match(info.dir().dirName()).hasMatch() || !idPattern.match(job_id_of(path)).hasMatch())
        return false;
    try {
        durable::refuse_links(path, storage_root(settings));
    } catch (const std::exception&) {
        return false;
    }
    return info.isFile() && !info.isSymLink();
}

std::optional<Json> find_job(const settings::Settings& settings, const QString& jobId)
{
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f_]+$"));
    // The pattern has no slash and no dot, so an ID joined into a path below cannot lead out of
    // its day folder.
    if (jobId.isEmpty() || !idPattern.match(jobId.toLower()).hasMatch())
        return std::nullopt;
    const QDir jobsDir(QDir(dashboard_dir(settings)).filePath(QStringLiteral("jobs")));
    // The day folders are tried one after another, oldest first, and the first readable match ends
    // the search.
    for (const QString& date : jobsDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (const auto job = read_job(jobsDir.filePath(date + u'/' + jobId + QString::fromLatin1(JOB_SUFFIX))))
            return job;
    }
    return std::nullopt;
}

// A missing file, or one without a rules array, reads as no rules. Entries keep their file order,
// oldest first, which build_feedback_prompt relies on when it keeps the last ones.
Json list_feedback_rules(const settings::Settings& settings)
{
    const auto data = json::readObjectFile(QDir(dashboard_dir(settings)).filePath(QString::fromLatin1(FEEDBACK_FILE)),
                                           json::GROWING_STATE_FILE_BYTES);
    if (!data || !data->contains("rules") || !(*data)["rules"].is_array())
        return Json::array();
    Json rules = Json::array();
    for (const Json& rule : (*data)["rules"])
        if (rule.is_object())
            rules.push_back(rule);
    return rules;
}

namespace {

// The first match wins, so the order decides: a text naming both DLCO and FeNO is pft. The text is
// case-folded first, so the searched words must be written in lower case. With no match the test
// name is the scope, and without one it is general.
QString scopeFrom(const QString& text, const QString& test)
{
    const QString folded = casefold(text);
    if (folded.contains(QLatin1String("fev1/fvc")) || folded.contains(QLatin1String("dlco")))
        return QStringLiteral("pft");
    if (folded.contains(QLatin1String("feno")))
        return QStringLiteral("feno");
    if (folded.contains(QLatin1String("mast")))
        return QStringLiteral("mast");
    if (folded.contains(QLatin1String("provocation test")))
        return QStringLiteral("bronchial_provocation");
    if (!test.trimmed().isEmpty())
        return test.trimmed();
    return QStringLiteral("general");
}

} // namespace

QString feedback_scope_for_candidate(const Json& candidate)
{
    return scopeFrom(strOf(candidate, "formatted_text"), strOf(candidate, "test"));
}

// Prefers the candidate's text, as feedback_scope_for_candidate does, so a rule made from a job
// meets later candidates of the same kind. An issue job has no candidate, so clipboard_text
// decides there.
QString feedback_scope_for_job(const Json& job)
{
    const Json& candidate = json::member(job, "candidate");
    QString text = strOf(candidate, "formatted_text");
    if (text.isEmpty())
        text = strOf(job, "clipboard_text");
    QString test = strOf(job, "test");
    if (test.isEmpty())
        test = strOf(candidate, "test");
    return scopeFrom(text, test);
}

// Returns an empty text when no rule is left, so the heading lines do not appear alone. Without a
// scope, rules of every scope are taken.
QString build_feedback_prompt(const settings::Settings& settings, const std::optional<QString>& scope)
{
    QList<Json> kept;
    for (const Json& rule : list_feedback_rules(settings)) {
        // A rule without an active field counts as active; it is skipped only when the field is
        // there and false.
        if (rule.contains("active") && !json::truthy(rule["active"]))
            continue;
        if (strOf(rule, "reason_code") == QLatin1String("registration_missing"))
            continue;
        QString ruleScope = strOf(rule, "scope");
        // A rule stored without a scope borrows that of its source job. If that job is no longer
        // in the store, the scope stays empty and a request for a named scope passes the rule
        // over.
        if (ruleScope.isEmpty() && !strOf(rule, "source_job_id").isEmpty()) {
            if (const auto source = find_job(settings, strOf(rule, "source_job_id")))
                ruleScope = feedback_scope_for_job(*source);
        }
        if (scope && ruleScope != *scope)
            continue;
        kept << rule;
    }
    // New rules are appended to the file, so keeping the tail keeps the newest. The numbering
    // below starts after this cut and runs from 1 without gaps.
    if (kept.size() > MAX_RULES_IN_PROMPT)
        kept = kept.mid(kept.size() - MAX_RULES_IN_PROMPT);
    if (kept.isEmpty())
        return {};
    QStringList lines = {
        QStringLiteral("[사용자가 명시적으로 승인한 재발 방지 규칙]"),
        QStringLiteral("아래 항목은 일반 판독/검증 규칙일 뿐 원본 이미지의 임상 근거가 아니다."),
        QStringLiteral("개별 환자 사실을 복사하거나 원본과 충돌하는 내용을 적용하지 말고, 해당 범위에만 적용한다."),
        QStringLiteral("각 규칙은 현재 출력 유형이 scope와 일치할 때만 적용하며 다른 CASE로 전파하지 않는다."),
        QStringLiteral("'추정 가능', '문제없음'처럼 넓은 표현도 현재 CASE의 명시적 계산·정규화·고정 템플릿 범위에서만 적용하며 "
                       "새로운 환자 사실을 만들지 않는다."),
        QStringLiteral("PCR 처음·마지막 행과 날짜·검체·이미지 근거 검증 같은 코드 기반 안전 게이트는 코멘트로 해제하지 않는다."),
    };
    int number = 0;
    for (const Json& rule : kept) {
        QStringList label;
        for (const char* key : {"scope", "reason_code", "test", "kind"}) {
            const QString value = strOf(rule, key);
            if (!value.isEmpty())
                label << QString::fromLatin1(key) + u'=' + value;
        }
        // The label and comment go in through one two-argument call, so a "%3" inside a label is
        // not taken for a placeholder. A line reads like "1. [scope=pft, reason_code=interrupted]
        // comment", with empty fields left out.
        lines << QStringLiteral("%1. [%2] %3")
                     .arg(++number)
                     .arg(label.isEmpty() ? QStringLiteral("general") : label.join(QStringLiteral(", ")),
                          strOf(rule, "comment").trimmed());
    }
    return lines.join(u'\n');
}

namespace {

// Both limits count from the newest file back, because list_jobs sorts before it cuts.
constexpr int RECONCILE_LIMIT = 2000;
constexpr int EXPIRY_LIMIT = 5000;
constexpr qint64 DAY_SECONDS = 86400;

QString jobsDir(const settings::Settings& settings) { return QDir(dashboard_dir(settings)).filePath(QStringLiteral("jobs")); }
QString trashDir(const settings::Settings& settings) { return QDir(dashboard_dir(settings)).filePath(QStringLiteral("trash")); }

// A stored time stamp, only with its UTC offset.
std::optional<QDateTime> stampTime(const QString& text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?([+-]\\d{2}:\\d{2}|Z)$"));
    // Without an offset Qt would read the text as local time, and the age would depend on the
    // machine's zone. So 2025-02-03T14:15:02 gives nothing, while the same with +09:00 is read.
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The pattern checks the shape alone; a date such as 2025-02-30 fits it and is caught here.
    if (!when.isValid())
        return std::nullopt;
    return when;
}

// A housekeeping setting: a whole number (or its text), zero or empty for
// the default, never below the floor; anything else fails the housekeeping.
qint64 wholeSetting(const settings::Settings& settings, settings::Key key, qint64 fallback, qint64 floor)
{
    using Form = settings::WrittenNumber::Form;
    // With default 60 and floor 1, as for the retention days: absent, null, 0 and blank text give
    // 60, 30.0 and " 30 " give 30, -5 gives 1, and 30.5 throws.
    const settings::WrittenNumber value = settings.number_as_written(key);
    const auto notWhole = [&value] {
        return InvalidValueError(QStringLiteral("%1 설정이 정수가 아닙니다.").arg(QString::fromLatin1(value.name)));
    };
    qint64 number = 0;
    if (value.form == Form::Absent || value.form == Form::Null) {
        number = 0;
    } else if (value.form == Form::Integer) {
        number = value.integer;
    } else if (value.form == Form::Real) {
        const double d = value.real;
        // The bound keeps the cast within qint64 and below 2^53, where a double still holds every
        // whole number exactly. The finite test comes first, so infinities and NaN are refused
        // too.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 1e15)
            throw notWhole();
        number = static_cast<qint64>(d);
    } else if (value.form == Form::Text) {
        const QString text = value.text.trimmed();
        bool ok = true;
        number = text.isEmpty() ? 0 : text.toLongLong(&ok);
        if (!ok)
            throw notWhole();
    } else {
        throw notWhole();
    }
    if (number == 0)
        return fallback;
    return std::max(number, floor);
}

qint64 retentionDays(const settings::Settings& settings)
{
    return wholeSetting(settings, settings::Key::ReviewRetentionDays, 60, 1);
}

void setModified(const QString& path, const QDateTime& when)
{
    // maintain_jobs measures the time in the trash by the modification time, and renaming a folder
    // does not refresh that. Without this call, pictures older than the trash period could be
    // purged in the same run that moved them.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.toSecsSinceEpoch());
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// review/<job id> → trash/<job id>, its time refreshed; nothing when the
// folder is absent or the target exists.
void moveReviewImagesToTrash(const settings::Settings& settings, const QString& jobId, const QDateTime& now)
{
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f_]+$"));
    // The ID becomes part of both paths, so it is checked before either is built.
    if (!idPattern.match(jobId).hasMatch())
        return;
    const QString folder = review_image_dir(settings, jobId);
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return;
    const QString target = QDir(trashDir(settings)).filePath(jobId);
    // exists follows links and says no for one whose target is gone, so links are asked about
    // separately. If the name is taken, the pictures stay where they are.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return;
    durable::make_folder(trashDir(settings), durable::patient(storage_root(settings)));
    if (std::rename(QFile::encodeName(folder).constData(), QFile::encodeName(target).constData()) != 0) {
        const int error = errno;
        throw durable::WriteError(QStringLiteral("검토용 사진을 휴지통으로 옮기지 못했습니다: ")
                                      + durable::cause_text(error),
                                  error);
    }
    setModified(target, now);
}

QString trimmedComment(const QString& comment)
{
    QString text = comment;
    // Nulls go before trimming, so a comment of nothing but nulls and blanks ends up empty and is
    // refused by add_review_comment.
    text.remove(QChar(u'\0'));
    return text.trimmed();
}

// Canonical path of an existing file or folder inside the root, else nothing.
std::optional<QString> insideRoot(const QString& path, const QString& root)
{
    if (path.isEmpty())
        return std::nullopt;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(root).canonicalFilePath();
    // The added slash keeps a sibling out: /data/specimens2/a does not lie in /data/specimens. The
    // root itself does not count as inside. Both sides are canonical, so a link that leads out of
    // the root fails.
    if (canonical.isEmpty() || base.isEmpty() || !canonical.startsWith(base + u'/'))
        return std::nullopt;
    return canonical;
}

// One path segment taken from a job file: no separators, no dot names.
bool plainSegment(const QString& text)
{
    return !text.isEmpty() && !text.contains(u'/') && !text.contains(u'\\') && !text.contains(QChar(u'\0'))
           && text != QLatin1String(".") && text != QLatin1String("..");
}

} // namespace

namespace {

// Every string of the listing form longer than this is its marked excerpt.
constexpr int LISTED_TEXT_CHARS = 4000;

// Shortens texts in place at any depth and tells whether any was cut.
bool cutLongTexts(Json& value)
{
    bool cut = false;
    if (value.is_string()) {
        // A UTF-8 text of at most that many bytes has at most that many characters.
        if (value.get_ref<const std::string&>().size() > size_t(LISTED_TEXT_CHARS)) {
            // The byte test avoids a conversion for most short texts, but bytes are not
            // characters: 1500 Korean syllables take 4500 bytes, get this far and are then left
            // whole.
            const QString text = QString::fromStdString(value.get<std::string>());
            if (text.size() > LISTED_TEXT_CHARS) {
                value = marked_excerpt(text, LISTED_TEXT_CHARS).toStdString();
                cut = true;
            }
        }
    } else if (value.is_structured()) {
        // The call stands before the "or", so the remaining items are still shortened after one
        // has been cut.
        for (Json& item : value)
            cut = cutLongTexts(item) || cut;
    }
    return cut;
}

// The listing form of a job file's bytes, or nothing when they are no job.
std::optional<Json> listedJob(const QString& path, const QByteArray& bytes)
{
    // The result is for reading only: writing it back would replace full texts with excerpts.
    // Changes therefore go by _job_path through update_job, which reads the whole file again.
    std::optional<Json> job;
    try {
        job = json::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!job->is_object())
        return std::nullopt;
    bool clipboardCut = false;
    // Cutting comes first in the condition, so each field is shortened whatever its name. The flag
    // records cuts in clipboard_text alone, so a reader can tell that this text is not whole.
    for (auto& [key, value] : job->items())
        if (cutLongTexts(value) && key == "clipboard_text")
            clipboardCut = true;
    (*job)[LISTED_CLIPBOARD_CUT] = clipboardCut;
    (*job)["_job_path"] = toStd(QFileInfo(path).absoluteFilePath());
    return job;
}

// The page asks for the list every few seconds and every listing also runs
// the housekeeping over thousands of files: a job file is parsed and cut to
// its listing form once, and again only when it is replaced or changed.
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    // The change time moves even when a program sets the modification time back, and the inode
    // differs when writeFile renames a new file into place, even at the same size.
    qint64 changedNs = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// lstat looks at the link itself, so a link, like a folder or a missing file, has no stamp and is
// not listed.
std::optional<FileStamp> stampOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, quint64(st.st_ino)};
}

// The file clock is coarse: a file changed in the last moments can change
// again without a new stamp. Until its stamp is that old, an entry keeps the
// bytes it was parsed from, and the file's bytes are compared each time.
bool settledStamp(const FileStamp& stamp)
{
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
    // The later of the two times counts. A file changed at 10.0 s is unsettled at 11.5 s and
    // settled at 12.5 s; a stamp in the future gives a negative age and stays unsettled.
    return nowNs - std::max(stamp.modifiedNs, stamp.changedNs) > 2'000'000'000;
}

struct ListedEntry {
    FileStamp stamp;
    QByteArray unsettledBytes; // empty once the stamp is settled
    // Failures are remembered too, so a file that does not parse is not parsed again at each
    // listing.
    std::optional<Json> job;   // nothing: the file did not read as a job
};

// Separate from storeLock, so a listing does not wait for a store change. It is held around the
// map alone, not while a file is read or parsed.
std::mutex& listedLock()
{
    static std::mutex lock;
    return lock;
}

std::map<QString, ListedEntry>& listedCache()
{
    static std::map<QString, ListedEntry> cache;
    return cache;
}

// For a file written at 0 s: a listing at 1 s parses it and keeps the bytes, one at 1.5 s reads
// and compares without parsing, one at 3 s compares a last time and drops the bytes, and later
// ones just check the stamp.
std::optional<Json> cachedListedJob(const QString& path)
{
    // The stamp must be taken before the bytes are read. If the file is replaced in between, the
    // new content is stored under the old stamp, and the next call sees a different stamp and
    // reads again. The other order could keep old content under a new stamp.
    const std::optional<FileStamp> stamp = stampOf(path);
    if (!stamp)
        return std::nullopt;
    const bool settled = settledStamp(*stamp);
    {
        std::lock_guard guard(listedLock());
        const auto found = listedCache().find(path);
        if (found != listedCache().end() && found->second.stamp == *stamp && found->second.unsettledBytes.isEmpty())
            return found->second.job;
    }
    QByteArray bytes;
    try {
        bytes = durable::read_regular_file(path, JOB_FILE_LIMIT);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    {
        std::lock_guard guard(listedLock());
        const auto found = listedCache().find(path);
        // Same stamp and same bytes: the parsed job still holds. Once the stamp has settled, the
        // kept bytes are dropped and later calls end at the first lookup.
        if (found != listedCache().end() && found->second.stamp == *stamp && found->second.unsettledBytes == bytes) {
            if (settled)
                found->second.unsettledBytes.clear();
            return found->second.job;
        }
    }
    std::optional<Json> job = listedJob(path, bytes);
    std::lock_guard guard(listedLock());
    listedCache()[path] = ListedEntry{*stamp, settled ? QByteArray() : bytes, job};
    return job;
}

// Entries of files no longer listed go, once a listing has seen every file.
void forgetUnlisted(const QStringList& paths)
{
    std::lock_guard guard(listedLock());
    // A set, so that checking thousands of entries does not search the whole list for each.
    const QSet<QString> kept(paths.begin(), paths.end());
    std::erase_if(listedCache(), [&](const auto& entry) { return !kept.contains(entry.first); });
}

} // namespace

QList<Json> list_jobs(const settings::Settings& settings, int limit)
{
    QList<Json> out;
    const QDir jobs(jobsDir(settings));
    if (!jobs.exists())
        return out;
    QStringList paths;
    for (const QString& date : jobs.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QDir folder(jobs.filePath(date));
        for (const QString& name :
             folder.entryList({QStringLiteral("*") + QString::fromLatin1(JOB_SUFFIX)}, QDir::Files | QDir::NoSymLinks))
            paths << folder.filePath(name);
    }
    // Day folders and IDs both begin with the time, so descending text order puts the newest first
    // and the cut below keeps the newest files without opening any.
    std::sort(paths.begin(), paths.end(), std::greater<QString>());
    // Decided before the cut. After a shortened listing the cache must not be cleaned, or the
    // older entries that a longer listing needs would be parsed anew each time. A limit of 0 or
    // less counts as 1.
    const bool everyFile = paths.size() <= std::max(1, limit);
    paths = paths.mid(0, std::max(1, limit));
    // Files that do not read as jobs are left out, so the result can be shorter than the limit
    // even when more files exist.
    for (const QString& path : paths)
        if (auto job = cachedListedJob(path))
            out << std::move(*job);
    if (everyFile)
        forgetUnlisted(paths);
    // Orders by the stored creation time, compared as text; jobs with equal stamps keep the path
    // order from above.
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return strOf(a, "created_at") > strOf(b, "created_at");
    });
    return out;
}

// Counts just the jobs it is given, so a shortened list gives smaller numbers. Resolved jobs
// appear in no count.
Json summary(const QList<Json>& jobs, const QDateTime& now)
{
    const QString today = now.toString(QStringLiteral("yyyy-MM-dd"));
    int review = 0, notSaved = 0, verifying = 0, savedToday = 0;
    for (const Json& job : jobs) {
        const QString status = effective_status(job);
        if (status == QLatin1String("review_required"))
            ++review;
        else if (status == QLatin1String("not_saved"))
            ++notSaved;
        else if (status == QLatin1String("verifying"))
            ++verifying;
        else if (status == QLatin1String("saved") && strOf(job, "updated_at").startsWith(today))
            ++savedToday;
    }
    // The four keys are present even when their count is 0.
    Json out = Json::object();
    out["review_required"] = review;
    out["not_saved"] = notSaved;
    out["verifying"] = verifying;
    out["saved_today"] = savedToday;
    return out;
}

std::optional<Json> mark_resolved(const QString& path, const settings::Settings& settings)
{
    std::lock_guard lock(storeLock());
    storage::require_storage();
    if (!read_job(path))
        return std::nullopt;
    // The status is saved before the pictures move. If the move throws, the job is already
    // resolved and image_paths still names the pictures; they are taken off the list only after a
    // move that did not throw.
    if (!update_job(path, {{"status", "resolved"}, {"resolved_at", toStd(localStamp())}}))
        return std::nullopt;
    moveReviewImagesToTrash(settings, job_id_of(path), QDateTime::currentDateTime());
    // Emptied also for a job that used its work job's originals; those files themselves stay in
    // place.
    update_job(path, {{"image_paths", Json::array()}});
    return read_job(path);
}

std::optional<Json> add_review_comment(const QString& path, const settings::Settings& settings, const QString& comment, bool promote)
{
    const QString text = trimmedComment(comment);
    if (text.isEmpty())
        throw InvalidValueError(QStringLiteral("검토 코멘트를 입력하세요."));
    // Counts code points rather than QString units, so a character outside the basic plane, such
    // as an emoji, counts as one and not two.
    if (text.toUcs4().size() > MAX_COMMENT_CHARS)
        throw InvalidValueError(QStringLiteral("검토 코멘트는 2000자 이하로 입력하세요."));

    // Held from reading the job to writing the comment, so neither a rule nor a comment added by
    // another thread in between is lost.
    std::lock_guard lock(storeLock());
    storage::require_storage();
    const std::optional<Json> job = read_job(path);
    if (!job)
        return std::nullopt;
    // Stays null for a comment that is not promoted, and is stored that way in the note.
    Json ruleId;
    if (promote) {
        if (!json::member(*job, "source_auto").is_null())
            throw InvalidValueError(QString::fromUtf8(CUSTOM_AUTO_FEEDBACK_PENDING));
        static const QRegularExpression registrationLike(QStringLiteral("(?<![0-9])[0-9]{5,8}(?![0-9])"));
        // Finds a run of five to eight digits with no digit beside it: 1234567 is refused, while
        // 1234, 123456789 and the parts of 2025-02-03 pass. It throws before anything is written,
        // so the comment is not stored either.
        if (registrationLike.match(text).hasMatch())
            throw InvalidValueError(
                QStringLiteral("등록번호로 보이는 5~8자리 숫자를 제거한 뒤 향후 규칙으로 저장하세요."));
        const Json reasonCode = json::member(*job, "reason_code");
        const Json test = json::member(*job, "test");
        const Json kind = json::member(*job, "kind");
        const QString scope = feedback_scope_for_job(*job);
        Json rules = list_feedback_rules(settings);
        // Searches from the newest rule back for an active one with the same reason, test, kind,
        // scope and text, and reuses its ID. Promoting the same comment twice thus adds no second
        // rule, while an inactive match does not count.
        for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
            const Json& rule = *it;
            if (rule.contains("active") && !json::truthy(rule["active"]))
                continue;
            if (json::member(rule, "reason_code") == reasonCode && json::member(rule, "test") == test
                && json::member(rule, "kind") == kind && strOf(rule, "scope") == scope
                && strOf(rule, "comment").trimmed() == text) {
                ruleId = json::member(rule, "rule_id");
                break;
            }
        }
        if (ruleId.is_null()) {
            const QDateTime now = QDateTime::currentDateTime();
            Json rule = Json::object();
            rule["rule_id"] = toStd(QStringLiteral("rule_") + now.toString(QStringLiteral("yyyyMMdd_HHmmss")) + u'_' + hex(6));
            rule["created_at"] = toStd(localStamp(now));
            rule["active"] = true;
            rule["source_job_id"] = json::member(*job, "job_id");
            rule["reason_code"] = reasonCode;
            rule["test"] = test;
            rule["kind"] = kind;
            rule["scope"] = toStd(scope);
            rule["comment"] = toStd(text);
            rules.push_back(rule);
            Json file = Json::object();
            file["schema_version"] = 1;
            file["rules"] = rules;
            // The rule is written before the note, because the note carries its ID. If this write
            // throws, the job file is unchanged.
            writeFile(QDir(dashboard_dir(settings)).filePath(QString::fromLatin1(FEEDBACK_FILE)), dumps_record(file),
                      storage_root(settings));
            ruleId = rule["rule_id"];
        }
    }
    const QDateTime now = QDateTime::currentDateTime();
    Json note = Json::object();
    note["comment_id"] = toStd(QStringLiteral("note_") + now.toString(QStringLiteral("yyyyMMdd_HHmmss")) + u'_' + hex(6));
    note["created_at"] = toStd(localStamp(now));
    note["comment"] = toStd(text);
    note["promoted_rule_id"] = ruleId;
    // A missing or malformed list is replaced by a new one; otherwise the note goes at the end,
    // after the earlier comments.
    Json comments = json::member(*job, "review_comments");
    if (!comments.is_array())
        comments = Json::array();
    comments.push_back(note);
    return update_job(path, {{"review_comments", comments}});
}

// Tells whether the path lies in the job's private picture folder. True does not mean that the
// file exists: a missing path inside the folder also passes, unless it is a link with no target.
bool is_review_image_path(const Json& job, const QString& path, const settings::Settings& settings)
{
    const QString jobId = strOf(job, "job_id").isEmpty() ? job_id_of(strOf(job, "_job_path")) : strOf(job, "job_id");
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f_]+$"));
    if (!idPattern.match(jobId).hasMatch() || path.isEmpty())
        return false;
    const QString folder = QDir::cleanPath(review_image_dir(settings, jobId));
    // Cleaning folds ".." before the comparison, so a path that starts in the folder and climbs
    // out of it fails the text test.
    const QString candidate = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (candidate != folder && !candidate.startsWith(folder + u'/'))
        return false;
    // Through links the path may still lead elsewhere.
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    if (canonical.isEmpty())
        return !QFileInfo(candidate).isSymLink();
    return !canonicalFolder.isEmpty() && (canonical == canonicalFolder || canonical.startsWith(canonicalFolder + u'/'));
}

// Looks first where the record's own name puts it, then at the stored saved_path, then in the
// state file. The first existing hit inside the storage root wins, and each hit is returned as a
// canonical path.
std::optional<QString> resolve_saved_record(const Json& job, const settings::Settings& settings)
{
    const QString root = storage_root(settings);
    const QString regnum = strOf(job, "regnum");
    const QString stem = strOf(job, "source_stem");
    const QDir base(root);
    if (plainSegment(regnum) && plainSegment(stem)) {
        const QString own = regnum + u'/' + stem;
        // For registration 12345 and stem S the places are 12345/S.json, 12345/S/result.json and
        // the same two below _processed.
        const QStringList places = {own + QStringLiteral(".json"), own + QStringLiteral("/result.json"),
                                    QStringLiteral("_processed/") + own + QStringLiteral(".json"),
                                    QStringLiteral("_processed/") + own + QStringLiteral("/result.json")};
        for (const QString& relative : places) {
            if (QFileInfo(base.filePath(relative)).isFile())
                if (const auto found = insideRoot(base.filePath(relative), root))
                    return found;
        }
    }
    const QString saved = strOf(job, "saved_path");
    if (!saved.isEmpty() && QDir::isAbsolutePath(saved) && QFileInfo::exists(saved))
        if (const auto found = insideRoot(saved, root))
            return found;
    if (plainSegment(stem)) {
        // The folder that holds the storage root: for /data/specimens the state file is
        // /data/_private/specimen_state.json. Relative paths in it also start from /data.
        const QDir holder = QFileInfo(root).absoluteDir();
        try {
            const QString statePath = holder.filePath(QStringLiteral("_private/specimen_state.json"));
            QByteArray bytes = durable::read_regular_file(statePath, JOB_FILE_LIMIT);
            if (bytes.startsWith("\xEF\xBB\xBF"))
                bytes.remove(0, 3);
            const Json state = json::parse(bytes);
            const Json& entry = json::member(state, toStd(stem).c_str());
            QStringList candidates;
            const Json& archived = json::member(entry, "archive_files");
            if (archived.is_array())
                for (const Json& item : archived)
                    if (item.is_string())
                        candidates << toQ(item.get<std::string>());
            if (json::member(entry, "moved_to").is_string())
                candidates << strOf(entry, "moved_to");
            // Archived files are tried before moved_to. An absolute entry is taken as written, but
            // it too must resolve to a place inside the root.
            for (const QString& relative : candidates) {
                if (relative.isEmpty() || relative.contains(QChar(u'\0')))
                    continue;
                const QString path = QDir::isAbsolutePath(relative) ? relative : holder.filePath(relative);
                if (QFileInfo::exists(path))
                    if (const auto found = insideRoot(path, root))
                        return found;
            }
        } catch (const std::exception&) {
            // A missing or unreadable state file is no record.
        }
    }
    return std::nullopt;
}

// Turns jobs left in verifying into review cases with the reason interrupted and returns how many
// it changed.
int reconcile_jobs(const settings::Settings& settings, const QDateTime& now)
{
    const qint64 stale = wholeSetting(settings, settings::Key::ReviewStaleSeconds, 600, 60);
    int count = 0;
    for (const Json& job : list_jobs(settings, RECONCILE_LIMIT)) {
        if (strOf(job, "status") != QLatin1String("verifying"))
            continue;
        const std::optional<QDateTime> updated = stampTime(strOf(job, "updated_at"));
        // With the default of 600 seconds, a job last updated exactly 600 seconds ago is left
        // alone and one of 601 is marked. A stamp that cannot be read counts as stale, so such a
        // job does not stay in verifying for good.
        if (updated && updated->secsTo(now) <= stale)
            continue;
        const QString path = strOf(job, "_job_path");
        if (!is_store_job_file(path, settings))
            continue;
        if (mark_review_required(path, QStringLiteral("interrupted"),
                                 QStringLiteral("저장 검증이 완료되지 않은 채 중단되었습니다.")))
            ++count;
    }
    return count;
}

// Runs in a fixed order: stalled jobs are marked, expired ones go to the trash, then old trash is
// deleted. Without storage permission it does nothing and returns the counts as they start.
HousekeepingCounts maintain_jobs(const settings::Settings& settings, const QDateTime& now)
{
    HousekeepingCounts counts;
    if (!storage::storage_allowed())
        return counts;
    // Settings are checked before anything changes.
    const qint64 retention = retentionDays(settings) * DAY_SECONDS;
    const qint64 trashPeriod = wholeSetting(settings, settings::Key::ReviewTrashDays, 7, 1) * DAY_SECONDS;
    counts.interrupted = reconcile_jobs(settings, now);

    const QString root = storage_root(settings);
    for (const Json& job : list_jobs(settings, EXPIRY_LIMIT)) {
        const QString status = effective_status(job);
        // Jobs that still wait for the user or for verification do not expire, however old. One
        // that was just marked interrupted is now review_required and stays as well.
        if (status != QLatin1String("saved") && status != QLatin1String("resolved")
            && status != QLatin1String("not_saved"))
            continue;
        const std::optional<QDateTime> updated = stampTime(strOf(job, "updated_at"));
        const QString path = strOf(job, "_job_path");
        // A job of exactly the retention period expires: 60 days are 5184000 seconds. Unlike in
        // reconcile_jobs, an unreadable stamp keeps the job where it is, since here the step leads
        // to deletion.
        if (!updated || updated->secsTo(now) < retention || !is_store_job_file(path, settings))
            continue;
        try {
            // The lock and the try block cover one job at a time, so other store calls get their
            // turn and one failure does not stop the rest.
            std::lock_guard lock(storeLock());
            const QString jobId = job_id_of(path);
            // Must come before the folder is made below: the pictures move by renaming their
            // folder to this same target, and that step does nothing when the target already
            // exists.
            moveReviewImagesToTrash(settings, jobId, now);
            const QString target = QDir(trashDir(settings)).filePath(jobId);
            durable::make_folder(target, durable::patient(root));
            durable::refuse_links(target, root);
            QString name = QFileInfo(path).fileName();
            // Renaming would silently replace a file of the same name in the trash, so a taken
            // name gets six random digits.
            if (QFileInfo::exists(QDir(target).filePath(name)) || QFileInfo(QDir(target).filePath(name)).isSymLink())
                name = jobId + u'_' + hex(6) + QString::fromLatin1(JOB_SUFFIX);
            if (std::rename(QFile::encodeName(path).constData(),
                            QFile::encodeName(QDir(target).filePath(name)).constData())
                != 0) {
                QO_LOG_WARNING(QStringLiteral("Could not move an expired review job to the trash"));
                continue;
            }
            // Starts the trash period now, also when the folder was already there from an earlier
            // mark_resolved.
            setModified(target, now);
            // rmdir removes just an empty folder, so the day folder goes with its last job and
            // otherwise stays.
            QDir().rmdir(QFileInfo(path).absolutePath());
            ++counts.expired;
        } catch (const std::exception& e) {
            (void)e;
            QO_LOG_WARNING(QStringLiteral("Could not expire a review job"));
        }
    }

    const QDir trash(trashDir(settings));
    if (trash.exists() && !QFileInfo(trash.path()).isSymLink()) {
        // Hidden and System are asked for so that dot files and links without a target are purged
        // as well.
        for (const QString& name : trash.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            const QString entry = trash.filePath(name);
            struct stat info {};
            if (::lstat(QFile::encodeName(entry).constData(), &info) != 0)
                continue;
            // With the default of 7 days, an entry of exactly 604800 seconds stays and one of
            // 604801 goes.
            if (now.toSecsSinceEpoch() - static_cast<qint64>(info.st_mtime) <= trashPeriod)
                continue;
            // The type comes from lstat, so a link to a folder counts as no folder: the link is
            // removed and what it points to is kept.
            const bool removed = S_ISDIR(info.st_mode) ? QDir(entry).removeRecursively() : QFile::remove(entry);
            if (removed)
                ++counts.trash_purged;
        }
    }
    return counts;
}

} // namespace qo::records::review
