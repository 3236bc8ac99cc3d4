/*
 * Stores the speech preferences as a JSON file, checks changes to them, and answers settings
 * requests that come from other threads. A single field table drives the conversions between
 * preferences, changes and JSON, so a field added there is read, written, applied and compared
 * alike. Saving rereads the file and lays only the changed fields over it. A settings request is
 * checked on the caller's thread, queued, and answered when the owner's side calls process(),
 * while the caller waits for a limited time.
 */
#include "core/dictation/speech_preferences.h"

#include "base/durable_file.h"

#include "core/dictation/transcription_slots.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <limits>
#include <type_traits>

namespace qo::dictation {

namespace {

// Every field once, in file order: its name, its place in the preferences
// and in a change.
template <class Visit>
void eachField(Visit&& visit)
{
    using P = SpeechPreferences;
    using C = SpeechChanges;
    // The visitor gets member pointers of differing types, so it has to be generic. This order is
    // also the order of the names from differing() and VISIBLE().
    visit("hotkey", &P::hotkey, &C::hotkey);
    visit("microphone", &P::microphone, &C::microphone);
    visit("compare_enabled", &P::compare_enabled, &C::compare_enabled);
    visit("comparison_model", &P::comparison_model, &C::comparison_model);
    visit("comparison_enabled", &P::comparison_enabled, &C::comparison_enabled);
    visit("gemini_enabled", &P::gemini_enabled, &C::gemini_enabled);
    visit("scribe_enabled", &P::scribe_enabled, &C::scribe_enabled);
    visit("realtime_enabled", &P::realtime_enabled, &C::realtime_enabled);
    visit("gemini_project", &P::gemini_project, &C::gemini_project);
    visit("gemini_credentials", &P::gemini_credentials, &C::gemini_credentials);
    visit("scribe_allow_logging", &P::scribe_allow_logging, &C::scribe_allow_logging);
    visit("language", &P::language, &C::language);
    visit("always_on_top", &P::always_on_top, &C::always_on_top);
    visit("geometry", &P::geometry, &C::geometry);
    visit("window_layout_version", &P::window_layout_version, &C::window_layout_version);
}

// A member of the field's own type only: text, a boolean, or an integer
// (never a boolean read as one).
template <class T>
std::optional<T> readAs(const Json& value)
{
    // Nothing is converted between types: the text "true" for a boolean field gives no value, and
    // neither does 2.0 for an integer.
    if constexpr (std::is_same_v<T, QString>) {
        if (value.is_string())
            return toQ(value.get<std::string>());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean())
            return value.get<bool>();
    } else {
        static_assert(std::is_same_v<T, qint64>);
        // Unsigned numbers count as integers too. One above 9223372036854775807 does not fit a
        // qint64 and would come out as a different number, so it is treated as mistyped.
        const bool tooLarge =
            value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max());
        if (value.is_number_integer() && !tooLarge)
            return value.get<qint64>();
    }
    return std::nullopt;
}

// The type a field holds.
template <class Member>
struct FieldOf;
// Takes the value type from a member pointer, so the visitors below can name the type to read: a
// QString SpeechPreferences::* gives QString.
template <class T>
struct FieldOf<T SpeechPreferences::*> {
    using type = T;
};

Json written(const QString& value) { return Json(toStd(value)); }
Json written(bool value) { return Json(value); }
Json written(qint64 value) { return Json(value); }

SpeechPreferences readStored(const QString& path)
{
    const std::optional<Json> stored = json::readObjectFile(path);
    // Without a stored object the defaults stand in, so callers need no case for a first run.
    return stored ? preferences_from_json(*stored) : SpeechPreferences{};
}

// The normalised `speech_hotkey` of config.yaml as it is now, or empty when
// it is absent, empty, unreadable or invalid (a file that does not read
// counts as none, not as its last good reading).
QString configSpeechHotkey()
{
    try {
        const std::optional<settings::Settings> config = settings::load_config_exact();
        const std::optional<QString> hotkey = config ? config->speech_hotkey() : std::nullopt;
        // Only text normalises to a hotkey.
        return hotkey ? normalize_hotkey(*hotkey) : QString();
    } catch (const std::exception&) {
        return {};
    }
}

bool isHotkeyKey(const QString& part)
{
    // Expects a part already trimmed and lowercased, as normalize_hotkey() passes it; an uppercase
    // letter would be refused here.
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
    // Comparing with the number written back rejects leading zeros: "f01" gives 1, and "1" is not
    // "01". "f24" passes, while "f0" and "f25" fail the range.
    return number >= 1 && number <= 24 && digits == QString::number(number);
}

QString settingText(const settings::Settings& config, settings::Key key)
{
    // An absent or null entry stands for the setting's default, which can collide as well. An
    // entry written as empty text stays empty and so collides with nothing.
    const settings::WrittenText written = config.hotkey_as_written(key);
    if (written.form == settings::WrittenText::Form::Absent || written.form == settings::WrittenText::Form::Null)
        return settings::key_info(key).fallback.toString();
    return written.text;
}

} // namespace

void SpeechChanges::apply_to(SpeechPreferences& preferences) const
{
    // Fields the change does not set keep their value, which lets a save carry a single field.
    eachField([&](const char*, auto field, auto change) {
        if (this->*change)
            preferences.*field = *(this->*change);
    });
}

QStringList SpeechChanges::differing(const SpeechPreferences& current) const
{
    QStringList out;
    // A field that is set to the value it already has is not listed. The lock check in answer()
    // relies on this.
    eachField([&](const char* key, auto field, auto change) {
        if ((this->*change) && *(this->*change) != current.*field)
            out << QString::fromLatin1(key);
    });
    return out;
}

Json to_json(const SpeechPreferences& preferences)
{
    Json out = Json::object();
    eachField([&](const char* key, auto field, auto) { out[key] = written(preferences.*field); });
    return out;
}

SpeechPreferences preferences_from_json(const Json& value)
{
    SpeechPreferences out;
    if (!value.is_object())
        return out;
    // Fields are read one by one: a missing or mistyped member leaves that field at its default
    // and does not affect the others. Members that are not in the table are ignored.
    eachField([&](const char* key, auto field, auto) {
        const auto found = value.find(key);
        if (found == value.end())
            return;
        if (const auto read = readAs<typename FieldOf<decltype(field)>::type>(*found))
            out.*field = *read;
    });
    return out;
}

Json to_json(const SpeechChanges& changes)
{
    Json out = Json::object();
    // Unset fields are left out instead of written as null, because changes_from_json() would
    // count a null as mistyped.
    eachField([&](const char* key, auto, auto change) {
        if (changes.*change)
            out[key] = written(*(changes.*change));
    });
    return out;
}

SpeechChanges changes_from_json(const Json& value, QStringList* mistyped)
{
    SpeechChanges out;
    if (!value.is_object())
        return out;
    // A missing member leaves its field unset, while one of the wrong type is also named in
    // `mistyped` if the caller passed a list. With a null list such members are dropped silently.
    eachField([&](const char* key, auto field, auto change) {
        const auto found = value.find(key);
        if (found == value.end())
            return;
        const auto read = readAs<typename FieldOf<decltype(field)>::type>(*found);
        if (read)
            out.*change = *read;
        else if (mistyped)
            *mistyped << QString::fromLatin1(key);
    });
    return out;
}

const QStringList& EDITABLE()
{
    // The keys a save request may name; checkShape() refuses a request that holds another one.
    static const QStringList keys = {
        QStringLiteral("hotkey"),           QStringLiteral("microphone"),         QStringLiteral("comparison_model"),
        QStringLiteral("comparison_enabled"), QStringLiteral("gemini_enabled"),   QStringLiteral("scribe_enabled"),
        QStringLiteral("realtime_enabled"), QStringLiteral("scribe_allow_logging"), QStringLiteral("language"),
    };
    return keys;
}

const QStringList& VISIBLE()
{
    // Adds two keys that can be seen but not changed through the channel. The Gemini project and
    // credentials, the geometry and the layout version stay out, so replies do not carry them.
    static const QStringList keys = [] {
        QStringList out;
        eachField([&](const char* name, auto, auto) {
            const QString key = QString::fromLatin1(name);
            if (EDITABLE().contains(key) || key == u"compare_enabled" || key == u"always_on_top")
                out << key;
        });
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
    // For example, " Shift + CTRL+F5" splits into "shift", "ctrl" and "f5" and comes out as
    // "ctrl+shift+f5".
    QStringList parts;
    for (const QString& part : value.split(QLatin1Char('+')))
        parts << part.trimmed().toLower();

    // Empty parts count as well: "ctrl++" splits into "ctrl" and two empty parts, so it fails here
    // as a repeat. A single key such as "a" fails for want of a modifier.
    bool repeated = false;
    for (qsizetype i = 0; i < parts.size() && !repeated; ++i)
        repeated = parts.indexOf(parts[i], i + 1) >= 0;
    if (parts.size() < 2 || repeated)
        throw InvalidValueError(HOTKEY_COMBINE_HINT);

    static const QStringList kModifiers = {QStringLiteral("ctrl"), QStringLiteral("alt"), QStringLiteral("shift"),
                                           QStringLiteral("win")};
    // The key must come last: in "a+ctrl" the "a" is taken for a modifier and refused.
    const QStringList modifiers = parts.mid(0, parts.size() - 1);
    for (const QString& modifier : modifiers) {
        if (!kModifiers.contains(modifier))
            throw InvalidValueError(HOTKEY_EXAMPLE_HINT);
    }
    if (!isHotkeyKey(parts.last()))
        throw InvalidValueError(HOTKEY_EXAMPLE_HINT);

    // Modifiers go out in the fixed order of kModifiers, not as typed. Two spellings of one
    // combination thus give the same text, and validate_hotkey() can compare with ==.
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
    // Throws for a malformed value before other hotkeys are looked at. The caller gets the
    // normalised form back and should store that one.
    const QString hotkey = normalize_hotkey(value);

    QStringList others = {
        settingText(config, settings::Key::Hotkey),
        settingText(config, settings::Key::MultiToggle),
        settingText(config, settings::Key::DocumentHotkey),
        settingText(config, settings::Key::HistoryHotkey),
    };
    // Every entry, named or not; one that is no text (null included) normalises to nothing.
    for (const auto& [name, written] : config.streamdeck_as_written())
        others << written.text;
    // Both sides are compared normalised, so "Alt+Ctrl+R" in the config collides with a requested
    // "ctrl+alt+r".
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

SpeechPreferences load_preferences(const QString& path)
{
    SpeechPreferences prefs = readStored(path.isEmpty() ? preferences_path() : path);
    // The config's hotkey wins only for the default file. With an explicit path the caller gets
    // what that file holds.
    if (path.isEmpty()) {
        const QString override = configSpeechHotkey();
        if (!override.isEmpty())
            prefs.hotkey = override;
    }
    return prefs;
}

SpeechPreferences save_preferences(const SpeechChanges& changes, const QString& path)
{
    const QString target = path.isEmpty() ? preferences_path() : path;
    // Starts from the file and not from a caller's copy, so fields outside `changes` keep their
    // stored values.
    SpeechPreferences prefs = readStored(target);
    changes.apply_to(prefs);

    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw OsError(QStringLiteral("음성 설정 폴더를 만들지 못했습니다: ") + folder);
    json::DumpOptions options;
    options.ensureAscii = false;
    options.indent = 2;
    try {
        durable::write_file(target, json::dumpsBytes(to_json(prefs), options));
    } catch (const durable::WriteError& e) {
        throw OsError(QStringLiteral("음성 설정을 저장하지 못했습니다: ") + e.message(), e.errnoValue());
    }

    // Laid over only after the write, so the config's hotkey does not get into the preferences
    // file. The caller gets the same hotkey that load_preferences() would give.
    if (path.isEmpty()) {
        const QString override = configSpeechHotkey();
        if (!override.isEmpty())
            prefs.hotkey = override;
    }
    return prefs;
}

namespace {

Json visiblePart(const SpeechPreferences& preferences)
{
    const Json all = to_json(preferences);
    Json out = Json::object();
    // VISIBLE() takes its keys from the table to_json() walks, so each lookup finds its member.
    // That matters because [] on a const Json must not be given a missing key.
    for (const QString& key : VISIBLE())
        out[toStd(key)] = all[toStd(key)];
    return out;
}

// The shape the channel accepts: {"command": "state"} or
// {"command": "save", "changes": {EDITABLE keys}}, nothing else.
void checkShape(const Json& request)
{
    // Throws instead of replying, so a malformed request does not reach the queue. The size checks
    // below refuse extra members: "state" must stand alone and "save" may bring only "changes",
    // which can be empty. Value types are left to answer().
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
    // Shared because either side may finish first: after a timeout the caller returns while the
    // queue or process() can still hold the entry.
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return Json{{"ok", false}, {"error", SETTINGS_BUSY_TEXT}};
    // Entries whose caller has given up still count here until process() drops them.
    if (int(m_queue.size()) >= QUEUE_LIMIT)
        throw OsError(QStringLiteral("speech settings queue full"));
    m_queue.push_back(pending);
    // The condition variable is shared by the waiting callers, so each one tests its own `done`.
    // close() sets it as well, which ends the wait early.
    if (!m_wake.wait_for(lock, std::chrono::milliseconds(m_waitMs), [&] { return pending->done; })) {
        // The client hears "busy" now; the window must not apply it later.
        pending->abandoned = true;
        return Json{{"ok", false}, {"error", SETTINGS_BUSY_TEXT}};
    }
    return pending->reply;
}

void SpeechSettingsBridge::process(SpeechSettingsOwner& owner)
{
    // Bounded, so a steady flow of requests cannot keep the calling thread here; what is left
    // waits for the next call.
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
        // Runs without the lock, since it may load the config and save to disk. Meanwhile other
        // threads can queue requests, and waiting callers can time out, which needs the lock too.
        Json reply = answer(pending->request, owner);
        {
            std::lock_guard lock(m_mutex);
            pending->reply = std::move(reply);
            pending->done = true;
        }
        // Wakes all waiters, because waking just one could pick a caller whose own request is not
        // done yet.
        m_wake.notify_all();
    }
}

void SpeechSettingsBridge::close()
{
    {
        // Queued requests are answered as busy at once instead of waiting out their time, and
        // later ones are turned away in handle_request(). One that process() has already taken is
        // no longer in the queue and gets its own answer.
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
    // Asks the owner at the time of the call, so after a save the reply is read after
    // preferences_saved() has run.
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
        QStringList mistyped;
        SpeechChanges changes = changes_from_json(request["changes"], &mistyped);
        // One mistyped field refuses the whole save, so a request is not applied in part.
        if (!mistyped.isEmpty())
            return refused(QString::fromUtf8(SETTINGS_INVALID_TEXT));
        const SpeechPreferences& current = owner.current_preferences();
        if (owner.settings_locked()) {
            // While locked, only the hotkey may change, but other fields may be sent again with
            // their present values. With the language already "ko", a save of a new hotkey and
            // language "ko" passes; language "en" is refused.
            SpeechChanges others = changes;
            others.hotkey.reset();
            if (!others.differing(current).isEmpty())
                return refused(QString::fromUtf8(SETTINGS_LOCKED_TEXT));
        }
        // The checks below look at the result of the change, not at the change alone. Turning
        // comparison on is refused if the model already set is not offered, while such a model
        // passes as long as comparison is off.
        SpeechPreferences effective = current;
        changes.apply_to(effective);
        if (effective.comparison_enabled) {
            bool offered = false;
            for (const auto& [id, label] : COMPARISON_MODELS())
                offered = offered || id == effective.comparison_model;
            if (!offered)
                return refused(QString::fromUtf8(SETTINGS_MODEL_TEXT));
        }
        const QString& language = effective.language;
        if (language != u"auto" && language != u"ko" && language != u"en")
            return refused(QString::fromUtf8(SETTINGS_LANGUAGE_TEXT));
        // Replaced by its normalised form before saving. A malformed or taken hotkey throws, and
        // the handlers below turn that into a refusal with its message.
        if (changes.hotkey)
            changes.hotkey = validate_hotkey(*changes.hotkey, settings::load_config());
        // The owner is told only after the save has succeeded; if persisting throws,
        // preferences_saved() is skipped and the client gets the error text.
        const SpeechPreferences stored = owner.persist_changes(changes);
        owner.preferences_saved(stored);
    } catch (const Error& e) {
        return refused(e.message());
    } catch (const std::exception& e) {
        return refused(QString::fromUtf8(e.what()));
    }
    return state();
}

} // namespace qo::dictation
