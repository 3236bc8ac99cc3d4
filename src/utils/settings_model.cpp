/*
 * Turns a parsed config mapping into typed, ready-to-read settings. parse() copies the mapping
 * into a Settings::Values, readAll() fills its members from the file or from the defaults in
 * key_table(), and the Settings getters then hand those members out. A Settings is not edited:
 * with() and with_fixed() change a copy of the mapping and parse it again, so values that depend
 * on one another stay in step. Beside the typed values some raw readings are kept, telling an
 * absent, null, empty or unreadable entry apart. key_table() must stay in the order of the Key
 * enum, because lookups index it by enum value.
 */
#include "utils/settings_model.h"
#include "utils/settings_as_written.h"

#include "utils/logging.h"
#include "utils/model_catalog.h"
#include "utils/paths.h"
#include "utils/yaml.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qo::settings {

namespace {

// Each entry is "action=key", split again at the first '=' in readHotkeys(). The actions named
// here are also the full set the typed Stream Deck map can hold: the file may change their keys
// but adds no action.
QStringList deckDefaults()
{
    return {QStringLiteral("capture=f13"), QStringLiteral("multi=f14"), QStringLiteral("document=f15"),
            QStringLiteral("history=f16")};
}

// An empty literal still gives a valid QVariant holding empty text, unlike the plain QVariant() of
// the rows that have no default.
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
    // Integers come here too, so 42 reads as "42". Null would read as the word "null", so callers
    // rule it out first, mostly by going through entry() or member().
    return QString::fromStdString(value.dump());
}

// The setting as text, the way a loosely typed value reads: null and false are
// empty, other scalars their literal.
QString looseText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // False counts as "not set" here, whereas value_text() would give the word "false".
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()))
        return {};
    // Only true is left at this point, and it is written with a capital, unlike the "true" of
    // value_text().
    if (value.is_boolean())
        return QStringLiteral("True");
    // An empty list or mapping counts as not set, like null and false. The number 0 does not; it
    // goes on to be written out.
    if ((value.is_object() || value.is_array()) && value.empty())
        return {};
    try {
        return QString::fromStdString(json::dumps(value));
    } catch (const std::exception&) {
        // A value that cannot be written out still has to read as something, not as blank, and the
        // exception must not leave the parse.
        return QStringLiteral("?");
    }
}

} // namespace

// Rows must follow the order of the Key enum with none left out, because key_info() uses the enum
// value as the index. A dot in a name means the key lives inside a block: "api.model" is "model"
// under "api". QVariant() as the default marks a key that may have no value. The table is built
// once and kept, so references and name pointers into it stay valid.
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
        // The older name of the same switch.
        {Key::DocumentCollectionSessions, "document_collection_sessions", Type::Bool, false, Apply::Live},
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
        // Read by nothing here; a run's settings snapshot keeps them.
        {Key::ApiTimeout, "api.timeout", Type::Any, QVariant(), Apply::Live},
        {Key::ApiThinkingLevel, "api.thinking_level", Type::Any, QVariant(), Apply::Live},
        {Key::ApiGenerationConfig, "api.generation_config", Type::Any, QVariant(), Apply::Live},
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
    // at() throws when a Key has no row at that index, but two rows in the wrong order go
    // unnoticed and give each key the other's name and default.
    return key_table().at(static_cast<std::size_t>(key));
}

std::optional<Key> key_named(std::string_view name)
{
    // Compares the full dotted name, so "api.model" is found and "model" is not. Older names
    // without a row, such as review_compact_days, are not found either.
    for (const KeyInfo& info : key_table())
        if (name == info.name)
            return info.key;
    return std::nullopt;
}

Json to_json(const Value& value)
{
    if (const bool* on = std::get_if<bool>(&value))
        return *on;
    // Whatever is not a bool must be text; std::get throws if Value ever holds another type, so a
    // new alternative needs its own branch here.
    return toStd(std::get<QString>(value));
}

// Null, lists, mappings and text that is no boolean give the fallback, so the caller decides what
// an unreadable switch means.
bool as_bool(const Json& value, bool fallback)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<qint64>() != 0;
    if (value.is_number_float())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        // A quoted boolean in the file arrives as text, so it is resolved by the YAML rules for
        // plain words. Only a boolean result counts: text that resolves to a number gives the
        // fallback, although a real number is taken as on when it is not zero.
        const Json typed = yaml::resolvePlainScalar(value.get<std::string>());
        if (typed.is_boolean())
            return typed.get<bool>();
    }
    return fallback;
}

// Every member is set by readAll(), from the file or from the key's row.
struct Settings::Values {
    // The mapping as parsed, always an object. as_written(), snapshot() and the with functions
    // work from it, so it must not change after readAll().
    Json tree = Json::object();

    QString hotkey;
    QString multiToggle;
    QString documentHotkey;
    QString historyHotkey;
    // Absent when blank; otherwise kept with its surrounding spaces.
    std::optional<QString> speechHotkey;
    WrittenText written[4];  // the four hotkeys in enum order
    // Every entry of the block in the file, including actions the program has no default for;
    // compare streamdeck.
    std::vector<std::pair<QString, WrittenText>> deckWritten;
    // The default actions in their default order, each with the key from the file or its default.
    std::vector<std::pair<QString, QString>> streamdeck;

    int multiTimeout = 0;
    // Remembered from the parse so that the getter can log a warning whenever the value is asked
    // for; badgeBackendUnknown works the same way.
    bool multiTimeoutUnreadable = false;
    QString badgeBackend;
    bool badgeBackendUnknown = false;

    bool showNotification = false;
    bool notificationSound = false;
    bool remoteSync = false;
    bool focusPulse = false;
    int focusPulseMs = 0;
    QString lastClipboardFile;

    QString specimenDir;
    // A second reading of specimen_dir, trimmed and by the rules of looseText(). For
    // "specimen_dir: false" specimenDir is "false" while this is empty.
    QString storageFolder;
    bool saveSpecimen = false;
    bool saveHistory = false;
    bool saveArtifacts = false;
    bool saveEvalArchive = false;
    std::optional<QString> evalArchiveDir;
    // Three states: on, off, or no usable answer in the file.
    std::optional<bool> contentStorage;
    bool documentPatientRecordSave = false;
    // True only when document_patient_record_save itself is on, never because of the older
    // document_collection_sessions.
    bool documentPatientRecordSaveWritten = false;
    bool documentCollectionSessions = false;
    QString historyFile;
    QString inputHistoryFile;
    // The four raw numbers keep the form and value from the file, unclamped, beside the int
    // members that are ready for use.
    WrittenNumber reviewStaleWritten;
    WrittenNumber reviewRetentionWritten;
    WrittenNumber reviewTrashWritten;
    WrittenNumber apiTimeoutWritten;
    int reviewStale = 0;
    int reviewRetention = 0;
    int reviewTrash = 0;

    // The model to use: trimmed, with the default for a blank entry. For "model: 5" this is "5",
    // modelWritten is absent because the entry is no text, and modelText is "5". For a text of two
    // spaces this is the default, while the other two keep the spaces.
    QString model;
    std::optional<QString> modelWritten;
    std::optional<QString> modelText;
    int apiTimeout = 0;
    std::optional<QString> gemini37;
    std::optional<QString> gemini38;

    bool updatesEnabled = false;
    std::optional<QString> updatesEndpoint;
    QString updatesChannel;
    bool updatesOnStartup = false;
    int updatesInterval = 0;

    bool mfdsDirectApi = false;

    int historyPageSize = 0;
    int historyPreviewChars = 0;
    // Absent unless the file gives a number above zero.
    std::optional<int> historyListCount;
    bool historyQuickCopy = false;
};

namespace {

// The member of a mapping, or nullptr when the mapping or key is absent or the value is null.
const Json* member(const Json& object, const char* key)
{
    // find() and the result point into the object passed in, so the pointer is good only while
    // that object lives unchanged. Readers use it on the tree held by Values, not on temporaries.
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A key's name as its block ("api" of "api.model", empty for a top-level
// key) and its name inside it ("model").
struct KeyName {
    // The block is a copy, but the leaf points into the name in key_table(), which lasts as long
    // as the program.
    std::string block;
    const char* leaf;
};

KeyName nameOf(Key key)
{
    const char* name = key_info(key).name;
    // Splits at the first dot: "updates.channel" gives block "updates" and leaf "channel", and
    // "hotkey" gives an empty block.
    const char* dot = std::strchr(name, '.');
    if (!dot)
        return {std::string(), name};
    return {std::string(name, dot), dot + 1};
}

const char* leafName(Key key) { return nameOf(key).leaf; }

// The mapping a key is written in: the file, or its block (nullptr when that is absent or null).
const Json* holderOf(const Json& file, Key key)
{
    const KeyName name = nameOf(key);
    // A block of the wrong kind, such as "api: 5", is returned as it is. Callers must go through
    // member(), which checks for a mapping, or check it themselves.
    return name.block.empty() ? &file : member(file, name.block.c_str());
}

// The entry of a key, or nullptr when it (or its block) is absent or null.
const Json* entry(const Json& file, Key key)
{
    const Json* holder = holderOf(file, key);
    return holder ? member(*holder, leafName(key)) : nullptr;
}

// The key is written, even as null (top-level keys only).
bool written(const Json& file, Key key) { return file.contains(key_info(key).name); }

// For a row without a default these three give empty text, 0 and false, which cannot be told from
// a real value. Keys that may be absent are therefore read without them.
QString fallbackText(Key key) { return key_info(key).fallback.toString(); }
int fallbackInt(Key key) { return key_info(key).fallback.toInt(); }
bool fallbackBool(Key key) { return key_info(key).fallback.toBool(); }

// Integers, finite reals (truncated towards zero) and integer text; booleans are no number.
std::optional<qint64> intOf(const Json* value)
{
    if (!value || value->is_boolean())
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // The bound keeps the cast to qint64 in range and the double in the span where whole
        // numbers are exact. 2.9 gives 2, -2.9 gives -2, and infinity or NaN gives nothing.
        if (std::isfinite(d) && std::fabs(d) < 9e15)
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    if (value->is_string()) {
        bool ok = false;
        // The whole text must be an integer apart from outer spaces: " 30 " gives 30, while "30s"
        // and "2.5" give nothing, although an unquoted 2.5 gives 2.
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
    // Booleans, null, lists, mappings and other text end here, and the caller falls back to its
    // default or leaves the value absent.
    return std::nullopt;
}

// The multi-capture time-out as a whole number of seconds: integers, finite
// reals (truncated towards zero) and integer text.
std::optional<int> timeoutValue(const Json& value)
{
    // No lower limit is applied in this function: zero and negative numbers come out as written.
    if (value.is_number_integer()) {
        const qint64 v = value.get<qint64>();
        // An integer too large for int is pulled to the limit, so 3000000000 gives 2147483647. A
        // real or a text of that size is refused below instead.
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
    // The bounds must themselves fit in an int and low must not exceed high, or the cast or
    // std::clamp loses its meaning.
    return static_cast<int>(std::clamp(value, low, high));
}

// An integer key kept within low..high; an unreadable value is the default.
int intOr(const Json& file, Key key, qint64 low, qint64 high)
{
    // With limits 1 and 168 and default 24, a written 500 gives 168, 0 gives 1 and "abc" gives 24.
    // The default passes through the clamp as well.
    return clampInt(intOf(entry(file, key)).value_or(fallbackInt(key)), low, high);
}

QString textOr(const Json& file, Key key)
{
    const Json* v = entry(file, key);
    // Only an absent or null entry gives the default; an empty text in the file stays empty. A key
    // that must not be blank is read with nameOr() instead.
    return v ? value_text(*v) : fallbackText(key);
}

// The text of a key, trimmed; blank gives the default.
QString nameOr(const Json& file, Key key)
{
    const QString value = textOr(file, key).trimmed();
    return value.isEmpty() ? fallbackText(key) : value;
}

bool boolOr(const Json& file, Key key, bool fallback)
{
    const Json* v = entry(file, key);
    // The fallback serves two cases: no entry, and an entry that as_bool() cannot read.
    return v ? as_bool(*v, fallback) : fallback;
}

bool boolOr(const Json& file, Key key) { return boolOr(file, key, fallbackBool(key)); }

// Trimmed text, absent when blank.
std::optional<QString> optionalText(const Json* v)
{
    if (!v)
        return std::nullopt;
    // Null never gets this far, as entry() and member() turn it into nullptr. Other scalars become
    // text, so false reads as "false" and not as absent.
    const QString text = value_text(*v).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> thinkingLevel(const Json& file, Key key)
{
    const Json* v = entry(file, key);
    if (!v || !v->is_string())
        return std::nullopt;
    // Case and outer spaces are forgiven, so " High " gives "high". Anything beyond the three
    // levels is dropped here and can be seen only through thinking_level_as_written() or the tree.
    const QString level = value_text(*v).trimmed().toLower();
    if (level == QLatin1String("low") || level == QLatin1String("medium") || level == QLatin1String("high"))
        return level;
    return std::nullopt;
}

// The history window's bounded numbers: present and a whole number, else the default.
int clampedSetting(const Json& file, Key key, int low, int high)
{
    // This test must come first: the lookup below uses operator[] on a const mapping, which is not
    // allowed for a missing key. A key written as null passes the test and then gives the default,
    // since null is no whole number.
    if (!written(file, key))
        return fallbackInt(key);
    const std::optional<qint64> number = wholeNumber(file[key_info(key).name]);
    if (!number)
        return fallbackInt(key);
    // With limits 10 and 200, a written 5 gives 10 and 500 gives 200.
    return static_cast<int>(std::clamp<qint64>(*number, low, high));
}

WrittenText writtenText(const Json& file, const char* key)
{
    WrittenText out;
    const auto it = file.find(key);
    // The untouched result stands for an absent key, which is kept apart from one written as null.
    if (it == file.end())
        return out;
    if (it->is_null()) {
        out.form = WrittenText::Form::Null;
        return out;
    }
    out.text = value_text(*it);
    // Values that amount to "nothing": false, 0, 0.0, an empty list or mapping, and empty text.
    // Text made only of spaces is not among them, because nothing is trimmed here. The text member
    // is filled either way, so false has form Unset and text "false".
    const bool unset = (it->is_boolean() && !it->get<bool>()) || (it->is_number() && it->get<double>() == 0.0) ||
                       ((it->is_object() || it->is_array()) && it->empty()) || (it->is_string() && out.text.isEmpty());
    out.form = unset ? WrittenText::Form::Unset : WrittenText::Form::Text;
    return out;
}

WrittenNumber writtenNumber(const Json& file, const char* key)
{
    WrittenNumber out;
    // Set before the lookup, so the result for an absent key still carries the name that was
    // looked for.
    out.name = key;
    // The argument can be null or a scalar when the block is absent or of the wrong kind, so the
    // kind is checked before the iterator is looked at.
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
        // Kept as it is, with no truncation or range check: 2.9 stays 2.9, while intOf() would
        // make it 2.
        out.real = it->get<double>();
    } else if (it->is_string()) {
        out.form = WrittenNumber::Form::Text;
        out.text = toQ(it->get<std::string>());
    } else {
        // A list or a mapping.
        out.form = WrittenNumber::Form::Other;
    }
    return out;
}

WrittenNumber writtenNumber(const Json& file, Key key)
{
    const Json* holder = holderOf(file, key);
    // With no block an empty Json stands in, which reads as an absent key. The name recorded is
    // the leaf, so "timeout_seconds" and not "api.timeout_seconds".
    return writtenNumber(holder ? *holder : Json(), leafName(key));
}

// The order fixes the slots of Values::written, and hotkey_as_written() returns slots 0 to 3 by
// the same order. Change both together.
const Key kHotkeys[] = {Key::Hotkey, Key::MultiToggle, Key::DocumentHotkey, Key::HistoryHotkey};

void readHotkeys(const Json& file, Settings::Values& v)
{
    for (int i = 0; i < 4; ++i)
        v.written[i] = writtenText(file, key_info(kHotkeys[i]).name);
    const char* deckName = key_info(Key::StreamdeckHotkeys).name;
    if (const auto deck = file.find(deckName); deck != file.end() && deck->is_object()) {
        // Takes every action in the block, known or not, so a reader of the raw entries also sees
        // those that the typed map ignores.
        for (auto it = deck->begin(); it != deck->end(); ++it)
            v.deckWritten.emplace_back(toQ(it.key()), writtenText(*deck, it.key().c_str()));
    }
    // These texts are not trimmed, and an empty one stays empty, so "hotkey: ''" does not bring
    // the default back.
    v.hotkey = textOr(file, Key::Hotkey);
    v.multiToggle = textOr(file, Key::MultiToggle);
    v.documentHotkey = textOr(file, Key::DocumentHotkey);
    v.historyHotkey = textOr(file, Key::HistoryHotkey);
    if (const Json* speech = entry(file, Key::SpeechHotkey)) {
        // The trimmed copy only decides whether the entry is blank; the value stored keeps its
        // spaces.
        const QString text = value_text(*speech);
        if (!text.trimmed().isEmpty())
            v.speechHotkey = text;
    }
    // The default is written "action=key", one action a line.
    for (const QString& pair : key_info(Key::StreamdeckHotkeys).fallback.toStringList())
        v.streamdeck.emplace_back(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    // Only the default actions are looked up, and a blank or null entry leaves the default key.
    // With "capture: f20" and "zoom: f21" the map holds capture=f20 and the other three defaults;
    // zoom appears only in deckWritten.
    if (const Json* block = entry(file, Key::StreamdeckHotkeys); block && block->is_object()) {
        for (auto& [action, key] : v.streamdeck) {
            if (const std::optional<QString> text = optionalText(member(*block, action.toUtf8().constData())))
                key = *text;
        }
    }
}

void readMulti(const Json& file, Settings::Values& v)
{
    // The default is set first, so it remains in place when the entry is absent or unreadable.
    v.multiTimeout = fallbackInt(Key::MultiTimeoutSeconds);
    // Present, even as null, it must read as a number.
    if (written(file, Key::MultiTimeoutSeconds)) {
        // A null entry counts as unreadable here and raises the flag, while for most keys null is
        // the same as absent.
        if (const std::optional<int> seconds = timeoutValue(file[key_info(Key::MultiTimeoutSeconds).name]))
            v.multiTimeout = *seconds;
        else
            v.multiTimeoutUnreadable = true;
    }
    v.badgeBackend = fallbackText(Key::MultiBadgeBackend);
    if (const Json* it = entry(file, Key::MultiBadgeBackend)) {
        // An entry that is no text becomes an empty string, which matches neither name and so is
        // flagged as unknown. An absent or null entry never gets here and raises no flag.
        const QString backend = it->is_string() ? toQ(it->get<std::string>()).trimmed().toLower() : QString();
        if (backend == QLatin1String("toast") || backend == QLatin1String("subprocess"))
            v.badgeBackend = backend;
        else
            v.badgeBackendUnknown = true;
    }
}

void readNotifications(const Json& file, Settings::Values& v)
{
    v.showNotification = boolOr(file, Key::ShowNotification);
    v.notificationSound = boolOr(file, Key::NotificationSound);
    v.remoteSync = boolOr(file, Key::RemoteClipboardSync);
    v.focusPulse = boolOr(file, Key::RemoteClipboardSyncFocusPulse);
    // A negative number becomes 0.
    v.focusPulseMs = intOr(file, Key::RemoteClipboardSyncFocusPulseMs, 0, std::numeric_limits<int>::max());
    v.lastClipboardFile = nameOr(file, Key::LastClipboardFile);
}

void readStorage(const Json& file, Settings::Values& v)
{
    v.specimenDir = textOr(file, Key::SpecimenDir);
    // Uses find() and not entry() because looseText() has its own rule for null: it reads as
    // blank, like false.
    if (const auto it = file.find(key_info(Key::SpecimenDir).name); it != file.end())
        v.storageFolder = looseText(*it).trimmed();
    v.saveSpecimen = boolOr(file, Key::SaveSpecimen);
    v.saveHistory = boolOr(file, Key::SaveHistory);
    v.saveArtifacts = boolOr(file, Key::SaveArtifacts);
    // save_artifacts must be read before this line, since it is the fallback both when
    // save_eval_archive is absent and when it cannot be read.
    v.saveEvalArchive = boolOr(file, Key::SaveEvalArchive, v.saveArtifacts);
    // Only text names a folder.
    if (const Json* dir = entry(file, Key::EvalArchiveDir); dir && dir->is_string())
        v.evalArchiveDir = optionalText(dir);
    // Stricter than the other switches: 1 or a quoted "true" leaves the setting absent and does
    // not turn it on.
    if (const Json* stored = entry(file, Key::ContentStorageEnabled); stored && stored->is_boolean())
        v.contentStorage = stored->get<bool>();
    // Read before the newer key, which takes this value when it has no entry.
    v.documentCollectionSessions = boolOr(file, Key::DocumentCollectionSessions);
    if (const Json* save = entry(file, Key::DocumentPatientRecordSave)) {
        // Once the newer key has an entry, the older one no longer counts. An entry that cannot be
        // read as a switch gives false, even if document_collection_sessions is on.
        v.documentPatientRecordSave = as_bool(*save, false);
        v.documentPatientRecordSaveWritten = v.documentPatientRecordSave;
    } else
        v.documentPatientRecordSave = v.documentCollectionSessions;
    v.historyFile = nameOr(file, Key::HistoryFile);
    v.inputHistoryFile = nameOr(file, Key::InputHistoryFile);

    // The older name of review_retention_days.
    const char* compactDays = "review_compact_days";
    v.reviewStaleWritten = writtenNumber(file, Key::ReviewStaleSeconds);
    // The newer key is chosen as soon as it has an entry other than null, readable or not. The
    // result's name tells which of the two keys it came from.
    v.reviewRetentionWritten = entry(file, Key::ReviewRetentionDays) ? writtenNumber(file, Key::ReviewRetentionDays)
                                                                     : writtenNumber(file, compactDays);
    v.reviewTrashWritten = writtenNumber(file, Key::ReviewTrashDays);
    const int most = std::numeric_limits<int>::max();
    v.reviewStale = intOr(file, Key::ReviewStaleSeconds, 60, most);
    auto days = intOf(entry(file, Key::ReviewRetentionDays));
    // The typed value goes a step further than the raw one: it also turns to the older key when
    // the newer cannot be read. With "review_retention_days: abc" and "review_compact_days: 30" it
    // is 30, while the raw reading holds "abc".
    if (!days)
        days = intOf(member(file, compactDays));
    // 0 or a negative number of days becomes 1; the default applies only when neither key gives a
    // number.
    v.reviewRetention = clampInt(days.value_or(fallbackInt(Key::ReviewRetentionDays)), 1, most);
    v.reviewTrash = intOr(file, Key::ReviewTrashDays, 1, most);
}

void readApi(const Json& file, Settings::Values& v)
{
    // When there is no api block the raw reading stays as constructed, without even a name.
    if (holderOf(file, Key::ApiTimeoutSeconds))
        v.apiTimeoutWritten = writtenNumber(file, Key::ApiTimeoutSeconds);
    const Json* model = entry(file, Key::ApiModel);
    v.model = optionalText(model).value_or(fallbackText(Key::ApiModel));
    // Kept exactly as typed, without trimming, and only for real text.
    if (model && model->is_string())
        v.modelWritten = toQ(model->get<std::string>());
    if (model && !value_text(*model).isEmpty())
        v.modelText = value_text(*model);
    v.apiTimeout = fallbackInt(Key::ApiTimeoutSeconds);
    // Stricter than intOr(): only an integer of at least 1 counts. A quoted "30", 30.5, 0 and -5
    // all give the default instead of being converted or raised to 1.
    if (const Json* seconds = entry(file, Key::ApiTimeoutSeconds);
        seconds && seconds->is_number_integer() && seconds->get<qint64>() >= 1)
        v.apiTimeout = clampInt(seconds->get<qint64>(), 1, std::numeric_limits<int>::max());
    v.gemini37 = thinkingLevel(file, Key::Gemini37ThinkingLevel);
    v.gemini38 = thinkingLevel(file, Key::Gemini38ThinkingLevel);
}

void readUpdates(const Json& file, Settings::Values& v)
{
    v.updatesEnabled = boolOr(file, Key::UpdatesEnabled);
    v.updatesEndpoint = optionalText(entry(file, Key::UpdatesEndpoint));
    v.updatesChannel = fallbackText(Key::UpdatesChannel);
    const Json* channel = entry(file, Key::UpdatesChannel);
    // Only "beta", in any case and with outer spaces allowed, leaves the default channel. Any
    // other entry is ignored without a flag.
    if (channel && value_text(*channel).trimmed().toLower() == QLatin1String("beta"))
        v.updatesChannel = QStringLiteral("beta");
    v.updatesOnStartup = boolOr(file, Key::UpdatesCheckOnStartup);
    v.updatesInterval = intOr(file, Key::UpdatesCheckIntervalHours, 1, 168);
    v.mfdsDirectApi = boolOr(file, Key::MfdsDirectApi);
}

void readHistoryWindow(const Json& file, Settings::Values& v)
{
    v.historyPageSize = clampedSetting(file, Key::HistoryPageSize, 10, 200);
    v.historyPreviewChars = clampedSetting(file, Key::HistoryPreviewChars, 40, 240);
    // Absent, the older history_preview_count counts.
    const char* key = written(file, Key::HistoryListCount) ? key_info(Key::HistoryListCount).name : "history_preview_count";
    // Being written is enough to choose the newer key, so "history_list_count: null" hides
    // history_preview_count and leaves the count absent.
    if (file.contains(key)) {
        const std::optional<qint64> number = wholeNumber(file[key]);
        // Zero and negative numbers leave the count absent; numbers beyond int are cut to its
        // maximum.
        if (number && *number > 0)
            v.historyListCount = static_cast<int>(std::min<qint64>(*number, std::numeric_limits<int>::max()));
    }
    const Json* quick = entry(file, Key::HistoryQuickCopy);
    // Only a real true counts, not 1 or a quoted "true", which the switches read by boolOr() may
    // accept.
    v.historyQuickCopy = quick && quick->is_boolean() && quick->get<bool>();
}

// Every value of the mapping, the key's default where the file gives none.
void readAll(const Json& file, Settings::Values& v)
{
    // Needs a freshly made Values: the list members are appended to and several others are set
    // only when the file has them, so a second run would double entries and keep old ones. The
    // mapping passed in is usually v.tree itself, so no reader may change that.
    readHotkeys(file, v);
    readMulti(file, v);
    readNotifications(file, v);
    readStorage(file, v);
    readApi(file, v);
    readUpdates(file, v);
    readHistoryWindow(file, v);
}

const std::shared_ptr<const Settings::Values>& defaultValues()
{
    static const std::shared_ptr<const Settings::Values> values = [] {
        auto fresh = std::make_shared<Settings::Values>();
        // Reading an empty mapping yields every default by the same path as a real file, so the
        // defaults have one source, key_table(). The result is built on first use and shared by
        // all default-made Settings.
        readAll(fresh->tree, *fresh);
        return std::shared_ptr<const Settings::Values>(std::move(fresh));
    }();
    return values;
}

QVariant optionalVariant(const std::optional<QString>& value) { return value ? QVariant(*value) : QVariant(); }

} // namespace

Settings parse(const Json& tree)
{
    auto values = std::make_shared<Settings::Values>();
    // A document that is no mapping, such as a list or a single word, is dropped, and the settings
    // read as those of an empty file.
    if (tree.is_object())
        values->tree = tree;
    readAll(values->tree, *values);
    Settings settings;
    // From here on the values are reached only through a pointer to const, so copies of a Settings
    // can share them cheaply.
    settings.d = std::move(values);
    return settings;
}

Settings::Settings() : d(defaultValues()) {}

// The reference belongs to the shared values, so it must not outlive the last Settings that holds
// them.
const Json& Settings::tree() const { return d->tree; }

// Tells null from absent: a key written as null gives a Json null, a key not in the file gives no
// value. Defaults and older key names play no part.
std::optional<Json> Settings::as_written(Key key) const
{
    const Json* holder = holderOf(d->tree, key);
    if (!holder || !holder->is_object())
        return std::nullopt;
    const auto it = holder->find(leafName(key));
    if (it == holder->end())
        return std::nullopt;
    return *it;
}

Json Settings::snapshot(const std::vector<Key>& keys) const
{
    Json out = Json::object();
    for (const Key key : keys) {
        const KeyName name = nameOf(key);
        Json* holder = &out;
        if (!name.block.empty()) {
            // The block is created even when none of its keys is in the file, so asking for
            // api.model alone without an api block gives {"api": {}}.
            holder = &out[name.block];
            if (!holder->is_object())
                *holder = Json::object();
        }
        // Keys absent from the file are left out, not filled with defaults, so parsing the
        // snapshot later finds them absent too. Null entries are kept as null.
        if (const std::optional<Json> value = as_written(key))
            (*holder)[name.leaf] = *value;
    }
    return out;
}

Settings Settings::with_save_specimen(bool on) const
{
    return with({{Key::SaveSpecimen, on}});
}

Settings Settings::with_fixed(const Json& fixed) const
{
    return parse(json::overlaid(d->tree, fixed));
}

Settings Settings::with(const Changes& changes) const
{
    // Works on a copy, so this Settings and all that share its values stay as they were.
    Json tree = d->tree;
    for (const Change& change : changes) {
        const KeyName name = nameOf(change.key);
        Json* holder = &tree;
        if (!name.block.empty()) {
            holder = &tree[name.block];
            // A missing block arrives as null and one of the wrong kind as a scalar or list; both
            // are replaced by a mapping so that the key can be stored. When two changes name the
            // same key, the later one wins.
            if (!holder->is_object())
                *holder = Json::object();
        }
        (*holder)[name.leaf] = to_json(change.value);
    }
    // Parsing again brings dependent values along: turning save_artifacts on also turns
    // save_eval_archive on when the file does not set that key.
    return parse(tree);
}

Settings Settings::with_model(const QString& model) const
{
    // The text goes through readApi() like one from the file, so a blank model gives the default
    // and outer spaces are trimmed from current_model().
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
    // Other keys read as absent, even speech_hotkey, which keeps no raw reading.
    default: return {};
    }
}

std::vector<std::pair<QString, WrittenText>> Settings::streamdeck_as_written() const { return d->deckWritten; }

int Settings::multi_timeout_seconds() const
{
    // The warning is written at each call, not once per file. value() reads the member directly
    // and so stays silent.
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
    // The base directory is asked for at each call and not stored with the values. This path is
    // only joined, while an absolute one is also cleaned.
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
    // May describe review_compact_days, when the newer key has no entry; look at the name in the
    // result before quoting it.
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
    if (key != Key::Gemini37ThinkingLevel && key != Key::Gemini38ThinkingLevel)
        return {};
    // Reads the tree again, because Values keeps only accepted levels. For " High " this gives the
    // text with its spaces and capital, while gemini_37_thinking_level() gives "high".
    const Json* api = holderOf(settings.tree(), key);
    if (!api || !api->is_object())
        return {};
    return writtenText(*api, leafName(key));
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

// One reading for callers that go by Key. An invalid QVariant means the key has no value, which is
// not the same as empty text, 0 or false.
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
        // Joined back to the "action=key" form of the default in key_table(), so the two can be
        // compared directly.
        for (const auto& [action, hotkey] : d->streamdeck)
            pairs << action + QLatin1Char('=') + hotkey;
        return pairs;
    }
    // This and the next case take the member and not the getter, so listing all settings writes no
    // warnings to the log.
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
    case Key::DocumentCollectionSessions: return d->documentCollectionSessions;
    case Key::HistoryFile: return history_file();
    case Key::InputHistoryFile: return input_history_file();
    case Key::ReviewStaleSeconds: return review_stale_seconds();
    case Key::ReviewRetentionDays: return review_retention_days();
    case Key::ReviewTrashDays: return review_trash_days();
    case Key::ApiModel: return current_model();
    case Key::ApiTimeoutSeconds: return api_timeout_seconds();
    case Key::Gemini37ThinkingLevel: return optionalVariant(gemini_37_thinking_level());
    case Key::Gemini38ThinkingLevel: return optionalVariant(gemini_38_thinking_level());
    case Key::ApiTimeout:
    case Key::ApiThinkingLevel:
    // No typed reading exists for these three; their content is available through as_written() and
    // snapshot().
    case Key::ApiGenerationConfig: return {};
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
    // The switch has no default case, so compilers that check enum switches can point out a new
    // Key without one. Such a key would read as having no value.
    return {};
}

} // namespace qo::settings
