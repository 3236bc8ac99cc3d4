#include "utils/settings.h"

#include "base/durable_file.h"
#include "base/errors.h"

#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/paths.h"
#include "utils/storage_folder.h"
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

Json cachedTree();

// The last reading that parsed: the version load_config or a writer holds,
// else the last one read.
Json lastGood()
{
    if (Json tree = cachedTree(); tree.is_object())
        return tree;
    std::lock_guard lock(g_lastGoodMutex);
    return g_lastGood;
}

} // namespace

QString config_file_path()
{
    return QDir(paths::get_base_dir()).filePath(QStringLiteral("config.yaml"));
}

namespace {

// One read of the file: what load_config gives, this version's own parse
// when it read as a mapping, and the line to log about it. The line is
// written only once the reading is kept, because writing a line asks the
// storage policy, which reads the settings again and must find this version.
struct Reading {
    Json tree = Json::object();
    std::optional<ParsedConfig> parsed;
    log::Level level = log::Level::Debug;
    QString message;
    QString traceback;
    // Why this version gives no settings of its own.
    std::optional<ConfigProblem> problem;

    void note(log::Level noteLevel, QString text, QString trace = {})
    {
        level = noteLevel;
        message = std::move(text);
        traceback = std::move(trace);
    }
    void write() const
    {
        if (!message.isEmpty())
            qo::log::write(level, __FILE__, __LINE__, message, traceback);
        // The kind and line stay readable while storage, and with it every
        // other line's text, is off; the parser's words may quote the file.
        if (problem) {
            try {
                qo::log::runtime_event(__FILE__, __LINE__,
                                       Json{{"event", "config_unreadable"},
                                            {"kind", static_cast<int>(problem->problem)},
                                            {"line", problem->line}});
            } catch (const std::exception&) {
            }
        }
    }
    void fail(yaml::Problem kind, int line = 0)
    {
        problem = ConfigProblem{kind, line, config_file_path()};
        tree = lastGood();
    }
};

Reading readFile()
{
    Reading reading;
    try {
        const QString path = config_file_path();
        QFile file(path);
        if (!file.exists()) {
            reading.note(log::Level::Error, QStringLiteral("config.yaml not found!"));
            return reading;
        }
        QByteArray bytes;
        try {
            bytes = yaml::read_file(path);
        } catch (const durable::ReadError& e) {
            // A FIFO, a device or a huge file is as unreadable as a broken one.
            reading.note(log::Level::Error,
                         QStringLiteral("Unreadable config.yaml: ") + e.message() + QStringLiteral(" Using last known config."));
            reading.fail(yaml::unreadable_problem(path));
            return reading;
        }
        if (bytes.trimmed().isEmpty()) {
            // Not a fault to mend: writers fill an empty file as they would a new one.
            reading.note(log::Level::Warning, QStringLiteral("config.yaml is empty. Using last known config."));
            reading.tree = lastGood();
            return reading;
        }
        ParsedConfig result;
        try {
            // libyaml also refuses text that is not UTF-8, so a damaged
            // encoding falls back to the last good reading like any syntax error.
            result.tree = yaml::load(bytes, result.index);
        } catch (const yaml::YamlError& e) {
            reading.note(log::Level::Error, QStringLiteral("Invalid config.yaml content: ") + QString::fromStdString(e.detail()));
            reading.fail(e.problem(), e.line());
            return reading;
        }
        if (!result.tree.is_object()) {
            reading.note(log::Level::Warning, QStringLiteral("config.yaml is not a mapping. Using last known config."));
            // Only comments is as empty; a list or a lone value is what the user must mend.
            if (result.tree.is_null())
                reading.tree = lastGood();
            else
                reading.fail(yaml::Problem::NotMapping);
            return reading;
        }
        result.plainBreaks = plain_line_breaks(bytes);
        {
            std::lock_guard lock(g_lastGoodMutex);
            g_lastGood = result.tree;
        }
        reading.note(log::Level::Debug, QStringLiteral("Configuration loaded successfully"));
        reading.tree = result.tree;
        reading.parsed = std::move(result);
        return reading;
    } catch (const Error& e) {
        reading.note(log::Level::Error, QStringLiteral("Error loading config: ") + e.message(), QString::fromLatin1(e.typeName()));
    } catch (const std::exception& e) {
        reading.note(log::Level::Error, QStringLiteral("Error loading config: ") + QString::fromUtf8(e.what()),
                     QString::fromLatin1(typeid(e).name()));
    } catch (...) {
        reading.note(log::Level::Error, QStringLiteral("Error loading config: unknown failure"));
    }
    reading.tree = Json::object();
    reading.parsed.reset();
    reading.problem = ConfigProblem{yaml::Problem::Unreadable, 0, config_file_path()};
    return reading;
}

// The last version read or written: its typed settings (made on the first
// read) and its parse, kept for the next writer.
struct CachedVersion {
    ConfigStamp stamp;
    std::optional<ParsedConfig> parsed;
    std::optional<Settings> settings;
    // The version read as a mapping; false when its settings are the last good ones.
    bool own = true;
    std::optional<ConfigProblem> problem;
};

std::mutex g_cacheMutex;
std::optional<CachedVersion> g_cache;

Json cachedTree()
{
    std::lock_guard lock(g_cacheMutex);
    return g_cache && g_cache->parsed ? g_cache->parsed->tree : Json();
}

struct VersionReading {
    Settings settings;
    bool own = false;
    std::optional<ConfigProblem> problem;
};

// The settings of the version with this stamp (taken before the read: a
// change made meanwhile gives the next call a new stamp), parsed once.
VersionReading readVersion(const std::optional<ConfigStamp>& stamp)
{
    if (stamp) {
        std::lock_guard lock(g_cacheMutex);
        if (g_cache && g_cache->stamp == *stamp) {
            if (!g_cache->settings && g_cache->parsed)
                g_cache->settings = parse(g_cache->parsed->tree);
            if (g_cache->settings)
                return {*g_cache->settings, g_cache->own, g_cache->problem};
        }
    }
    Reading reading = readFile();
    const bool own = reading.parsed.has_value();
    const Settings settings = parse(reading.tree);
    if (stamp) {
        std::lock_guard lock(g_cacheMutex);
        g_cache = CachedVersion{*stamp, std::move(reading.parsed), settings, own, reading.problem};
    }
    reading.write();
    return {settings, own, reading.problem};
}

} // namespace

Json load_config_tree()
{
    const Reading reading = readFile();
    reading.write();
    return reading.tree;
}

std::optional<ParsedConfig> take_parsed_config_version(const ConfigStamp& stamp)
{
    std::lock_guard lock(g_cacheMutex);
    if (!g_cache || g_cache->stamp != stamp || !g_cache->parsed)
        return std::nullopt;
    if (!g_cache->settings) {
        CachedVersion taken = std::move(*g_cache);
        g_cache.reset();
        return std::move(taken.parsed);
    }
    return std::exchange(g_cache->parsed, std::nullopt);
}

void remember_config_version(const ConfigStamp& stamp, ParsedConfig parsed)
{
    // The last good reading follows from the cache (lastGood) while it holds this parse.
    std::lock_guard lock(g_cacheMutex);
    g_cache = CachedVersion{stamp, std::move(parsed), std::nullopt, true, std::nullopt};
}

Settings load_config()
{
    return readVersion(config_stamp(config_file_path())).settings;
}

std::optional<Settings> load_config_exact()
{
    // A missing file is not read here (load_config logs it).
    const std::optional<ConfigStamp> stamp = config_stamp(config_file_path());
    if (!stamp)
        return std::nullopt;
    const VersionReading reading = readVersion(stamp);
    return reading.own ? std::optional<Settings>(reading.settings) : std::nullopt;
}

std::optional<Settings> load_config_exact(const QString& path)
{
    try {
        const auto same = [](const QString& a, const QString& b) {
            return QDir::cleanPath(QFileInfo(a).absoluteFilePath()) == QDir::cleanPath(QFileInfo(b).absoluteFilePath());
        };
        if (same(path, config_file_path()))
            return load_config_exact();
        const Json tree = yaml::load(yaml::read_file(path));
        if (tree.is_object())
            return parse(tree);
    } catch (const std::exception&) {
        // Missing, unreadable or broken (or no base directory): no settings of its own.
    }
    return std::nullopt;
}

Json read_config_value(const QString& path)
{
    const Json value = yaml::load(yaml::read_file(path));
    return value.is_null() ? Json::object() : value;
}

std::optional<ConfigProblem> config_problem()
{
    // A missing file is no fault of the file (load_config logs it).
    const std::optional<ConfigStamp> stamp = config_stamp(config_file_path());
    if (!stamp)
        return std::nullopt;
    const VersionReading reading = readVersion(stamp);
    std::optional<ConfigProblem> problem = reading.problem;
    if (problem)
        problem->records_kept = storage::valid_storage_root(reading.settings);
    return problem;
}

void forget_config_version()
{
    std::lock_guard lock(g_cacheMutex);
    g_cache.reset();
}

void reset_last_good_config()
{
    {
        std::lock_guard lock(g_lastGoodMutex);
        g_lastGood = Json::object();
    }
    std::lock_guard lock(g_cacheMutex);
    g_cache.reset();
}

// ---- the current file --------------------------------------------------------------

QString get_current_model() { return load_config().current_model(); }
QString get_save_model() { return get_current_model(); }

QString set_current_model(const QString& modelId) { return save_model_to(config_file_path(), modelId); }

QString save_model_to(const QString& path, const QString& model)
{
    if (!models::is_supported_model(model))
        throw InvalidValueError("Unsupported model");
    if (!set_block_text(path, Key::ApiModel, model))
        throw SettingsWriteError(QStringLiteral("config.yaml의 api 항목에서 모델 줄을 바꿀 수 없어 저장하지 않았습니다."));
    QO_LOG_INFO(QStringLiteral("AI model set to ") + model);
    return model;
}

bool get_remote_clipboard_sync() { return load_config().remote_clipboard_sync(); }
bool set_remote_clipboard_sync(bool enabled) { return set_top_level_config_bool(QString::fromLatin1(REMOTE_SYNC_KEY), enabled); }
bool get_notification_sound() { return load_config().notification_sound(); }
bool set_notification_sound(bool enabled)
{
    return set_top_level_config_bool(QString::fromLatin1(NOTIFICATION_SOUND_KEY), enabled);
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
        QList<qsizetype> edited;
        for (qsizetype i = 0; i < text.lines.size(); ++i) {
            QByteArray& line = text.lines[i];
            if (is_top_level_key_line(line, name)) {
                line = name + ": " + literal + line_break_of(line);
                edited.append(i);
            }
        }
        const bool matched = !edited.isEmpty();
        if (!matched) {
            if (!text.lines.isEmpty() && line_break_of(text.lines.last()).isEmpty())
                text.lines.last() += nl;
            text.lines.append(nl);
            text.lines.append(name + ": " + literal + nl);
        }
        const QByteArray bytes = text.join();
        // Lines changed in place are checked against the parse of the
        // version read; anything else is parsed whole.
        std::optional<ParsedConfig> parsed = matched ? parse_after_line_edits(text, edited) : std::nullopt;
        if (!parsed)
            parsed = parse_config_edit(path, bytes);
        auto it = parsed->tree.find(name.toStdString());
        if (it == parsed->tree.end() || !it->is_boolean() || it->get<bool>() != enabled)
            throw SettingsWriteError(QStringLiteral("config.yaml의 %1 줄을 바꿀 수 없어 저장하지 않았습니다.").arg(key));
        replace_config_file(path, bytes, std::move(*parsed));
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
        QList<qsizetype> edited;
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
            if (found >= 0) {
                text.lines[found] = newLine + line_break_of(text.lines.at(found));
                edited.append(found);
            } else {
                missing.append(newLine);
            }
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
        std::optional<ParsedConfig> parsed =
            missing.isEmpty() && !edited.isEmpty() ? parse_after_line_edits(text, edited) : std::nullopt;
        if (!parsed)
            parsed = parse_config_edit(path, bytes);
        const Json& check = parsed->tree;
        for (auto it = mapping.begin(); it != mapping.end(); ++it) {
            auto read = check.find(it.key());
            if (read == check.end() || !readsBackAs(it.value(), *read)) {
                throw SettingsWriteError(QStringLiteral("config.yaml의 %1 줄을 바꿀 수 없어 저장하지 않았습니다.")
                                             .arg(QString::fromStdString(it.key())));
            }
        }
        replace_config_file(path, bytes, std::move(*parsed));
    }
    QStringList keys;
    for (auto it = mapping.begin(); it != mapping.end(); ++it)
        keys << QString::fromStdString(it.key());
    QO_LOG_INFO(QStringLiteral("config.yaml keys written: ") + keys.join(QStringLiteral(", ")));
}

} // namespace qo::settings
