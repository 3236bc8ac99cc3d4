#include "core/records/review_store.h"

#include "base/case_fold.h"
#include "base/durable_file.h"
#include "core/jobs/storage_folder.h"
#include "core/jobs/task_store.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace qo::records::review {

namespace {

constexpr qint64 JOB_FILE_LIMIT = 16 * 1024 * 1024;

std::recursive_mutex& storeLock()
{
    static std::recursive_mutex lock;
    return lock;
}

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
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+')
           + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray jobBytes(const Json& job)
{
    Json written = job;
    written.erase("_job_path");
    return dumps_record(written);
}

// Hidden sibling, then one rename over the target.
void writeFile(const QString& path, const QByteArray& data, const QString& root)
{
    storage::require_storage();
    const durable::Place place = durable::patient(root);
    const QFileInfo target(path);
    durable::make_folder(target.absolutePath(), place);
    durable::refuse_links(path, root);
    const QString tmp = QDir(target.absolutePath()).filePath(QLatin1Char('.') + target.fileName() + u'.' + hex(6)
                                                             + QStringLiteral(".tmp"));
    durable::write_file(tmp, data, place);
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        QFile::remove(tmp);
        throw durable::WriteError(QStringLiteral("검토 작업 파일을 저장하지 못했습니다: ") + durable::cause_text(error),
                                  error);
    }
}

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

Json optText(const std::optional<QString>& value)
{
    return value && !value->isEmpty() ? Json(toStd(*value)) : Json();
}

// The work job's durable originals capture_p1.png … when it keeps them all.
std::optional<QStringList> workJobOriginals(const QString& taskId, const Json& settings, qsizetype count)
{
    const std::optional<Json> task = jobs::store().get(taskId);
    if (!task || !json::truthy(json::member(*task, "durable")))
        return std::nullopt;
    const std::optional<QString> archive = jobs::history_archive_dir(settings);
    if (!archive)
        return std::nullopt;
    const QDir folder(QDir(*archive).filePath(QStringLiteral("work_records/") + taskId));
    QStringList paths;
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
Json placeImages(const QList<QImage>& images, const Json& settings, const QString& jobId, const QString& taskId,
                 const QString& root, QString& copiedFolder)
{
    if (!taskId.isEmpty()) {
        if (const auto originals = workJobOriginals(taskId, settings, images.size()))
            return json::stringArray(*originals);
    }
    const QString folder = review_image_dir(settings, jobId);
    const durable::Place place = durable::patient(root);
    durable::make_folder(folder, place);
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
    if (folder.isEmpty())
        return;
    const QFileInfo info(folder);
    if (info.isDir() && !info.isSymLink())
        QDir(folder).removeRecursively();
}

// Creates a job file from the fields; the work job is linked afterwards.
QString writeNewJob(Json job, const QList<QImage>& images, const Json& settings)
{
    storage::require_storage();
    const QString root = storage_root(settings);
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobId = now.toString(QStringLiteral("yyyyMMdd_HHmmss")) + u'_' + hex(8);
    const QString taskId = strOf(job, "task_id");
    job["job_id"] = toStd(jobId);
    job["created_at"] = toStd(localStamp(now));
    job["updated_at"] = job["created_at"];

    std::lock_guard lock(storeLock());
    QString copied;
    try {
        job["image_paths"] = placeImages(images, settings, jobId, taskId, root, copied);
        if (job.contains("source_stem") && !job["source_stem"].is_null())
            job["source_stem"] = toStd(strOf(job, "regnum") + u'_' + jobId);
        const QString path = QDir(dashboard_dir(settings))
                                 .filePath(QStringLiteral("jobs/") + now.toString(QStringLiteral("yyyy-MM-dd")) + u'/'
                                           + jobId + QString::fromLatin1(JOB_SUFFIX));
        writeFile(path, jobBytes(job), root);
        if (!taskId.isEmpty())
            jobs::store().update(taskId, {{"review_job", toStd(path)}});
        return path;
    } catch (...) {
        removeFolder(copied);
        throw;
    }
}

} // namespace

QString storage_root(const Json& settings)
{
    QString setting = json::stringValue(settings, "specimen_dir").trimmed();
    if (setting.isEmpty())
        setting = QStringLiteral("specimens");
    if (QDir::isRelativePath(setting))
        setting = QDir(paths::get_base_dir()).filePath(setting);
    const QString resolved = QFileInfo(setting).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QFileInfo(setting).absoluteFilePath()) : resolved;
}

QString dashboard_dir(const Json& settings)
{
    return QDir(storage_root(settings)).filePath(QStringLiteral("_history/quillorbit_dashboard"));
}

QString review_image_dir(const Json& settings, const QString& jobId)
{
    return QDir(dashboard_dir(settings)).filePath(QStringLiteral("review/") + jobId);
}

QString status_for_reason(const QString& reasonCode)
{
    return reasonCode == QLatin1String("registration_missing") ? QStringLiteral("not_saved")
                                                               : QStringLiteral("review_required");
}

QString effective_status(const Json& job)
{
    const QString status = strOf(job, "status");
    if (status == QLatin1String("review_required") && strOf(job, "reason_code") == QLatin1String("registration_missing"))
        return QStringLiteral("not_saved");
    return status;
}

QString create_job(const SpecimenResult& candidate, const QList<QImage>& images, const Json& settings)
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
    job["model"] = toStd(settings::current_model(settings));
    job["image_paths"] = Json::array();
    job["saved_path"] = nullptr;
    job["source_stem"] = "";
    job["attempt_count"] = 1;
    job["issues"] = Json::array();
    return writeNewJob(std::move(job), images, settings);
}

QString create_issue_job(const QList<QImage>& images, const Json& settings, const QString& reasonCode,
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
        withPath["_job_path"] = toStd(info.absoluteFilePath());
        return withPath;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> update_job(const QString& path, const Json& changes)
{
    std::lock_guard lock(storeLock());
    std::optional<Json> job = read_job(path);
    if (!job)
        return std::nullopt;
    for (const auto& [key, value] : changes.items())
        (*job)[key] = value;
    (*job)["updated_at"] = toStd(localStamp());
    // The job file lies below <root>/_history/quillorbit_dashboard/jobs/<date>/.
    const QString root = QFileInfo(path).absoluteDir().absoluteFilePath(QStringLiteral("../../../.."));
    writeFile(path, jobBytes(*job), QDir::cleanPath(root));
    return job;
}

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

void discard_review_images(const QString& path, const Json& settings)
{
    std::lock_guard lock(storeLock());
    const QString jobId = job_id_of(path);
    if (jobId.isEmpty())
        return;
    const QString folder = review_image_dir(settings, jobId);
    if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
        removeFolder(folder);
        update_job(path, {{"image_paths", Json::array()}});
    }
}

QString job_id_of(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    if (!name.endsWith(QLatin1String(JOB_SUFFIX)))
        return {};
    return name.left(name.size() - int(qstrlen(JOB_SUFFIX)));
}

bool is_store_job_file(const QString& path, const Json& settings)
{
    static const QRegularExpression datePattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f_]+$"));
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QFileInfo info(path);
    const QString jobsDir = QDir(dashboard_dir(settings)).filePath(QStringLiteral("jobs"));
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty() || parent != QDir::cleanPath(QDir(jobsDir).filePath(info.dir().dirName())))
        return false;
    if (!datePattern.match(info.dir().dirName()).hasMatch() || !idPattern.match(job_id_of(path)).hasMatch())
        return false;
    try {
        durable::refuse_links(path, storage_root(settings));
    } catch (const std::exception&) {
        return false;
    }
    return info.isFile() && !info.isSymLink();
}

std::optional<Json> find_job(const Json& settings, const QString& jobId)
{
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f_]+$"));
    if (jobId.isEmpty() || !idPattern.match(jobId.toLower()).hasMatch())
        return std::nullopt;
    const QDir jobsDir(QDir(dashboard_dir(settings)).filePath(QStringLiteral("jobs")));
    for (const QString& date : jobsDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (const auto job = read_job(jobsDir.filePath(date + u'/' + jobId + QString::fromLatin1(JOB_SUFFIX))))
            return job;
    }
    return std::nullopt;
}

Json list_feedback_rules(const Json& settings)
{
    const auto data = json::readObjectFile(QDir(dashboard_dir(settings)).filePath(QString::fromLatin1(FEEDBACK_FILE)));
    if (!data || !data->contains("rules") || !(*data)["rules"].is_array())
        return Json::array();
    Json rules = Json::array();
    for (const Json& rule : (*data)["rules"])
        if (rule.is_object())
            rules.push_back(rule);
    return rules;
}

namespace {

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

QString build_feedback_prompt(const Json& settings, const std::optional<QString>& scope)
{
    QList<Json> kept;
    for (const Json& rule : list_feedback_rules(settings)) {
        if (rule.contains("active") && !json::truthy(rule["active"]))
            continue;
        if (strOf(rule, "reason_code") == QLatin1String("registration_missing"))
            continue;
        QString ruleScope = strOf(rule, "scope");
        if (ruleScope.isEmpty() && !strOf(rule, "source_job_id").isEmpty()) {
            if (const auto source = find_job(settings, strOf(rule, "source_job_id")))
                ruleScope = feedback_scope_for_job(*source);
        }
        if (scope && ruleScope != *scope)
            continue;
        kept << rule;
    }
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
        lines << QStringLiteral("%1. [%2] %3")
                     .arg(++number)
                     .arg(label.isEmpty() ? QStringLiteral("general") : label.join(QStringLiteral(", ")),
                          strOf(rule, "comment").trimmed());
    }
    return lines.join(u'\n');
}

} // namespace qo::records::review
