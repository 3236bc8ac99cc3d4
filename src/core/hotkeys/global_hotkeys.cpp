/*
 * Turns the hotkey texts of the settings into a chord listener and a function-key listener whose
 * presses queue actions on the worker. The setters store slot, speech or alias state under m_mutex
 * and then call updateListenerLocked, which stops both listeners and rebuilds them from all of
 * that state together. Methods ending in Locked expect the caller to hold m_mutex.
 * apply_config_hotkey_changes does the same for a changed file, but only after checking the main
 * and speech keys for conflicts. m_bindings, m_leftOut and m_live keep the outcome for the
 * getters.
 */
#include "core/hotkeys/global_hotkeys.h"

#include "core/dictation/speech_preferences.h"
#include "core/hotkeys/action_threads.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/settings.h"

#include <QStringList>

namespace qo::hotkeys {

namespace {

// The four tray hotkeys in their fixed order; name and default are the key table's.
constexpr settings::Key kTrayHotkeys[] = {settings::Key::Hotkey, settings::Key::MultiToggle,
                                          settings::Key::DocumentHotkey, settings::Key::HistoryHotkey};

QString defaultOf(settings::Key key) { return settings::key_info(key).fallback.toString(); }

// The four aliased actions in their fixed order, with their default keys
// (the key table's default, one "action=key" a line).
const std::vector<std::pair<QString, QString>>& aliasDefaults()
{
    static const std::vector<std::pair<QString, QString>> defaults = [] {
        std::vector<std::pair<QString, QString>> out;
        // Split at the first equals sign only, so a key text that itself contains one stays whole:
        // "multi=a=b" gives "multi" and "a=b".
        for (const QString& line : settings::key_info(settings::Key::StreamdeckHotkeys).fallback.toStringList())
            out.emplace_back(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
        return out;
    }();
    return defaults;
}

using Deck = std::vector<std::pair<QString, settings::WrittenText>>;

HotkeyAction aliasAction(const QString& name)
{
    if (name == QLatin1String("multi"))
        return HotkeyAction::Multi;
    if (name == QLatin1String("document"))
        return HotkeyAction::Document;
    if (name == QLatin1String("history"))
        return HotkeyAction::History;
    // Any other name means Capture, so a new alias name needs its own test above.
    return HotkeyAction::Capture;
}

// The text of an entry that counts as set: present, not null, not empty, not false or zero.
std::optional<QString> setValue(const settings::WrittenText& written)
{
    if (written.form != settings::WrittenText::Form::Text)
        return std::nullopt;
    return written.text;
}

std::optional<QString> setValue(const Deck& deck, const QString& name)
{
    // The first entry with this name decides, even when it does not count as set; later ones are
    // not looked at.
    for (const auto& [entry, written] : deck) {
        if (entry == name)
            return setValue(written);
    }
    return std::nullopt;
}

// F13..F24 as the virtual-key code of a raw function-key alias; 0 otherwise.
int functionAliasCode(const QString& value)
{
    // " F13 " becomes "f13" and passes, while "f5" fails on its length and "f25" on the range. The
    // 0 tells the caller to treat the value as a chord instead.
    const QString text = value.trimmed().toLower();
    if (text.size() != 3 || text[0] != QLatin1Char('f'))
        return 0;
    bool ok = false;
    const int number = text.mid(1).toInt(&ok);
    if (!ok || number < 13 || number > 24)
        return 0;
    return platform::function_key_code(number);
}

// Gives the key a new value where it already stands, or appends it. Putting (x, Multi) into a list
// holding (x, Capture) leaves one entry, (x, Multi), at the old position, so a list filled only
// through here holds each key once.
template <typename Map, typename Key, typename Value>
void putLast(Map& map, const Key& key, const Value& value)
{
    for (auto& entry : map) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    map.emplace_back(key, value);
}

template <typename Map, typename Key>
bool hasKey(const Map& map, const Key& key)
{
    for (const auto& entry : map) {
        if (entry.first == key)
            return true;
    }
    return false;
}

} // namespace

QString action_name(HotkeyAction action)
{
    switch (action) {
    case HotkeyAction::Capture:
        return QStringLiteral("capture");
    case HotkeyAction::Multi:
        return QStringLiteral("multi");
    case HotkeyAction::Document:
        return QStringLiteral("document");
    case HotkeyAction::History:
        return QStringLiteral("history");
    case HotkeyAction::Speech:
        return QStringLiteral("speech");
    }
    return {};
}

QString binding_key(const QString& listenerForm)
{
    // Parsing and writing the chord out again gives different spellings of one chord the same key,
    // which the comparisons of bindings rely on. Text that does not parse comes back unchanged and
    // is sorted out later, in updateListenerLocked.
    if (const std::optional<platform::HotkeyChord> chord = platform::parse_listener_chord(listenerForm))
        return chord->listenerForm();
    return listenerForm;
}

void HotkeyHost::refresh_speech_hint() {}

GlobalHotkeys::GlobalHotkeys(platform::HotkeyBackend& backend, HotkeyDispatch& dispatch, std::shared_ptr<HotkeyHost> host)
    : m_backend(backend), m_dispatch(dispatch), m_host(std::move(host))
{
}

GlobalHotkeys::~GlobalHotkeys()
{
    stop();
}

void GlobalHotkeys::refreshSpeechHint() const
{
    // The new hotkey state is already in place when this runs, so a failing hint is logged and
    // does not undo it. Both callers still hold m_mutex here.
    try {
        m_host->refresh_speech_hint();
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Speech hotkey hint refresh failed: ") + describe_exception(error));
    }
}

std::function<void()> GlobalHotkeys::enqueuer(HotkeyAction action) const
{
    // The callback holds the worker and the host, never this object: a press
    // that arrives while the tray shuts down must not reach a destroyed registry.
    HotkeyDispatch* dispatch = &m_dispatch;
    // The host is shared and so lives as long as the callback; the dispatch is a plain pointer and
    // must outlive every listener that holds it.
    std::shared_ptr<HotkeyHost> host = m_host;
    return [dispatch, host, action] {
        // The press itself only queues. Whether the host has the action is asked when the queued
        // job runs, not at the time of the press.
        dispatch->dispatch([host, action] {
            if (host->has_action(action))
                host->run_action(action);
        });
    };
}

void GlobalHotkeys::configure_from_settings(const settings::Settings& config)
{
    auto raw = [&config](settings::Key key) -> QString {
        const settings::WrittenText written = config.hotkey_as_written(key);
        switch (written.form) {
        case settings::WrittenText::Form::Absent:
            return defaultOf(key);
        case settings::WrittenText::Form::Null:
            return {}; // present but empty: left unbound
        default:
            return written.text;
        }
    };
    // Each of these three calls rebuilds the listeners, and the last rebuild sees the main keys,
    // aliases and speech key together.
    configure_hotkeys(raw(kTrayHotkeys[0]), raw(kTrayHotkeys[1]), raw(kTrayHotkeys[2]), raw(kTrayHotkeys[3]));
    set_streamdeck_hotkeys(config);
    reload_speech_hotkey();
}

bool GlobalHotkeys::setSlotLocked(Slot& slot, const QString& text, const char* what)
{
    // Empty text leaves the slot as it is, so one that was never set stays empty and unbound.
    // Repeating the current text returns false, which lets the single setters skip the rebuild.
    if (text.isEmpty() || text == slot.text)
        return false;
    slot.text = text;
    slot.listenerForm = hotkey_display::parse_hotkey_string(text);
    // Covers both ways to fail: no listener form at all, or a form that is not a valid chord. The
    // text is kept either way, so the left-out list can name it.
    slot.unreadable = !slot.listenerForm || !platform::parse_listener_chord(*slot.listenerForm);
    QO_LOG_INFO(QString::fromLatin1(what) + QStringLiteral(" hotkey set to ") + text);
    return true;
}

void GlobalHotkeys::configure_hotkeys(const QString& capture, const QString& multi, const QString& document,
                                      const QString& history)
{
    std::lock_guard lock(m_mutex);
    // Lowers the flag when the inner block ends, also through an exception. updateListenerLocked
    // returns at once while the flag is up, so the block has to close before the call that follows
    // it.
    struct Resume {
        bool& flag;
        ~Resume() { flag = false; }
    };
    {
        m_suspended = true;
        Resume resume{m_suspended};
        setSlotLocked(m_capture, capture, "Capture");
        setSlotLocked(m_multi, multi, "Multi-toggle");
        setSlotLocked(m_document, document, "Document");
        setSlotLocked(m_history, history, "History");
    }
    updateListenerLocked();
}

void GlobalHotkeys::set_hotkey(const QString& text)
{
    std::lock_guard lock(m_mutex);
    // Rebuilding briefly takes down every hotkey, so it is done only for a text that really
    // changed; the three setters below work the same way.
    if (setSlotLocked(m_capture, text, "Capture"))
        updateListenerLocked();
}

void GlobalHotkeys::set_multi_toggle_hotkey(const QString& text)
{
    std::lock_guard lock(m_mutex);
    if (setSlotLocked(m_multi, text, "Multi-toggle"))
        updateListenerLocked();
}

void GlobalHotkeys::set_document_hotkey(const QString& text)
{
    std::lock_guard lock(m_mutex);
    if (setSlotLocked(m_document, text, "Document"))
        updateListenerLocked();
}

void GlobalHotkeys::set_history_hotkey(const QString& text)
{
    std::lock_guard lock(m_mutex);
    if (setSlotLocked(m_history, text, "History"))
        updateListenerLocked();
}

// Works out all alias state from the deck entries, with the default key for an action that has
// none set. The running listeners are not touched, so the caller must follow with
// updateListenerLocked.
void GlobalHotkeys::rebuildAliasesLocked(const Deck& deck)
{
    std::vector<std::pair<QString, QString>> aliasMap;
    for (const auto& [action, fallback] : aliasDefaults())
        aliasMap.emplace_back(action, setValue(deck, action).value_or(fallback));

    std::vector<std::pair<QString, HotkeyAction>> chordAliases;
    std::vector<std::pair<QString, HotkeyAction>> badAliases;
    QMap<int, HotkeyAction> functionAliases;
    QStringList described;
    for (const auto& [name, value] : aliasMap) {
        const HotkeyAction action = aliasAction(name);
        // Tested before the chord parser, so a plain "f13" goes to the function-key listener
        // rather than becoming a chord.
        if (const int code = functionAliasCode(value)) {
            functionAliases.insert(code, action); // the later action wins a shared key
        } else if (const std::optional<QString> form = hotkey_display::parse_hotkey_string(value)) {
            if (platform::parse_listener_chord(*form))
                putLast(chordAliases, binding_key(*form), action);
            else
                badAliases.emplace_back(value, action);
        }
        described << name + QLatin1Char('=') + value;
    }
    // Stored only after every value has been sorted, so an exception during parsing leaves the
    // previous aliases in place.
    m_aliasMap = aliasMap;
    m_chordAliases = chordAliases;
    m_badAliases = badAliases;
    m_functionAliases = functionAliases;
    QO_LOG_INFO(QStringLiteral("Stream Deck hotkeys: ") + described.join(QStringLiteral(", ")));
}

void GlobalHotkeys::set_streamdeck_hotkeys(const settings::Settings& config)
{
    std::lock_guard lock(m_mutex);
    rebuildAliasesLocked(config.streamdeck_as_written());
    updateListenerLocked();
}

// Works in two stages: everything is read, normalized and checked for conflicts without the lock,
// then compared and stored under it. A rejected set therefore changes nothing, and the getters do
// not wait for file reads. True means that something differed and the listeners were rebuilt.
bool GlobalHotkeys::apply_config_hotkey_changes()
{
    const settings::Settings config = settings::load_config();

    // One unreadable hotkey must not cost the others: it is left out
    // (unbound, named in the log) and the rest apply.
    Slot next[4];
    for (int i = 0; i < 4; ++i) {
        const settings::Key key = kTrayHotkeys[i];
        // An entry that does not count as set, null included, takes the key table's default here.
        const QString raw = setValue(config.hotkey_as_written(key)).value_or(defaultOf(key));
        try {
            next[i].text = dictation::normalize_hotkey(raw);
            next[i].listenerForm = hotkey_display::parse_hotkey_string(next[i].text);
        } catch (const InvalidValueError& error) {
            // The raw text stays for the left-out list. The listener form remains empty, which
            // keeps this slot out of the conflict check below.
            next[i].text = raw;
            next[i].unreadable = true;
            QO_LOG_WARNING(QStringLiteral("Unreadable hotkey left out: ") + QString::fromLatin1(settings::key_info(key).name) +
                           QStringLiteral(" = ") + raw + QStringLiteral(" (") + error.message() + QLatin1Char(')'));
        }
    }
    // Both stay empty when the speech hotkey cannot be read, so speech ends up unbound while the
    // main hotkeys still apply.
    std::optional<QString> speech;
    std::optional<QString> speechForm;
    try {
        speech = dictation::normalize_hotkey(dictation::load_preferences().hotkey);
        speechForm = hotkey_display::parse_hotkey_string(*speech);
    } catch (const InvalidValueError&) {
        QO_LOG_WARNING(QStringLiteral("Speech hotkey unreadable; open speech from home"));
    }

    // Equal chords fall together in the set while the counter counts each one. With five readable
    // hotkeys of which two share a chord, the set holds 4 against a count of 5, and the whole
    // change is refused. Stream Deck aliases are not part of this check, since they are meant to
    // override.
    QSet<QString> keys;
    int readable = 0;
    for (const Slot& slot : next) {
        if (slot.listenerForm) {
            keys.insert(binding_key(*slot.listenerForm));
            ++readable;
        }
    }
    if (speechForm) {
        keys.insert(binding_key(*speechForm));
        ++readable;
    }
    if (keys.size() != readable) {
        QO_LOG_WARNING(QStringLiteral("Rejected conflicting shortcut set; previous bindings retained"));
        return false;
    }

    std::lock_guard lock(m_mutex);
    bool changed = false;
    Slot* slots[] = {&m_capture, &m_multi, &m_document, &m_history};
    for (int i = 0; i < 4; ++i) {
        if (slots[i]->text != next[i].text || slots[i]->listenerForm != next[i].listenerForm ||
            slots[i]->unreadable != next[i].unreadable)
            changed = true;
        *slots[i] = next[i];
    }
    if (m_speechText != speech || m_speechForm != speechForm)
        changed = true;
    m_speechText = speech;
    m_speechForm = speechForm;

    // Entries no longer set keep their current key.
    const Deck aliases = config.streamdeck_as_written();
    {
        std::vector<std::pair<QString, QString>> candidate = m_aliasMap;
        for (const auto& [action, fallback] : aliasDefaults()) {
            if (const std::optional<QString> value = setValue(aliases, action))
                putLast(candidate, action, *value);
        }
        if (candidate != m_aliasMap) {
            QStringList described;
            for (const auto& [name, value] : candidate)
                described << name + QLatin1Char('=') + value;
            QO_LOG_INFO(QStringLiteral("Stream Deck hotkeys changed: ") + described.join(QStringLiteral(", ")));
            rebuildAliasesLocked(aliases);
            changed = true;
        }
    }

    // A save that altered only other settings ends here without disturbing the running listeners.
    if (changed) {
        updateListenerLocked();
        refreshSpeechHint();
    }
    return changed;
}

void GlobalHotkeys::reload_speech_hotkey()
{
    // Both files are read before the lock is taken, so a slow read does not hold up the getters.
    const dictation::SpeechPreferences preferences = dictation::load_preferences();
    const settings::Settings config = settings::load_config();
    std::lock_guard lock(m_mutex);
    try {
        const QString text = dictation::validate_hotkey(preferences.hotkey, config);
        m_speechText = text;
        m_speechForm = hotkey_display::parse_hotkey_string(text);
        QO_LOG_INFO(QStringLiteral("Speech hotkey configured: ") + text);
    } catch (const InvalidValueError&) {
        // Clearing both values makes the rebuild below drop the old speech binding, instead of
        // leaving a key active that the settings no longer grant.
        m_speechText.reset();
        m_speechForm.reset();
        QO_LOG_WARNING(QStringLiteral("Speech hotkey conflicts with another action; open speech from home"));
    }
    updateListenerLocked();
    refreshSpeechHint();
}

void GlobalHotkeys::update_hotkey_listener()
{
    // Rebuilds from the present state even when no text has changed, unlike the setters.
    std::lock_guard lock(m_mutex);
    updateListenerLocked();
}

void GlobalHotkeys::updateListenerLocked()
{
    if (m_suspended)
        return;
    // The old listeners go first, because a chord they still hold could not be registered anew by
    // their successors.
    if (m_chordListener) {
        m_chordListener->stop();
        m_chordListener.reset();
    }
    if (m_keyListener) {
        m_keyListener->stop();
        m_keyListener.reset();
    }
    {
        // A key released while no listener runs is never reported. If its code stayed in the set,
        // the next press would be taken for auto-repeat and lost.
        std::lock_guard held(m_held->mutex);
        m_held->down.clear();
    }

    // Later entries win an equal chord: the four main hotkeys in order, the
    // dictation hotkey only where nothing else holds its chord, then the
    // Stream Deck chord aliases over everything. A feature not in this build
    // takes no key from other programs; an unreadable chord is left out
    // alone instead of costing every other hotkey.
    std::vector<std::pair<QString, HotkeyAction>> bindings;
    std::vector<LeftOut> leftOut;
    QStringList notBuilt;
    // True means the caller must pass over the action. Each name is noted once, however many keys
    // point to it, so the log line stays short.
    const auto skipUnbuilt = [&](HotkeyAction action) {
        if (built(action))
            return false;
        if (!notBuilt.contains(action_name(action)))
            notBuilt << action_name(action);
        return true;
    };
    const std::pair<const Slot*, HotkeyAction> mains[] = {{&m_capture, HotkeyAction::Capture},
                                                          {&m_multi, HotkeyAction::Multi},
                                                          {&m_document, HotkeyAction::Document},
                                                          {&m_history, HotkeyAction::History}};
    // An empty slot is neither bound nor reported, an unreadable one is reported, and the rest are
    // bound. If Capture and History share a chord, History comes later and takes it over.
    for (const auto& [slot, action] : mains) {
        if (slot->text.isEmpty() || skipUnbuilt(action))
            continue;
        if (slot->unreadable || !slot->listenerForm)
            leftOut.push_back({action, slot->text});
        else
            putLast(bindings, binding_key(*slot->listenerForm), action);
    }
    if (m_speechForm && !skipUnbuilt(HotkeyAction::Speech)) {
        const QString key = binding_key(*m_speechForm);
        // The aliases are asked as well, although they are only added in the next step, so that
        // speech gives way to them from the start.
        if (!hasKey(bindings, key) && !hasKey(m_chordAliases, key))
            putLast(bindings, key, HotkeyAction::Speech);
    }
    // An alias replaces a main hotkey on the same chord: with Document and a history alias on one
    // chord, the press opens History.
    for (const auto& [key, action] : m_chordAliases) {
        if (!skipUnbuilt(action))
            putLast(bindings, key, action);
    }
    for (const auto& [value, action] : m_badAliases) {
        if (!skipUnbuilt(action))
            leftOut.push_back({action, value});
    }
    // Anything that does not parse must leave the list here, because the chord is dereferenced
    // without a check when the listener is built below.
    for (auto it = bindings.begin(); it != bindings.end();) {
        if (platform::parse_listener_chord(it->first)) {
            ++it;
            continue;
        }
        leftOut.push_back({it->second, it->first});
        it = bindings.erase(it);
    }
    // A filtered copy: m_functionAliases keeps every alias, and only those whose action is built
    // reach the listener.
    QMap<int, HotkeyAction> functionAliases;
    for (auto it = m_functionAliases.cbegin(); it != m_functionAliases.cend(); ++it) {
        if (!skipUnbuilt(it.value()))
            functionAliases.insert(it.key(), it.value());
    }
    m_bindings = bindings;
    m_leftOut = leftOut;
    // Refilled only after a successful start, so after a failed one registered_hotkey reports
    // nothing as active.
    m_live.clear();
    for (const LeftOut& bad : leftOut)
        QO_LOG_WARNING(QStringLiteral("Unreadable hotkey left out: ") + action_name(bad.action) + QStringLiteral(" = ") +
                       bad.text);
    if (!notBuilt.isEmpty())
        QO_LOG_INFO(QStringLiteral("Hotkeys not registered (feature not in this build): ") +
                    notBuilt.join(QStringLiteral(", ")));

    // A reload that arrives during shutdown still updates the recorded bindings but must not bring
    // a listener back.
    if (m_stopped)
        return;

    if (!bindings.empty()) {
        std::vector<platform::ChordBinding> chords;
        QStringList described;
        for (const auto& [key, action] : bindings) {
            chords.push_back({*platform::parse_listener_chord(key), enqueuer(action)});
            described << key + QStringLiteral(" → ") + action_name(action);
        }
        // A failure here is only logged, so the function keys below still get their own listener.
        try {
            m_chordListener = m_backend.startChordListener(chords);
            // The backend may start while refusing single chords. Those remain in m_bindings but
            // not in m_live, which is how registered_hotkey tells them apart.
            const QStringList refused = m_chordListener->refusedChords();
            for (const auto& [key, action] : bindings) {
                if (!refused.contains(key))
                    m_live.insert(key);
            }
            QO_LOG_INFO(QStringLiteral("Hotkeys registered: ") + described.join(QStringLiteral(", ")));
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Hotkey listener failed to start: ") + describe_exception(error));
        }
    }

    if (!functionAliases.isEmpty()) {
        QMap<int, std::function<void()>> handlers;
        for (auto it = functionAliases.cbegin(); it != functionAliases.cend(); ++it)
            handlers.insert(it.key(), enqueuer(it.value()));
        // Shared with both callbacks, which hold this and the copied handlers but not the
        // registry, so a late key event does not depend on the registry still existing.
        const std::shared_ptr<HeldKeys> held = m_held;
        auto onPress = [handlers, held](int code) {
            const auto handler = handlers.constFind(code);
            if (handler == handlers.cend())
                return;
            {
                // Held only for the set, and released before the handler runs. Holding a key sends
                // press, press, release, of which the first press alone queues an action.
                std::lock_guard lock(held->mutex);
                if (held->down.contains(code))
                    return; // auto-repeat of a key still held down
                held->down.insert(code);
            }
            QO_LOG_INFO(QStringLiteral("Stream Deck function key received: vk=") + QString::number(code));
            try {
                // Caught here so that a failed queueing does not escape into the backend that
                // called.
                handler.value()();
            } catch (const std::exception& error) {
                QO_LOG_ERROR(QStringLiteral("Stream Deck action could not be queued: ") + describe_exception(error));
            }
        };
        auto onRelease = [held](int code) {
            std::lock_guard lock(held->mutex);
            // Without this the key would work only once until the next rebuild.
            held->down.remove(code);
        };
        try {
            m_keyListener = m_backend.startKeyListener(functionAliases.keys(), onPress, onRelease);
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Function-key listener failed to start: ") + describe_exception(error));
        }
    }
}

void GlobalHotkeys::stop()
{
    std::lock_guard lock(m_mutex);
    // Nothing here lowers this flag again, so stopping is final for the object. A second call
    // finds both listeners gone and does nothing more.
    m_stopped = true;
    if (m_chordListener) {
        m_chordListener->stop();
        m_chordListener.reset();
    }
    if (m_keyListener) {
        m_keyListener->stop();
        m_keyListener.reset();
    }
}

QString GlobalHotkeys::current_hotkey() const
{
    std::lock_guard lock(m_mutex);
    // The text as set, even when it is unreadable or the system refused it; registered_hotkey is
    // the one to ask for a key that works.
    return m_capture.text;
}

QString GlobalHotkeys::current_multi_toggle_hotkey() const
{
    std::lock_guard lock(m_mutex);
    return m_multi.text;
}

QString GlobalHotkeys::current_document_hotkey() const
{
    std::lock_guard lock(m_mutex);
    return m_document.text;
}

QString GlobalHotkeys::current_history_hotkey() const
{
    std::lock_guard lock(m_mutex);
    return m_history.text;
}

std::optional<QString> GlobalHotkeys::speech_hotkey() const
{
    std::lock_guard lock(m_mutex);
    // Empty when the speech hotkey could not be read or was refused by its validation.
    return m_speechText;
}

std::vector<std::pair<QString, QString>> GlobalHotkeys::streamdeck_aliases() const
{
    std::lock_guard lock(m_mutex);
    return m_aliasMap;
}

std::vector<std::pair<QString, HotkeyAction>> GlobalHotkeys::bindings() const
{
    std::lock_guard lock(m_mutex);
    // The outcome of the last rebuild, including chords that the backend refused.
    return m_bindings;
}

QMap<int, HotkeyAction> GlobalHotkeys::function_key_aliases() const
{
    std::lock_guard lock(m_mutex);
    // All aliases as configured, including those for actions that are not built and so have no
    // listener.
    return m_functionAliases;
}

// Gives the main hotkey's text only if its chord is bound to this very action and is live. When a
// Stream Deck alias has taken Document's chord for History, asking for Document returns nothing,
// although its slot still holds the text.
std::optional<QString> GlobalHotkeys::registered_hotkey(HotkeyAction action) const
{
    std::lock_guard lock(m_mutex);
    const Slot* slot = nullptr;
    switch (action) {
    case HotkeyAction::Capture:
        slot = &m_capture;
        break;
    case HotkeyAction::Multi:
        slot = &m_multi;
        break;
    case HotkeyAction::Document:
        slot = &m_document;
        break;
    case HotkeyAction::History:
        slot = &m_history;
        break;
    case HotkeyAction::Speech:
        // Speech has no slot; its text comes from speech_hotkey().
        return std::nullopt;
    }
    if (!slot || slot->unreadable || !slot->listenerForm)
        return std::nullopt;
    const QString key = binding_key(*slot->listenerForm);
    for (const auto& [bound, owner] : m_bindings) {
        // The first match settles it, since the list holds each chord once.
        if (bound == key)
            return owner == action && m_live.contains(key) ? std::optional<QString>(slot->text) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<GlobalHotkeys::LeftOut> GlobalHotkeys::left_out_hotkeys() const
{
    std::lock_guard lock(m_mutex);
    // Covers main hotkeys and aliases alike, as found by the last rebuild.
    return m_leftOut;
}

} // namespace qo::hotkeys
