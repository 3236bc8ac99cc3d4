#include "utils/settings_model.h"
#include "utils/settings_as_written.h"

#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qo::settings {

namespace {

QStringList deckDefaults()
{
    return {QStringLiteral("capture=f13"), QStringLiteral("multi=f14"), QStringLiteral("document=f15"),
            QStringLiteral("history=f16")};
}

QVariant text(const char* value) { return QString::fromUtf8(value); }

// A value of the file as text, the way every reader of it sees it: strings
// as written, booleans "true"/"false", floats in their shortest form,
// anything else as JSON.
QString value_text(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_number_float())
        return QString::fromStdString(json::formatDouble(value.get<double>()));
    return QString::fromStdString(value.dump());
}

// The setting as text, the way a loosely typed value reads: null and false are
// empty, other scalars their literal.
QString looseText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()))
        return {};
    if (value.is_boolean())
        return QStringLiteral("True");
    if ((value.is_object() || value.is_array()) && value.empty())
        return {};
    try {
        return QString::fromStdString(json::dumps(value));
    } catch (const std::exception&) {
        return QStringLiteral("?");
    }
}

} // namespace

const std::vector<KeyInfo>& key_table()
{
    // Live: every use reads the file again (through load_config()), so an
    // edit counts from the next use on. AtStart: the tray reads it once while
    // it starts; an edit waits for the next start.
    static const std::vector<KeyInfo> table = {
        {Key::Hotkey, "hotkey", Type::Text, text("ctrl+alt+shift+c"), Apply::Live, Edit::Hotkey},
        {Key::MultiToggle, "multi_toggle", Type::Text, text("ctrl+alt+shift+x"), Apply::Live, Edit::Hotkey},
        {Key::DocumentHotkey, "document_hotkey", Type::Text, text("ctrl+alt+shift+d"), Apply::Live, Edit::Hotkey},
        {Key::HistoryHotkey, "history_hotkey", Type::Text, text("ctrl+alt+shift+s"), Apply::Live, Edit::Hotkey},
        {Key::SpeechHotkey, "speech_hotkey", Type::OptionalText, QVariant(), Apply::Live, Edit::Hotkey},
        {Key::StreamdeckHotkeys, "streamdeck_hotkeys", Type::TextMap, deckDefaults(), Apply::Live},
        {Key::MultiTimeoutSeconds, "multi_timeout_seconds", Type::Integer, 300, Apply::AtStart},
        {Key::MultiBadgeBackend, "multi_badge_backend", Type::Choice, text("toast"), Apply::Live},
        {Key::ShowNotification, "show_notification", Type::Bool, true, Apply::Live, Edit::Switch},
        {Key::NotificationSound, "notification_sound", Type::Bool, true, Apply::Live},
        {Key::RemoteClipboardSync, "remote_clipboard_sync", Type::Bool, false, Apply::Live, Edit::Switch},
        {Key::RemoteClipboardSyncFocusPulse, "remote_clipboard_sync_focus_pulse", Type::Bool, true, Apply::Live},
        {Key::RemoteClipboardSyncFocusPulseMs, "remote_clipboard_sync_focus_pulse_ms", Type::Integer, 80, Apply::Live},
        {Key::LastClipboardFile, "last_clipboard_file", Type::Text, text("last_clipboard.txt"), Apply::Live},
        {Key::SpecimenDir, "specimen_dir", Type::Text, text(""), Apply::Live, Edit::Folder},
        {Key::SaveSpecimen, "save_specimen", Type::Bool, false, Apply::Live, Edit::Switch},
        {Key::SaveHistory, "save_history", Type::Bool, false, Apply::Live, Edit::Switch},
        {Key::SaveArtifacts, "save_artifacts", Type::Bool, false, Apply::Live},
        // Absent, it follows save_artifacts.
        {Key::SaveEvalArchive, "save_eval_archive", Type::Bool, false, Apply::Live},
        {Key::EvalArchiveDir, "eval_archive_dir", Type::OptionalText, QVariant(), Apply::Live},
        {Key::ContentStorageEnabled, "content_storage_enabled", Type::OptionalBool, QVariant(), Apply::Live, Edit::Switch},
        // Absent, the older document_collection_sessions counts.
        {Key::DocumentPatientRecordSave, "document_patient_record_save", Type::Bool, false, Apply::Live, Edit::Switch},
        {Key::HistoryFile, "history_file", Type::Text, text("history.log"), Apply::Live},
        {Key::InputHistoryFile, "input_history_file", Type::Text, text("input_history.log"), Apply::Live},
        // The save-review housekeeping runs once while the tray starts.
        {Key::ReviewStaleSeconds, "review_stale_seconds", Type::Integer, 600, Apply::AtStart},
        // Absent, the older review_compact_days counts.
        {Key::ReviewRetentionDays, "review_retention_days", Type::Integer, 60, Apply::AtStart},
        {Key::ReviewTrashDays, "review_trash_days", Type::Integer, 7, Apply::AtStart},
        {Key::ApiModel, "api.model", Type::Text, text(models::DEFAULT_MODEL), Apply::Live},
        {Key::ApiTimeoutSeconds, "api.timeout_seconds", Type::Integer, 120, Apply::Live},
        {Key::Gemini37ThinkingLevel, "api.gemini_37_thinking_level", Type::OptionalChoice, QVariant(), Apply::Live},
        {Key::Gemini38ThinkingLevel, "api.gemini_38_thinking_level", Type::OptionalChoice, QVariant(), Apply::Live},
        {Key::UpdatesEnabled, "updates.enabled", Type::Bool, false, Apply::Live},
        {Key::UpdatesEndpoint, "updates.endpoint", Type::OptionalText, QVariant(), Apply::Live},
        {Key::UpdatesChannel, "updates.channel", Type::Choice, text("stable"), Apply::Live},
        // Only the first wait of the update monitor asks it.
        {Key::UpdatesCheckOnStartup, "updates.check_on_startup", Type::Bool, true, Apply::AtStart},
        {Key::UpdatesCheckIntervalHours, "updates.check_interval_hours", Type::Integer, 24, Apply::Live},
        {Key::MfdsDirectApi, "medication_lookup.mfds_direct_api", Type::Bool, false, Apply::Live},
        // The history window reads these each time it is shown.
        {Key::HistoryPageSize, "history_page_size", Type::Integer, 40, Apply::Live},
        {Key::HistoryPreviewChars, "history_preview_chars", Type::Integer, 110, Apply::Live},
        // Absent, the older history_preview_count counts.
        {Key::HistoryListCount, "history_list_count", Type::OptionalInteger, QVariant(), Apply::Live},
        {Key::HistoryQuickCopy, "history_quick_copy", Type::Bool, false, Apply::Live, Edit::Switch},
    };
    return table;
}

const KeyInfo& key_info(Key key)
{
    return key_table().at(static_cast<std::size_t>(key));
}

std::optional<Key> key_named(std::string_view name)
{
    for (const KeyInfo& info : key_table())
        if (name == info.name)
            return info.key;
    return std::nullopt;
}

Json to_json(const Value& value)
{
    if (const bool* on = std::get_if<bool>(&value))
        return *on;
    return toStd(std::get<QString>(value));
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

struct Settings::Values {
    Json tree = Json::object();

    QString hotkey = QStringLiteral("ctrl+alt+shift+c");
    QString multiToggle = QStringLiteral("ctrl+alt+shift+x");
    QString documentHotkey = QStringLiteral("ctrl+alt+shift+d");
    QString historyHotkey = QStringLiteral("ctrl+alt+shift+s");
    std::optional<QString> speechHotkey;
    WrittenText written[4];  // the four hotkeys in enum order
    std::vector<std::pair<QString, WrittenText>> deckWritten;
    std::vector<std::pair<QString, QString>> streamdeck = {
        {QStringLiteral("capture"), QStringLiteral("f13")},
        {QStringLiteral("multi"), QStringLiteral("f14")},
        {QStringLiteral("document"), QStringLiteral("f15")},
        {QStringLiteral("history"), QStringLiteral("f16")},
    };

    int multiTimeout = 300;
    bool multiTimeoutUnreadable = false;
    QString badgeBackend = QStringLiteral("toast");
    bool badgeBackendUnknown = false;

    bool showNotification = true;
    bool notificationSound = true;
    bool remoteSync = false;
    bool focusPulse = true;
    int focusPulseMs = 80;
    QString lastClipboardFile = QStringLiteral("last_clipboard.txt");

    QString specimenDir;
    QString storageFolder;
    bool saveSpecimen = false;
    bool saveHistory = false;
    bool saveArtifacts = false;
    bool saveEvalArchive = false;
    std::optional<QString> evalArchiveDir;
    std::optional<bool> contentStorage;
    bool documentPatientRecordSave = false;
    bool documentPatientRecordSaveWritten = false;
    QString historyFile = QStringLiteral("history.log");
    QString inputHistoryFile = QStringLiteral("input_history.log");
    WrittenNumber reviewStaleWritten;
    WrittenNumber reviewRetentionWritten;
    WrittenNumber reviewTrashWritten;
    WrittenNumber apiTimeoutWritten;
    int reviewStale = 600;
    int reviewRetention = 60;
    int reviewTrash = 7;

    QString model = QString::fromLatin1(models::DEFAULT_MODEL);
    std::optional<QString> modelWritten;
    std::optional<QString> modelText;
    int apiTimeout = 120;
    std::optional<QString> gemini37;
    std::optional<QString> gemini38;

    bool updatesEnabled = false;
    std::optional<QString> updatesEndpoint;
    QString updatesChannel = QStringLiteral("stable");
    bool updatesOnStartup = true;
    int updatesInterval = 24;

    bool mfdsDirectApi = false;

    int historyPageSize = 40;
    int historyPreviewChars = 110;
    std::optional<int> historyListCount;
    bool historyQuickCopy = false;
};

namespace {

const std::shared_ptr<const Settings::Values>& defaultValues()
{
    static const std::shared_ptr<const Settings::Values> values = std::make_shared<const Settings::Values>();
    return values;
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

const Json* nested(const Json& file, const char* block, const char* key)
{
    const Json* inner = member(file, block);
    return inner ? member(*inner, key) : nullptr;
}

// Integers, finite reals (truncated towards zero) and integer text; booleans are no number.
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

// The history window's reading: as intOf, but 9e15 itself still reads.
std::optional<qint64> wholeNumber(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::fabs(number) > 9.0e15)
            return std::nullopt;
        return static_cast<qint64>(std::trunc(number));
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 number = toQ(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return number;
    }
    return std::nullopt;
}

// The multi-capture time-out as a whole number of seconds: integers, finite
// reals (truncated towards zero) and integer text.
std::optional<int> timeoutValue(const Json& value)
{
    if (value.is_number_integer()) {
        const qint64 v = value.get<qint64>();
        return static_cast<int>(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 2147483647.0)
            return static_cast<int>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        bool ok = false;
        const int v = QString::fromStdString(value.get<std::string>()).trimmed().toInt(&ok);
        if (ok)
            return v;
    }
    return std::nullopt;
}

int clampInt(qint64 value, qint64 low, qint64 high)
{
    return static_cast<int>(std::clamp(value, low, high));
}

QString textOr(const Json& file, const char* key, const char* fallback)
{
    const Json* v = member(file, key);
    return v ? value_text(*v) : QString::fromUtf8(fallback);
}

// The text of a key, trimmed; blank gives the fallback.
QString nameOr(const Json& file, const char* key, const char* fallback)
{
    const QString value = textOr(file, key, fallback).trimmed();
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

bool boolOr(const Json& file, const char* key, bool fallback)
{
    const Json* v = member(file, key);
    return v ? as_bool(*v, fallback) : fallback;
}

bool nestedBoolOr(const Json& file, const char* block, const char* key, bool fallback)
{
    const Json* v = nested(file, block, key);
    return v ? as_bool(*v, fallback) : fallback;
}

// Trimmed text, absent when blank.
std::optional<QString> optionalText(const Json* v)
{
    if (!v)
        return std::nullopt;
    const QString text = value_text(*v).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> thinkingLevel(const Json& file, const char* key)
{
    const Json* v = nested(file, "api", key);
    if (!v || !v->is_string())
        return std::nullopt;
    const QString level = value_text(*v).trimmed().toLower();
    if (level == QLatin1String("low") || level == QLatin1String("medium") || level == QLatin1String("high"))
        return level;
    return std::nullopt;
}

// The history window's bounded numbers: present and a whole number, else the fallback.
int clampedSetting(const Json& file, const char* key, int fallback, int low, int high)
{
    if (!file.contains(key))
        return fallback;
    const std::optional<qint64> number = wholeNumber(file[key]);
    if (!number)
        return fallback;
    return static_cast<int>(std::clamp<qint64>(*number, low, high));
}

WrittenText writtenText(const Json& file, const char* key)
{
    WrittenText out;
    const auto it = file.find(key);
    if (it == file.end())
        return out;
    if (it->is_null()) {
        out.form = WrittenText::Form::Null;
        return out;
    }
    out.text = value_text(*it);
    const bool unset = (it->is_boolean() && !it->get<bool>()) || (it->is_number() && it->get<double>() == 0.0) ||
                       ((it->is_object() || it->is_array()) && it->empty()) || (it->is_string() && out.text.isEmpty());
    out.form = unset ? WrittenText::Form::Unset : WrittenText::Form::Text;
    return out;
}

WrittenNumber writtenNumber(const Json& file, const char* key)
{
    WrittenNumber out;
    out.name = key;
    const auto it = file.is_object() ? file.find(key) : file.end();
    if (!file.is_object() || it == file.end())
        return out;
    if (it->is_null()) {
        out.form = WrittenNumber::Form::Null;
    } else if (it->is_boolean()) {
        out.form = WrittenNumber::Form::Bool;
    } else if (it->is_number_integer()) {
        out.form = WrittenNumber::Form::Integer;
        out.integer = it->get<qint64>();
    } else if (it->is_number_float()) {
        out.form = WrittenNumber::Form::Real;
        out.real = it->get<double>();
    } else if (it->is_string()) {
        out.form = WrittenNumber::Form::Text;
        out.text = toQ(it->get<std::string>());
    } else {
        out.form = WrittenNumber::Form::Other;
    }
    return out;
}

void readHotkeys(const Json& file, Settings::Values& v)
{
    const char* names[] = {"hotkey", "multi_toggle", "document_hotkey", "history_hotkey"};
    for (int i = 0; i < 4; ++i)
        v.written[i] = writtenText(file, names[i]);
    if (const auto deck = file.find("streamdeck_hotkeys"); deck != file.end() && deck->is_object()) {
        for (auto it = deck->begin(); it != deck->end(); ++it)
            v.deckWritten.emplace_back(toQ(it.key()), writtenText(*deck, it.key().c_str()));
    }
    v.hotkey = textOr(file, "hotkey", "ctrl+alt+shift+c");
    v.multiToggle = textOr(file, "multi_toggle", "ctrl+alt+shift+x");
    v.documentHotkey = textOr(file, "document_hotkey", "ctrl+alt+shift+d");
    v.historyHotkey = textOr(file, "history_hotkey", "ctrl+alt+shift+s");
    if (const Json* speech = member(file, "speech_hotkey")) {
        const QString text = value_text(*speech);
        if (!text.trimmed().isEmpty())
            v.speechHotkey = text;
    }
    if (const Json* block = member(file, "streamdeck_hotkeys"); block && block->is_object()) {
        for (auto& [action, key] : v.streamdeck) {
            if (const std::optional<QString> text = optionalText(member(*block, action.toUtf8().constData())))
                key = *text;
        }
    }
}

void readMulti(const Json& file, Settings::Values& v)
{
    // Present, even as null, it must read as a number.
    if (file.contains("multi_timeout_seconds")) {
        if (const std::optional<int> seconds = timeoutValue(file["multi_timeout_seconds"]))
            v.multiTimeout = *seconds;
        else
            v.multiTimeoutUnreadable = true;
    }
    if (const auto it = file.find("multi_badge_backend"); it != file.end() && !it->is_null()) {
        const QString backend = it->is_string() ? toQ(it->get<std::string>()).trimmed().toLower() : QString();
        if (backend == QLatin1String("toast") || backend == QLatin1String("subprocess"))
            v.badgeBackend = backend;
        else
            v.badgeBackendUnknown = true;
    }
}

void readNotifications(const Json& file, Settings::Values& v)
{
    v.showNotification = boolOr(file, "show_notification", true);
    v.notificationSound = boolOr(file, "notification_sound", true);
    v.remoteSync = boolOr(file, "remote_clipboard_sync", false);
    v.focusPulse = boolOr(file, "remote_clipboard_sync_focus_pulse", true);
    v.focusPulseMs = clampInt(intOf(member(file, "remote_clipboard_sync_focus_pulse_ms")).value_or(80), 0,
                              std::numeric_limits<int>::max());
    v.lastClipboardFile = nameOr(file, "last_clipboard_file", "last_clipboard.txt");
}

void readStorage(const Json& file, Settings::Values& v)
{
    if (const Json* dir = member(file, "specimen_dir"))
        v.specimenDir = value_text(*dir);
    if (const auto it = file.find("specimen_dir"); it != file.end())
        v.storageFolder = looseText(*it).trimmed();
    v.saveSpecimen = boolOr(file, "save_specimen", false);
    v.saveHistory = boolOr(file, "save_history", false);
    v.saveArtifacts = boolOr(file, "save_artifacts", false);
    v.saveEvalArchive = boolOr(file, "save_eval_archive", v.saveArtifacts);
    // Only text names a folder.
    if (const Json* dir = member(file, "eval_archive_dir"); dir && dir->is_string())
        v.evalArchiveDir = optionalText(dir);
    if (const Json* stored = member(file, "content_storage_enabled"); stored && stored->is_boolean())
        v.contentStorage = stored->get<bool>();
    if (const Json* save = member(file, "document_patient_record_save")) {
        v.documentPatientRecordSave = as_bool(*save, false);
        v.documentPatientRecordSaveWritten = v.documentPatientRecordSave;
    } else
        v.documentPatientRecordSave = boolOr(file, "document_collection_sessions", false);
    v.historyFile = nameOr(file, "history_file", "history.log");
    v.inputHistoryFile = nameOr(file, "input_history_file", "input_history.log");

    v.reviewStaleWritten = writtenNumber(file, "review_stale_seconds");
    v.reviewRetentionWritten = member(file, "review_retention_days") ? writtenNumber(file, "review_retention_days")
                                                                     : writtenNumber(file, "review_compact_days");
    v.reviewTrashWritten = writtenNumber(file, "review_trash_days");
    const int most = std::numeric_limits<int>::max();
    v.reviewStale = clampInt(intOf(member(file, "review_stale_seconds")).value_or(600), 60, most);
    auto days = intOf(member(file, "review_retention_days"));
    if (!days)
        days = intOf(member(file, "review_compact_days"));
    v.reviewRetention = clampInt(days.value_or(60), 1, most);
    v.reviewTrash = clampInt(intOf(member(file, "review_trash_days")).value_or(7), 1, most);
}

void readApi(const Json& file, Settings::Values& v)
{
    if (const Json* api = member(file, "api"))
        v.apiTimeoutWritten = writtenNumber(*api, "timeout_seconds");
    const Json* model = nested(file, "api", "model");
    if (const std::optional<QString> text = optionalText(model))
        v.model = *text;
    if (model && model->is_string())
        v.modelWritten = toQ(model->get<std::string>());
    if (model && !value_text(*model).isEmpty())
        v.modelText = value_text(*model);
    if (const Json* seconds = nested(file, "api", "timeout_seconds");
        seconds && seconds->is_number_integer() && seconds->get<qint64>() >= 1)
        v.apiTimeout = clampInt(seconds->get<qint64>(), 1, std::numeric_limits<int>::max());
    v.gemini37 = thinkingLevel(file, "gemini_37_thinking_level");
    v.gemini38 = thinkingLevel(file, "gemini_38_thinking_level");
}

void readUpdates(const Json& file, Settings::Values& v)
{
    v.updatesEnabled = nestedBoolOr(file, "updates", "enabled", false);
    v.updatesEndpoint = optionalText(nested(file, "updates", "endpoint"));
    const Json* channel = nested(file, "updates", "channel");
    if (channel && value_text(*channel).trimmed().toLower() == QLatin1String("beta"))
        v.updatesChannel = QStringLiteral("beta");
    v.updatesOnStartup = nestedBoolOr(file, "updates", "check_on_startup", true);
    v.updatesInterval = clampInt(intOf(nested(file, "updates", "check_interval_hours")).value_or(24), 1, 168);
    v.mfdsDirectApi = nestedBoolOr(file, "medication_lookup", "mfds_direct_api", false);
}

void readHistoryWindow(const Json& file, Settings::Values& v)
{
    v.historyPageSize = clampedSetting(file, "history_page_size", 40, 10, 200);
    v.historyPreviewChars = clampedSetting(file, "history_preview_chars", 110, 40, 240);
    const char* key = file.contains("history_list_count") ? "history_list_count" : "history_preview_count";
    if (file.contains(key)) {
        const std::optional<qint64> number = wholeNumber(file[key]);
        if (number && *number > 0)
            v.historyListCount = static_cast<int>(std::min<qint64>(*number, std::numeric_limits<int>::max()));
    }
    const Json* quick = member(file, "history_quick_copy");
    v.historyQuickCopy = quick && quick->is_boolean() && quick->get<bool>();
}

QVariant optionalVariant(const std::optional<QString>& value) { return value ? QVariant(*value) : QVariant(); }

} // namespace

Settings parse(const Json& tree)
{
    auto values = std::make_shared<Settings::Values>();
    if (tree.is_object()) {
        values->tree = tree;
        readHotkeys(tree, *values);
        readMulti(tree, *values);
        readNotifications(tree, *values);
        readStorage(tree, *values);
        readApi(tree, *values);
        readUpdates(tree, *values);
        readHistoryWindow(tree, *values);
    }
    Settings settings;
    settings.d = std::move(values);
    return settings;
}

Settings::Settings() : d(defaultValues()) {}

const Json& Settings::tree() const { return d->tree; }

Settings Settings::with_save_specimen(bool on) const
{
    Json tree = d->tree;
    tree["save_specimen"] = on;
    return parse(tree);
}

Settings Settings::with_fixed(const Json& fixed) const
{
    return parse(json::overlaid(d->tree, fixed));
}

Settings Settings::with(const Changes& changes) const
{
    Json tree = d->tree;
    for (const Change& change : changes) {
        const std::string_view name = key_info(change.key).name;
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) {
            tree[std::string(name)] = to_json(change.value);
            continue;
        }
        Json& block = tree[std::string(name.substr(0, dot))];
        if (!block.is_object())
            block = Json::object();
        block[std::string(name.substr(dot + 1))] = to_json(change.value);
    }
    return parse(tree);
}

Settings Settings::with_model(const QString& model) const
{
    return with({{Key::ApiModel, model}});
}

QString Settings::hotkey() const { return d->hotkey; }
QString Settings::multi_toggle() const { return d->multiToggle; }
QString Settings::document_hotkey() const { return d->documentHotkey; }
QString Settings::history_hotkey() const { return d->historyHotkey; }
std::optional<QString> Settings::speech_hotkey() const { return d->speechHotkey; }
std::vector<std::pair<QString, QString>> Settings::streamdeck_hotkeys() const { return d->streamdeck; }

WrittenText Settings::hotkey_as_written(Key key) const
{
    switch (key) {
    case Key::Hotkey: return d->written[0];
    case Key::MultiToggle: return d->written[1];
    case Key::DocumentHotkey: return d->written[2];
    case Key::HistoryHotkey: return d->written[3];
    default: return {};
    }
}

std::vector<std::pair<QString, WrittenText>> Settings::streamdeck_as_written() const { return d->deckWritten; }

int Settings::multi_timeout_seconds() const
{
    if (d->multiTimeoutUnreadable)
        QO_LOG_WARNING(QStringLiteral("Invalid multi_timeout_seconds in config; keeping default ") +
                       QString::number(d->multiTimeout));
    return d->multiTimeout;
}

QString Settings::multi_badge_backend() const
{
    if (d->badgeBackendUnknown)
        QO_LOG_WARNING(QStringLiteral("Unknown multi_badge_backend; using toast"));
    return d->badgeBackend;
}

bool Settings::show_notification() const { return d->showNotification; }
bool Settings::notification_sound() const { return d->notificationSound; }
bool Settings::remote_clipboard_sync() const { return d->remoteSync; }
bool Settings::remote_clipboard_sync_focus_pulse() const { return d->focusPulse; }
int Settings::remote_clipboard_sync_focus_pulse_ms() const { return d->focusPulseMs; }
QString Settings::last_clipboard_file() const { return d->lastClipboardFile; }

QString Settings::last_clipboard_path() const
{
    if (QDir::isAbsolutePath(d->lastClipboardFile))
        return QDir::cleanPath(d->lastClipboardFile);
    return QDir(paths::get_base_dir()).filePath(d->lastClipboardFile);
}

QString Settings::specimen_dir() const { return d->specimenDir; }
QString Settings::storage_folder() const { return d->storageFolder; }
bool Settings::save_specimen() const { return d->saveSpecimen; }
bool Settings::save_history() const { return d->saveHistory; }
bool Settings::save_artifacts() const { return d->saveArtifacts; }
bool Settings::save_eval_archive() const { return d->saveEvalArchive; }
std::optional<QString> Settings::eval_archive_dir() const { return d->evalArchiveDir; }
std::optional<bool> Settings::content_storage_enabled() const { return d->contentStorage; }
bool Settings::document_patient_record_save() const { return d->documentPatientRecordSave; }
bool Settings::document_patient_record_save_as_written() const { return d->documentPatientRecordSaveWritten; }
QString Settings::history_file() const { return d->historyFile; }
QString Settings::input_history_file() const { return d->inputHistoryFile; }
int Settings::review_stale_seconds() const { return d->reviewStale; }
int Settings::review_retention_days() const { return d->reviewRetention; }
int Settings::review_trash_days() const { return d->reviewTrash; }

WrittenNumber Settings::number_as_written(Key key) const
{
    switch (key) {
    case Key::ReviewStaleSeconds: return d->reviewStaleWritten;
    case Key::ReviewRetentionDays: return d->reviewRetentionWritten;
    case Key::ReviewTrashDays: return d->reviewTrashWritten;
    case Key::ApiTimeoutSeconds: return d->apiTimeoutWritten;
    default: return {};
    }
}

QString Settings::current_model() const { return d->model; }
std::optional<QString> Settings::model_as_written() const { return d->modelWritten; }
std::optional<QString> Settings::model_text() const { return d->modelText; }
int Settings::api_timeout_seconds() const { return d->apiTimeout; }
std::optional<QString> Settings::gemini_37_thinking_level() const { return d->gemini37; }
std::optional<QString> Settings::gemini_38_thinking_level() const { return d->gemini38; }

WrittenText thinking_level_as_written(const Settings& settings, Key key)
{
    const char* name = key == Key::Gemini37ThinkingLevel   ? "gemini_37_thinking_level"
                       : key == Key::Gemini38ThinkingLevel ? "gemini_38_thinking_level"
                                                           : nullptr;
    const Json* api = member(settings.tree(), "api");
    if (!name || !api || !api->is_object())
        return {};
    return writtenText(*api, name);
}

bool Settings::updates_enabled() const { return d->updatesEnabled; }
std::optional<QString> Settings::updates_endpoint() const { return d->updatesEndpoint; }
QString Settings::updates_channel() const { return d->updatesChannel; }
bool Settings::updates_check_on_startup() const { return d->updatesOnStartup; }
int Settings::updates_check_interval_hours() const { return d->updatesInterval; }

bool Settings::mfds_direct_api() const { return d->mfdsDirectApi; }

int Settings::history_page_size() const { return d->historyPageSize; }
int Settings::history_preview_chars() const { return d->historyPreviewChars; }
std::optional<int> Settings::history_list_count() const { return d->historyListCount; }
bool Settings::history_quick_copy() const { return d->historyQuickCopy; }

QVariant Settings::value(Key key) const
{
    switch (key) {
    case Key::Hotkey: return hotkey();
    case Key::MultiToggle: return multi_toggle();
    case Key::DocumentHotkey: return document_hotkey();
    case Key::HistoryHotkey: return history_hotkey();
    case Key::SpeechHotkey: return optionalVariant(speech_hotkey());
    case Key::StreamdeckHotkeys: {
        QStringList pairs;
        for (const auto& [action, hotkey] : d->streamdeck)
            pairs << action + QLatin1Char('=') + hotkey;
        return pairs;
    }
    case Key::MultiTimeoutSeconds: return d->multiTimeout;
    case Key::MultiBadgeBackend: return d->badgeBackend;
    case Key::ShowNotification: return show_notification();
    case Key::NotificationSound: return notification_sound();
    case Key::RemoteClipboardSync: return remote_clipboard_sync();
    case Key::RemoteClipboardSyncFocusPulse: return remote_clipboard_sync_focus_pulse();
    case Key::RemoteClipboardSyncFocusPulseMs: return remote_clipboard_sync_focus_pulse_ms();
    case Key::LastClipboardFile: return last_clipboard_file();
    case Key::SpecimenDir: return specimen_dir();
    case Key::SaveSpecimen: return save_specimen();
    case Key::SaveHistory: return save_history();
    case Key::SaveArtifacts: return save_artifacts();
    case Key::SaveEvalArchive: return save_eval_archive();
    case Key::EvalArchiveDir: return optionalVariant(eval_archive_dir());
    case Key::ContentStorageEnabled: return d->contentStorage ? QVariant(*d->contentStorage) : QVariant();
    case Key::DocumentPatientRecordSave: return document_patient_record_save();
    case Key::HistoryFile: return history_file();
    case Key::InputHistoryFile: return input_history_file();
    case Key::ReviewStaleSeconds: return review_stale_seconds();
    case Key::ReviewRetentionDays: return review_retention_days();
    case Key::ReviewTrashDays: return review_trash_days();
    case Key::ApiModel: return current_model();
    case Key::ApiTimeoutSeconds: return api_timeout_seconds();
    case Key::Gemini37ThinkingLevel: return optionalVariant(gemini_37_thinking_level());
    case Key::Gemini38ThinkingLevel: return optionalVariant(gemini_38_thinking_level());
    case Key::UpdatesEnabled: return updates_enabled();
    case Key::UpdatesEndpoint: return optionalVariant(updates_endpoint());
    case Key::UpdatesChannel: return updates_channel();
    case Key::UpdatesCheckOnStartup: return updates_check_on_startup();
    case Key::UpdatesCheckIntervalHours: return updates_check_interval_hours();
    case Key::MfdsDirectApi: return mfds_direct_api();
    case Key::HistoryPageSize: return history_page_size();
    case Key::HistoryPreviewChars: return history_preview_chars();
    case Key::HistoryListCount: return d->historyListCount ? QVariant(*d->historyListCount) : QVariant();
    case Key::HistoryQuickCopy: return history_quick_copy();
    }
    return {};
}

} // namespace qo::settings
