#include "core/dictation/speech_preferences.h"

#include "base/durable_file.h"

#include "core/dictation/transcription_slots.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace qo::dictation {

namespace {

bool sameType(const Json& value, const Json& fallback)
{
    if (fallback.is_boolean())
        return value.is_boolean();
    if (fallback.is_string())
        return value.is_string();
    if (fallback.is_number_integer())
        return value.is_number_integer(); // true for signed and unsigned, never for booleans
    return false;
}

void overlayTyped(Json& target, const Json& source)
{
    if (!source.is_object())
        return;
    for (auto it = target.begin(); it != target.end(); ++it) {
        const auto found = source.find(it.key());
        if (found != source.end() && sameType(*found, it.value()))
            it.value() = *found;
    }
}

Json readStored(const QString& path)
{
    Json prefs = defaults();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return prefs;
    const std::optional<Json> stored = json::tryParse(file.readAll());
    if (stored)
        overlayTyped(prefs, *stored);
    return prefs;
}

// The normalised `speech_hotkey` of config.yaml as it is now, or empty when
// it is absent, empty, unreadable or invalid (a file that does not read
// counts as none, not as its last good reading).
QString configSpeechHotkey()
{
    try {
        const Json tree =
            yaml::load(yaml::read_file(QDir(paths::get_base_dir()).filePath(QStringLiteral("config.yaml"))));
        const std::optional<QString> hotkey = settings::parse(tree).speech_hotkey();
        // Only text normalises to a hotkey.
        return hotkey ? normalize_hotkey(*hotkey) : QString();
    } catch (const std::exception&) {
        return {};
    }
}

bool isHotkeyKey(const QString& part)
{
    if (part.size() == 1) {
        const QChar ch = part[0];
        return (ch >= QLatin1Char('a') && ch <= QLatin1Char('z')) || (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'));
    }
    if (part.size() < 2 || part.size() > 3 || part[0] != QLatin1Char('f'))
        return false;
    const QString digits = part.mid(1);
    for (const QChar ch : digits) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
    }
    const int number = digits.toInt();
    return number >= 1 && number <= 24 && digits == QString::number(number);
}

QString settingText(const settings::Settings& config, settings::Key key, const char* fallback)
{
    const settings::WrittenText written = config.hotkey_as_written(key);
    if (written.form == settings::WrittenText::Form::Absent || written.form == settings::WrittenText::Form::Null)
        return QString::fromUtf8(fallback);
    return written.text;
}

} // namespace

const Json& defaults()
{
    static const Json kDefaults = [] {
        Json d = Json::object();
        d["hotkey"] = DEFAULT_HOTKEY;
        d["microphone"] = "";
        d["compare_enabled"] = true;
        d["comparison_model"] = "openai/whisper-large-v3";
        d["comparison_enabled"] = false;
        d["gemini_enabled"] = true;
        d["scribe_enabled"] = true;
        d["realtime_enabled"] = true;
        d["gemini_project"] = "";
        d["gemini_credentials"] = "";
        d["scribe_allow_logging"] = true;
        d["language"] = "auto";
        d["always_on_top"] = true;
        d["geometry"] = "";
        d["window_layout_version"] = 0;
        return d;
    }();
    return kDefaults;
}

const QStringList& EDITABLE()
{
    static const QStringList keys = {
        QStringLiteral("hotkey"),           QStringLiteral("microphone"),         QStringLiteral("comparison_model"),
        QStringLiteral("comparison_enabled"), QStringLiteral("gemini_enabled"),   QStringLiteral("scribe_enabled"),
        QStringLiteral("realtime_enabled"), QStringLiteral("scribe_allow_logging"), QStringLiteral("language"),
    };
    return keys;
}

const QStringList& VISIBLE()
{
    static const QStringList keys = [] {
        QStringList out;
        for (auto it = defaults().begin(); it != defaults().end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            if (EDITABLE().contains(key) || key == u"compare_enabled" || key == u"always_on_top")
                out << key;
        }
        return out;
    }();
    return keys;
}

QString preferences_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QString::fromLatin1(PREFERENCES_FILENAME));
}

QString normalize_hotkey(const QString& value)
{
    QStringList parts;
    for (const QString& part : value.split(QLatin1Char('+')))
        parts << part.trimmed().toLower();

    bool repeated = false;
    for (qsizetype i = 0; i < parts.size() && !repeated; ++i)
        repeated = parts.indexOf(parts[i], i + 1) >= 0;
    if (parts.size() < 2 || repeated)
        throw InvalidValueError(HOTKEY_COMBINE_HINT);

    static const QStringList kModifiers = {QStringLiteral("ctrl"), QStringLiteral("alt"), QStringLiteral("shift"),
                                           QStringLiteral("win")};
    const QStringList modifiers = parts.mid(0, parts.size() - 1);
    for (const QString& modifier : modifiers) {
        if (!kModifiers.contains(modifier))
            throw InvalidValueError(HOTKEY_EXAMPLE_HINT);
    }
    if (!isHotkeyKey(parts.last()))
        throw InvalidValueError(HOTKEY_EXAMPLE_HINT);

    QStringList out;
    for (const QString& modifier : kModifiers) {
        if (modifiers.contains(modifier))
            out << modifier;
    }
    out << parts.last();
    return out.join(QLatin1Char('+'));
}

QString validate_hotkey(const QString& value, const settings::Settings& config)
{
    const QString hotkey = normalize_hotkey(value);

    QStringList others = {
        settingText(config, settings::Key::Hotkey, "ctrl+alt+shift+c"),
        settingText(config, settings::Key::MultiToggle, "ctrl+alt+shift+x"),
        settingText(config, settings::Key::DocumentHotkey, "ctrl+alt+shift+d"),
        settingText(config, settings::Key::HistoryHotkey, "ctrl+alt+shift+s"),
    };
    // Every entry, named or not; one that is no text (null included) normalises to nothing.
    for (const auto& [name, written] : config.streamdeck_as_written())
        others << written.text;
    for (const QString& other : others) {
        QString normalized;
        try {
            normalized = normalize_hotkey(other);
        } catch (const InvalidValueError&) {
            continue; // a value that does not normalise collides with nothing
        }
        if (normalized == hotkey)
            throw InvalidValueError(HOTKEY_IN_USE_MESSAGE);
    }
    return hotkey;
}

Json load_preferences(const QString& path)
{
    Json prefs = readStored(path.isEmpty() ? preferences_path() : path);
    if (path.isEmpty()) {
        const QString override = configSpeechHotkey();
        if (!override.isEmpty())
            prefs["hotkey"] = toStd(override);
    }
    return prefs;
}

Json save_preferences(const Json& changes, const QString& path)
{
    const QString target = path.isEmpty() ? preferences_path() : path;
    Json prefs = readStored(target);
    overlayTyped(prefs, changes);

    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw OsError(QStringLiteral("음성 설정 폴더를 만들지 못했습니다: ") + folder);
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    try {
        durable::write_file(target, json::dumpsBytes(prefs, options));
    } catch (const durable::WriteError& e) {
        throw OsError(QStringLiteral("음성 설정을 저장하지 못했습니다: ") + e.message(), e.errnoValue());
    }

    if (path.isEmpty()) {
        const QString override = configSpeechHotkey();
        if (!override.isEmpty())
            prefs["hotkey"] = toStd(override);
    }
    return prefs;
}

namespace {

Json visiblePart(const Json& preferences)
{
    Json out = Json::object();
    for (const QString& key : VISIBLE()) {
        const std::string name = key.toStdString();
        out[name] = preferences.contains(name) ? preferences[name] : defaults()[name];
    }
    return out;
}

// The shape the channel accepts: {"command": "state"} or
// {"command": "save", "changes": {EDITABLE keys}}, nothing else.
void checkShape(const Json& request)
{
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        throw InvalidValueError("invalid_command");
    const std::string command = request["command"].get<std::string>();
    if (command == "state" && request.size() == 1)
        return;
    if (command == "save" && request.size() == 2 && request.contains("changes") && request["changes"].is_object()) {
        for (auto it = request["changes"].begin(); it != request["changes"].end(); ++it) {
            if (!EDITABLE().contains(QString::fromStdString(it.key())))
                throw InvalidValueError("invalid_command");
        }
        return;
    }
    throw InvalidValueError("invalid_command");
}

} // namespace

Json SpeechSettingsBridge::handle_request(const Json& request)
{
    checkShape(request);
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return Json{{"ok", false}, {"error", SETTINGS_BUSY_TEXT}};
    if (int(m_queue.size()) >= QUEUE_LIMIT)
        throw OsError(QStringLiteral("speech settings queue full"));
    m_queue.push_back(pending);
    if (!m_wake.wait_for(lock, std::chrono::milliseconds(m_waitMs), [&] { return pending->done; })) {
        // The client hears "busy" now; the window must not apply it later.
        pending->abandoned = true;
        return Json{{"ok", false}, {"error", SETTINGS_BUSY_TEXT}};
    }
    return pending->reply;
}

void SpeechSettingsBridge::process(SpeechSettingsOwner& owner)
{
    for (int i = 0; i < QUEUE_LIMIT; ++i) {
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(m_mutex);
            while (!m_queue.empty() && m_queue.front()->abandoned)
                m_queue.pop_front();
            if (m_queue.empty())
                return;
            pending = m_queue.front();
            m_queue.pop_front();
        }
        Json reply = answer(pending->request, owner);
        {
            std::lock_guard lock(m_mutex);
            pending->reply = std::move(reply);
            pending->done = true;
        }
        m_wake.notify_all();
    }
}

void SpeechSettingsBridge::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        for (auto& pending : m_queue) {
            pending->reply = Json{{"ok", false}, {"error", SETTINGS_BUSY_TEXT}};
            pending->done = true;
        }
        m_queue.clear();
    }
    m_wake.notify_all();
}

Json SpeechSettingsBridge::answer(const Json& request, SpeechSettingsOwner& owner)
{
    const auto state = [&owner] {
        return Json{{"ok", true},
                    {"running", true},
                    {"locked", owner.settings_locked()},
                    {"preferences", visiblePart(owner.current_preferences())}};
    };
    const auto refused = [](const QString& message) { return Json{{"ok", false}, {"error", message.toStdString()}}; };
    if (json::stringValue(request, "command") == u"state")
        return state();

    try {
        Json changes = request["changes"];
        const Json& current = owner.current_preferences();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (!sameType(it.value(), defaults()[it.key()]))
                return refused(QString::fromUtf8(SETTINGS_INVALID_TEXT));
        }
        if (owner.settings_locked()) {
            for (auto it = changes.begin(); it != changes.end(); ++it) {
                if (it.key() != "hotkey" && (!current.contains(it.key()) || current[it.key()] != it.value()))
                    return refused(QString::fromUtf8(SETTINGS_LOCKED_TEXT));
            }
        }
        const auto effective = [&](const char* key) {
            if (changes.contains(key))
                return changes[key];
            return current.contains(key) ? current[key] : defaults()[key];
        };
        if (effective("comparison_enabled") == true) {
            const QString model = QString::fromStdString(effective("comparison_model").get<std::string>());
            bool offered = false;
            for (const auto& [id, label] : COMPARISON_MODELS())
                offered = offered || id == model;
            if (!offered)
                return refused(QString::fromUtf8(SETTINGS_MODEL_TEXT));
        }
        const std::string language = effective("language").get<std::string>();
        if (language != "auto" && language != "ko" && language != "en")
            return refused(QString::fromUtf8(SETTINGS_LANGUAGE_TEXT));
        if (changes.contains("hotkey"))
            changes["hotkey"] =
                validate_hotkey(QString::fromStdString(changes["hotkey"].get<std::string>()), settings::load_config())
                    .toStdString();
        const Json stored = owner.persist_changes(changes);
        owner.preferences_saved(stored);
    } catch (const Error& e) {
        return refused(e.message());
    } catch (const std::exception& e) {
        return refused(QString::fromUtf8(e.what()));
    }
    return state();
}

} // namespace qo::dictation
