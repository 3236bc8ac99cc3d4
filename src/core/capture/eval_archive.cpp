/*
 * Writes one finished model run to disk as a self-contained record folder: the page images, the
 * prompt entry, the output text, the result and a manifest describing them. save_debug_artifacts
 * does the work and gets its root from eval_archive_dir; the small helpers encode images,
 * timestamps and optional result fields. The folder is created first, then the content files, and
 * the manifest comes last because it carries the file names and the prompt hash gathered on the
 * way. Failures surface as exceptions, which end in the log rather than at the caller.
 */
#include "core/capture/eval_archive.h"

#include "base/build_config.h"
#include "base/durable_file.h"
#include "base/sha256_hex.h"
#include "core/jobs/task_store.h"
#include "core/records/specimen_models.h"
#include "platform/platform.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/yaml.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <chrono>

namespace qo::capture {

namespace {

QByteArray prettyJson(const Json& value) { return records::dumps_record(value); }

// Encodes in memory so the caller can hand finished bytes to the durable writer. A null image or a
// failed encode throws, which ends the whole record instead of leaving an empty picture in it.
QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        throw OsError(QStringLiteral("사진을 PNG로 저장하지 못했습니다."));
    return bytes;
}

// Local time with its UTC offset as four digits and no colon. The sign is chosen separately and
// the digits come from the absolute value: -12600 seconds is 210 minutes, so 3 and 30, giving
// "-0330"; 32400 gives "+0900".
QString offsetStamp(const QDateTime& now)
{
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+')
           + QStringLiteral("%1%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Yields JSON null when the result is not an object or lacks the key, so the manifest keeps the
// same keys for every run.
Json fromResult(const Json& result, const char* key)
{
    return result.is_object() && result.contains(key) ? result[key] : Json();
}

} // namespace

// The first source that gives a path wins: the configured folder, then the local application data
// folder, then a sibling of the base directory. Nothing is created here.
QString eval_archive_dir(const settings::Settings& settings)
{
    const QString configured = settings.eval_archive_dir().value_or(QString());
    if (!configured.isEmpty()) {
        const QString expanded = paths::expand_user_path(configured, QDir::homePath());
        // A relative setting is resolved against the base directory, so the archive does not move
        // with the process's working directory.
        return QDir::isAbsolutePath(expanded) ? QDir::cleanPath(expanded)
                                              : QDir::cleanPath(QDir(paths::get_base_dir()).filePath(expanded));
    }
    const QString local = platform::current().localAppDataDir();
    if (!local.isEmpty())
        return QDir(local).filePath(QStringLiteral("Quillorbit-EvalArchive"));
    const QDir base(paths::get_base_dir());
    return QDir::cleanPath(base.absoluteFilePath(QStringLiteral("../Quillorbit-EvalArchive")));
}

// The checks sit inside the try as well, so an exception from reading the settings is also only
// logged. A record that fails halfway is not removed; its folder then stays without a complete
// manifest.
void save_debug_artifacts(const QList<QImage>& images, const Json& entry, const QString& text, const Json& result,
                          const settings::Settings& settings)
{
    try {
        // Returns before anything touches the disk when a job is current, storage is not allowed
        // or the setting is off.
        if (jobs::current() || !storage::storage_allowed() || !settings.save_eval_archive())
            return;
        const QString root = eval_archive_dir(settings);
        if (!QDir().mkpath(root))
            throw OsError(QStringLiteral("평가 보관 폴더를 만들지 못했습니다."));
        const durable::Place place = durable::patient(root);

        const QDateTime now = QDateTime::currentDateTime();
        // The steady clock supplies nine digits that help tell records of the same second apart;
        // they are not the fraction of the wall-clock second before them. A count of 5000000042
        // gives "000000042".
        const qint64 nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        const QString recordId = QStringLiteral("EA-%1-%2-%3")
                                     .arg(now.toString(QStringLiteral("yyyyMMdd_HHmmss")))
                                     .arg(nanos % 1000000000, 9, 10, QLatin1Char('0'))
                                     .arg(QRandomGenerator::global()->bounded(0x1000000), 6, 16, QLatin1Char('0'));
        const QDir folder(QDir(root).filePath(recordId));
        // Runs before the folder is made, so the link check precedes every write below it.
        durable::refuse_links(folder.path(), root);
        // An existing folder of the same name counts as a failure, so two records never share one.
        if (folder.exists() || !QDir(root).mkdir(recordId) || !folder.mkdir(QStringLiteral("input")))
            throw OsError(QStringLiteral("평가 보관 기록 폴더를 만들지 못했습니다."));
        // Access is narrowed to the owner while the folder holds only the empty input directory,
        // before any patient content is written.
        QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QStringList imageFiles;
        for (qsizetype i = 0; i < images.size(); ++i) {
            // Page numbers start at 1, so the first image becomes input/p1.png. The name is
            // relative to the record folder and goes into the manifest in that form.
            const QString name = QStringLiteral("input/p%1.png").arg(i + 1);
            durable::write_file(folder.filePath(name), pngBytes(images.at(i)), place);
            imageFiles << name;
        }
        // The dumped bytes are kept because the manifest hashes these same bytes; hashing a second
        // dump could drift from what prompt.yaml holds. An entry that is not an object is stored
        // as an empty one.
        const QByteArray prompt = yaml::dump(entry.is_object() ? entry : Json::object());
        durable::write_file(folder.filePath(QStringLiteral("prompt.yaml")), prompt, place);
        durable::write_file(folder.filePath(QStringLiteral("output.txt")), text.toUtf8(), place);
        durable::write_file(folder.filePath(QStringLiteral("result.json")), prettyJson(result), place);

        const Json& diagnostics = json::member(result, "diagnostics");
        Json model = json::member(diagnostics, "model");
        // The model named in the run's own diagnostics takes precedence; the current setting fills
        // in only when that is missing, not a string or empty.
        if (!model.is_string() || model.get<std::string>().empty())
            model = toStd(settings.current_model());
        QString mode = json::stringValue(json::member(result, "prompt_identity"), "mode");
        if (mode.isEmpty())
            mode = QStringLiteral("default");
        Json names = Json::array();
        const Json& calls = json::member(result, "function_calls");
        if (calls.is_array())
            for (const Json& call : calls)
                names.push_back(toStd(json::stringValue(call, "name")));
        const QString selected = json::stringValue(json::member(result, "function_call"), "name");

        Json manifest = Json::object();
        manifest["schema_version"] = 1;
        manifest["record_id"] = toStd(recordId);
        manifest["archive_purpose"] = "model_regression_testset";
        manifest["contains_sensitive_medical_data"] = true;
        manifest["external_api_replay_requires_confirmation"] = true;
        manifest["captured_at"] = toStd(offsetStamp(now));
        manifest["app_version"] = QUILLORBIT_VERSION;
        manifest["model"] = model;
        manifest["specimen_stage"] = json::member(diagnostics, "specimen_stage");
        manifest["prompt_mode"] = toStd(mode);
        manifest["prompt_sha256"] = toStd(sha256_hex(prompt));
        manifest["prompt_identity"] = fromResult(result, "prompt_identity");
        manifest["image_count"] = images.size();
        for (const char* key : {"status", "error", "request_id", "error_code"})
            manifest[key] = fromResult(result, key);
        manifest["response_delayed"] = json::truthy(fromResult(result, "response_delayed"));
        // Null marks a run without a selected call, as distinct from an empty name.
        manifest["selected_function_call"] = selected.isEmpty() ? Json() : Json(toStd(selected));
        manifest["function_calls"] = names;
        manifest["files"] = {{"images", json::stringArray(imageFiles)},
                             {"prompt", "prompt.yaml"},
                             {"result", "result.json"},
                             {"output", "output.txt"}};
        durable::write_file(folder.filePath(QStringLiteral("manifest.json")), prettyJson(manifest), place);
        QO_LOG_INFO(QStringLiteral("Evaluation archive record saved: ") + folder.path());
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Failed to save evaluation archive record: ") + log::describe_exception(e));
    }
}

} // namespace qo::capture
