#include "core/dictation/speech_preferences.h"

#include "base/durable_file.h"

#include "utils/paths.h"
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

} // namespace qo::dictation
