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

#include <sys/stat.h>

namespace qo::settings {

namespace {

std::mutex g_lastGoodMutex;
Json g_lastGood = Json::object();

Json lastGood()
{
    std::lock_guard lock(g_lastGoodMutex);
    return g_lastGood;
}

} // namespace

QString config_file_path()
{
    return models::config_path();
}

Json load_config_tree()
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

namespace {

// What tells one version of the file from another: writers replace it whole
// (a new inode), a hand edit changes its times.
struct Stamp {
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stampOf(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0)
        return std::nullopt;
    return Stamp{encoded,
                 st.st_dev,
                 st.st_ino,
                 st.st_size,
                 qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::mutex g_cacheMutex;
std::optional<Stamp> g_cachedStamp;
Settings g_cached;

} // namespace

Settings load_config()
{
    // Taken before the read: a change made meanwhile gives the next call a new stamp.
    const std::optional<Stamp> stamp = stampOf(config_file_path());
    if (stamp) {
        std::lock_guard lock(g_cacheMutex);
        if (g_cachedStamp == stamp)
            return g_cached;
    }
    const Settings settings = parse(load_config_tree());
    if (stamp) {
        std::lock_guard lock(g_cacheMutex);
        g_cachedStamp = stamp;
        g_cached = settings;
    }
    return settings;
}

void reset_last_good_config()
{
    {
        std::lock_guard lock(g_lastGoodMutex);
        g_lastGood = Json::object();
    }
    std::lock_guard lock(g_cacheMutex);
    g_cachedStamp.reset();
    g_cached = Settings();
}

// ---- the current file --------------------------------------------------------------

QString get_current_model() { return load_config().current_model(); }
QString get_save_model() { return get_current_model(); }

QString set_current_model(const QString& modelId)
{
    return models::save_model(modelId);
}

bool get_remote_clipboard_sync() { return load_config().remote_clipboard_sync(); }
bool set_remote_clipboard_sync(bool enabled) { return set_top_level_config_bool(QString::fromLatin1(REMOTE_SYNC_KEY), enabled); }
bool get_notification_sound() { return load_config().notification_sound(); }
bool set_notification_sound(bool enabled)
{
    return set_top_level_config_bool(QString::fromLatin1(NOTIFICATION_SOUND_KEY), enabled);
}

bool get_save_specimen_enabled()
{
    // The same decision the capture path takes, so the tray never shows
    // saving on while captures would not save.
    return storage::storage_allowed() && load_config().save_specimen();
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
