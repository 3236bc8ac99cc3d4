#include "utils/settings.h"

#include "base/durable_file.h"

#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace qo::settings {

namespace {

std::mutex g_lastGoodMutex;
Json g_lastGood = Json::object();

Json lastGood()
{
    std::lock_guard lock(g_lastGoodMutex);
    return g_lastGood;
}

// The member of a mapping, or nullptr when the mapping or key is absent or the value is null.
const Json* member(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json* nested(const Json& config, const char* block, const char* key)
{
    const Json* inner = member(config, block);
    return inner ? member(*inner, key) : nullptr;
}

std::optional<qint64> intOf(const Json* value)
{
    if (!value || value->is_boolean())
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9e15)
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    if (value->is_string()) {
        bool ok = false;
        const qint64 v = QString::fromStdString(value->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return v;
    }
    return std::nullopt;
}

int clampInt(qint64 value, qint64 low, qint64 high)
{
    return static_cast<int>(std::clamp(value, low, high));
}

QString textOr(const Json& config, const char* key, const char* fallback)
{
    const Json* v = member(config, key);
    return v ? value_text(*v) : QString::fromUtf8(fallback);
}

bool boolOr(const Json& config, const char* key, bool fallback)
{
    const Json* v = member(config, key);
    return v ? as_bool(*v, fallback) : fallback;
}

std::optional<QString> thinkingLevel(const Json& config, const char* key)
{
    const Json* v = nested(config, "api", key);
    if (!v || !v->is_string())
        return std::nullopt;
    const QString level = value_text(*v).trimmed().toLower();
    if (level == QLatin1String("low") || level == QLatin1String("medium") || level == QLatin1String("high"))
        return level;
    return std::nullopt;
}

} // namespace

QString config_file_path()
{
    return models::config_path();
}

Json load_config()
{
    try {
        const QString path = config_file_path();
        QFile file(path);
        if (!file.exists()) {
            QO_LOG_ERROR(QStringLiteral("config.yaml not found!"));
            return Json::object();
        }
        QByteArray bytes;
        try {
            bytes = yaml::read_file(path);
        } catch (const durable::ReadError& e) {
            // A FIFO, a device or a huge file is as unreadable as a broken one.
            QO_LOG_ERROR(QStringLiteral("Unreadable config.yaml: ") + e.message() + QStringLiteral(" Using last known config."));
            return lastGood();
        }
        if (bytes.trimmed().isEmpty()) {
            QO_LOG_WARNING(QStringLiteral("config.yaml is empty. Using last known config."));
            return lastGood();
        }
        Json parsed;
        try {
            // libyaml also refuses text that is not UTF-8, so a damaged
            // encoding falls back to the last good reading like any syntax error.
            parsed = yaml::load(bytes);
        } catch (const yaml::YamlError& e) {
            QO_LOG_ERROR(QStringLiteral("Invalid config.yaml content: ") + QString::fromUtf8(e.what()));
            return lastGood();
        }
        if (!parsed.is_object()) {
            QO_LOG_WARNING(QStringLiteral("config.yaml is not a mapping. Using last known config."));
            return lastGood();
        }
        {
            std::lock_guard lock(g_lastGoodMutex);
            g_lastGood = parsed;
        }
        QO_LOG_DEBUG(QStringLiteral("Configuration loaded successfully"));
        return parsed;
    } catch (const Error& e) {
        QO_LOG_EXCEPTION(QStringLiteral("Error loading config: ") + e.message(), QString::fromLatin1(e.typeName()));
    } catch (const std::exception& e) {
        QO_LOG_EXCEPTION(QStringLiteral("Error loading config: ") + QString::fromUtf8(e.what()),
                         QString::fromLatin1(typeid(e).name()));
    } catch (...) {
        QO_LOG_ERROR(QStringLiteral("Error loading config: unknown failure"));
    }
    return Json::object();
}

void reset_last_good_config()
{
    std::lock_guard lock(g_lastGoodMutex);
    g_lastGood = Json::object();
}

bool as_bool(const Json& value, bool fallback)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<qint64>() != 0;
    if (value.is_number_float())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        const Json typed = yaml::resolvePlainScalar(value.get<std::string>());
        if (typed.is_boolean())
            return typed.get<bool>();
    }
    return fallback;
}

// ---- key table -------------------------------------------------------------------

QString hotkey(const Json& config) { return textOr(config, "hotkey", "ctrl+alt+shift+c"); }
QString multi_toggle(const Json& config) { return textOr(config, "multi_toggle", "ctrl+alt+shift+x"); }
QString document_hotkey(const Json& config) { return textOr(config, "document_hotkey", "ctrl+alt+shift+d"); }
QString history_hotkey(const Json& config) { return textOr(config, "history_hotkey", "ctrl+alt+shift+s"); }

std::optional<QString> speech_hotkey(const Json& config)
{
    const Json* v = member(config, "speech_hotkey");
    if (!v)
        return std::nullopt;
    const QString text = value_text(*v);
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

std::vector<std::pair<QString, QString>> streamdeck_hotkeys(const Json& config)
{
    std::vector<std::pair<QString, QString>> result = {
        {QStringLiteral("capture"), QStringLiteral("f13")},
        {QStringLiteral("multi"), QStringLiteral("f14")},
        {QStringLiteral("document"), QStringLiteral("f15")},
        {QStringLiteral("history"), QStringLiteral("f16")},
    };
    const Json* block = member(config, "streamdeck_hotkeys");
    if (!block || !block->is_object())
        return result;
    for (auto& [action, key] : result) {
        const Json* v = member(*block, action.toUtf8().constData());
        if (!v)
            continue;
        const QString text = value_text(*v).trimmed();
        if (!text.isEmpty())
            key = text;
    }
    return result;
}

int multi_timeout_seconds(const Json& config)
{
    return clampInt(intOf(member(config, "multi_timeout_seconds")).value_or(300), std::numeric_limits<int>::min(),
                    std::numeric_limits<int>::max());
}

QString multi_badge_backend(const Json& config)
{
    const Json* v = member(config, "multi_badge_backend");
    if (!v)
        return QStringLiteral("toast");
    const QString backend = value_text(*v).trimmed().toLower();
    if (backend == QLatin1String("toast") || backend == QLatin1String("subprocess"))
        return backend;
    QO_LOG_WARNING(QStringLiteral("Unknown multi_badge_backend '%1'; using toast").arg(value_text(*v)));
    return QStringLiteral("toast");
}

bool show_notification(const Json& config) { return boolOr(config, "show_notification", true); }
bool notification_sound(const Json& config) { return boolOr(config, NOTIFICATION_SOUND_KEY, true); }
bool remote_clipboard_sync(const Json& config) { return boolOr(config, REMOTE_SYNC_KEY, false); }
bool remote_clipboard_sync_focus_pulse(const Json& config)
{
    return boolOr(config, "remote_clipboard_sync_focus_pulse", true);
}
int remote_clipboard_sync_focus_pulse_ms(const Json& config)
{
    return clampInt(intOf(member(config, "remote_clipboard_sync_focus_pulse_ms")).value_or(80), 0,
                    std::numeric_limits<int>::max());
}

QString last_clipboard_file(const Json& config)
{
    const QString value = textOr(config, "last_clipboard_file", "last_clipboard.txt").trimmed();
    return value.isEmpty() ? QStringLiteral("last_clipboard.txt") : value;
}

QString last_clipboard_path(const Json& config)
{
    const QString file = last_clipboard_file(config);
    if (QDir::isAbsolutePath(file))
        return QDir::cleanPath(file);
    return QDir(paths::get_base_dir()).filePath(file);
}

QString specimen_dir(const Json& config)
{
    const Json* v = member(config, "specimen_dir");
    return v ? value_text(*v) : QString();
}

bool save_specimen(const Json& config) { return boolOr(config, SAVE_SPECIMEN_KEY, false); }
bool save_history(const Json& config) { return boolOr(config, "save_history", false); }
bool save_artifacts(const Json& config) { return boolOr(config, "save_artifacts", false); }
bool save_eval_archive(const Json& config) { return boolOr(config, "save_eval_archive", save_artifacts(config)); }

std::optional<QString> eval_archive_dir(const Json& config)
{
    const Json* v = member(config, "eval_archive_dir");
    if (!v)
        return std::nullopt;
    const QString dir = value_text(*v).trimmed();
    if (dir.isEmpty())
        return std::nullopt;
    return dir;
}

std::optional<bool> content_storage_enabled(const Json& config)
{
    const Json* v = member(config, "content_storage_enabled");
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

bool document_patient_record_save(const Json& config)
{
    if (const Json* v = member(config, "document_patient_record_save"))
        return as_bool(*v, false);
    return boolOr(config, "document_collection_sessions", false);
}

QString history_file(const Json& config)
{
    const QString value = textOr(config, "history_file", "history.log").trimmed();
    return value.isEmpty() ? QStringLiteral("history.log") : value;
}

QString input_history_file(const Json& config)
{
    const QString value = textOr(config, "input_history_file", "input_history.log").trimmed();
    return value.isEmpty() ? QStringLiteral("input_history.log") : value;
}

int review_stale_seconds(const Json& config)
{
    return clampInt(intOf(member(config, "review_stale_seconds")).value_or(600), 60, std::numeric_limits<int>::max());
}

int review_retention_days(const Json& config)
{
    auto days = intOf(member(config, "review_retention_days"));
    if (!days)
        days = intOf(member(config, "review_compact_days"));
    return clampInt(days.value_or(60), 1, std::numeric_limits<int>::max());
}

int review_trash_days(const Json& config)
{
    return clampInt(intOf(member(config, "review_trash_days")).value_or(7), 1, std::numeric_limits<int>::max());
}

QString current_model(const Json& config)
{
    const Json* v = nested(config, "api", "model");
    if (v) {
        const QString model = value_text(*v).trimmed();
        if (!model.isEmpty())
            return model;
    }
    return QString::fromLatin1(models::DEFAULT_MODEL);
}

int api_timeout_seconds(const Json& config)
{
    const Json* v = nested(config, "api", "timeout_seconds");
    if (v && v->is_number_integer()) {
        const qint64 seconds = v->get<qint64>();
        if (seconds >= 1)
            return clampInt(seconds, 1, std::numeric_limits<int>::max());
    }
    return 120;
}

std::optional<QString> gemini_37_thinking_level(const Json& config)
{
    return thinkingLevel(config, "gemini_37_thinking_level");
}

std::optional<QString> gemini_38_thinking_level(const Json& config)
{
    return thinkingLevel(config, "gemini_38_thinking_level");
}

bool updates_enabled(const Json& config)
{
    const Json* v = nested(config, "updates", "enabled");
    return v ? as_bool(*v, false) : false;
}

std::optional<QString> updates_endpoint(const Json& config)
{
    const Json* v = nested(config, "updates", "endpoint");
    if (!v)
        return std::nullopt;
    const QString url = value_text(*v).trimmed();
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

QString updates_channel(const Json& config)
{
    const Json* v = nested(config, "updates", "channel");
    if (v && value_text(*v).trimmed().toLower() == QLatin1String("beta"))
        return QStringLiteral("beta");
    return QStringLiteral("stable");
}

bool updates_check_on_startup(const Json& config)
{
    const Json* v = nested(config, "updates", "check_on_startup");
    return v ? as_bool(*v, true) : true;
}

int updates_check_interval_hours(const Json& config)
{
    return clampInt(intOf(nested(config, "updates", "check_interval_hours")).value_or(24), 1, 168);
}

bool mfds_direct_api(const Json& config)
{
    const Json* v = nested(config, "medication_lookup", "mfds_direct_api");
    return v ? as_bool(*v, false) : false;
}

// ---- the current file --------------------------------------------------------------

QString get_current_model() { return current_model(load_config()); }
QString get_save_model() { return get_current_model(); }

QString set_current_model(const QString& modelId)
{
    return models::save_model(modelId);
}

bool get_remote_clipboard_sync() { return remote_clipboard_sync(load_config()); }
bool set_remote_clipboard_sync(bool enabled) { return set_top_level_config_bool(QString::fromLatin1(REMOTE_SYNC_KEY), enabled); }
bool get_notification_sound() { return notification_sound(load_config()); }
bool set_notification_sound(bool enabled)
{
    return set_top_level_config_bool(QString::fromLatin1(NOTIFICATION_SOUND_KEY), enabled);
}

bool get_save_specimen_enabled()
{
    // The same decision the capture path takes, so the tray never shows
    // saving on while captures would not save.
    return storage::storage_allowed() && save_specimen(load_config());
}

// ---- writers ---------------------------------------------------------------------------

bool set_top_level_config_bool(const QString& key, bool enabled)
{
    const QString path = config_file_path();
    const QByteArray name = key.toUtf8();
    const QByteArray literal = enabled ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    {
        ConfigWriteLock lock(path);
        ConfigText text = read_config_text(path, /*missingOk=*/false);
        const QByteArray nl = text.newline();
        bool matched = false;
        for (QByteArray& line : text.lines) {
            if (is_top_level_key_line(line, name)) {
                line = name + ": " + literal + line_break_of(line);
                matched = true;
            }
        }
        if (!matched) {
            if (!text.lines.isEmpty() && line_break_of(text.lines.last()).isEmpty())
                text.lines.last() += nl;
            text.lines.append(nl);
            text.lines.append(name + ": " + literal + nl);
        }
        const QByteArray bytes = text.join();
        const Json check = parse_config_for_check(bytes);
        auto it = check.find(name.toStdString());
        if (it == check.end() || !it->is_boolean() || it->get<bool>() != enabled)
            throw SettingsWriteError(QStringLiteral("config.yaml의 %1 줄을 바꿀 수 없어 저장하지 않았습니다.").arg(key));
        replace_config_file(path, bytes);
    }
    QO_LOG_INFO(QStringLiteral("config.yaml ") + key + QStringLiteral(" set to ") + QString::fromLatin1(literal));
    return enabled;
}

void write_config_lines(const QString& path, const QList<QByteArray>& lines)
{
    QByteArray bytes;
    for (const QByteArray& line : lines)
        bytes += line;
    replace_config_file(path, bytes);
}

QByteArray format_config_value(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    if (value.is_string())
        return yaml_quoted(value.get_ref<const std::string&>());
    if (value.is_null())
        return yaml_quoted(QString());
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return yaml_quoted(json::formatDouble(value.get<double>()));
    if (value.is_number())
        return yaml_quoted(value.dump());
    json::DumpOptions options;
    options.ensureAscii = false;
    return yaml_quoted(json::dumps(value, options));
}

namespace {

// What the reader must see after the multi-key writer wrote a value.
bool readsBackAs(const Json& written, const Json& read)
{
    if (written.is_boolean())
        return read.is_boolean() && read.get<bool>() == written.get<bool>();
    const QByteArray literal = format_config_value(written);
    const Json expected = yaml::load(QByteArrayLiteral("v: ") + literal)["v"];
    return read == expected;
}

} // namespace

void set_config_keys(const QString& path, const Json& mapping)
{
    if (!mapping.is_object())
        throw InvalidValueError(QStringLiteral("설정 값 목록이 올바르지 않습니다."));
    {
        ConfigWriteLock lock(path);
        ConfigText text = read_config_text(path, /*missingOk=*/true);
        const QByteArray nl = text.newline();
        QList<QByteArray> missing;
        for (auto it = mapping.begin(); it != mapping.end(); ++it) {
            const QByteArray key = QByteArray::fromStdString(it.key());
            const QByteArray newLine = key + ": " + format_config_value(it.value());
            // The reader lets a later duplicate win and installers append
            // their block at the end, so the last line is the one that counts.
            qsizetype found = -1;
            for (qsizetype i = text.lines.size() - 1; i >= 0; --i) {
                if (is_top_level_key_line(text.lines.at(i), key)) {
                    found = i;
                    break;
                }
            }
            if (found >= 0)
                text.lines[found] = newLine + line_break_of(text.lines.at(found));
            else
                missing.append(newLine);
        }
        if (!missing.isEmpty()) {
            if (!text.lines.isEmpty() && line_break_of(text.lines.last()).isEmpty())
                text.lines.last() += nl;
            text.lines.append(nl);
            text.lines.append(QByteArray(FIRST_RUN_STORAGE_COMMENT) + nl);
            for (const QByteArray& line : missing)
                text.lines.append(line + nl);
        }
        const QByteArray bytes = text.join();
        const Json check = parse_config_for_check(bytes);
        for (auto it = mapping.begin(); it != mapping.end(); ++it) {
            auto read = check.find(it.key());
            if (read == check.end() || !readsBackAs(it.value(), *read)) {
                throw SettingsWriteError(QStringLiteral("config.yaml의 %1 줄을 바꿀 수 없어 저장하지 않았습니다.")
                                             .arg(QString::fromStdString(it.key())));
            }
        }
        replace_config_file(path, bytes);
    }
    QStringList keys;
    for (auto it = mapping.begin(); it != mapping.end(); ++it)
        keys << QString::fromStdString(it.key());
    QO_LOG_INFO(QStringLiteral("config.yaml keys written: ") + keys.join(QStringLiteral(", ")));
}

} // namespace qo::settings
