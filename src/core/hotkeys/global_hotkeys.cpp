#include "core/hotkeys/global_hotkeys.h"

#include "core/dictation/speech_preferences.h"
#include "core/hotkeys/action_threads.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/settings.h"

#include <QStringList>

namespace qo::hotkeys {

namespace {

struct Default {
    const char* setting;
    const char* value;
};
constexpr Default kCaptureDefault{"hotkey", "ctrl+alt+shift+c"};
constexpr Default kMultiDefault{"multi_toggle", "ctrl+alt+shift+x"};
constexpr Default kDocumentDefault{"document_hotkey", "ctrl+alt+shift+d"};
constexpr Default kHistoryDefault{"history_hotkey", "ctrl+alt+shift+s"};

// The four aliased actions in their fixed order, with their default keys.
constexpr Default kAliasDefaults[] = {{"capture", "f13"}, {"multi", "f14"}, {"document", "f15"}, {"history", "f16"}};

HotkeyAction aliasAction(const QString& name)
{
    if (name == QLatin1String("multi"))
        return HotkeyAction::Multi;
    if (name == QLatin1String("document"))
        return HotkeyAction::Document;
    if (name == QLatin1String("history"))
        return HotkeyAction::History;
    return HotkeyAction::Capture;
}

// A setting's value as text; null stays null (no value, not the text "null").
std::optional<QString> valueText(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return toQ(value.get<std::string>());
    return toQ(value.dump());
}

// The value of a key that counts as set: present, not null, not empty, not false or zero.
std::optional<QString> setValue(const Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (found->is_boolean() && !found->get<bool>())
        return std::nullopt;
    if (found->is_number() && found->get<double>() == 0.0)
        return std::nullopt;
    if ((found->is_object() || found->is_array()) && found->empty())
        return std::nullopt;
    const std::optional<QString> text = valueText(*found);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// F13..F24 as the virtual-key code of a raw function-key alias; 0 otherwise.
int functionAliasCode(const QString& value)
{
    const QString text = value.trimmed().toLower();
    if (text.size() != 3 || text[0] != QLatin1Char('f'))
        return 0;
    bool ok = false;
    const int number = text.mid(1).toInt(&ok);
    if (!ok || number < 13 || number > 24)
        return 0;
    return platform::function_key_code(number);
}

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
    if (const std::optional<platform::HotkeyChord> chord = platform::parse_listener_chord(listenerForm))
        return chord->listenerForm();
    return listenerForm;
}

GlobalHotkeys::GlobalHotkeys(platform::HotkeyBackend& backend, HotkeyDispatch& dispatch, HotkeyActions actions,
                             Options options)
    : m_backend(backend), m_dispatch(dispatch), m_actions(std::move(actions)), m_options(std::move(options))
{
}

GlobalHotkeys::~GlobalHotkeys()
{
    stop();
}

Json GlobalHotkeys::loadSettings() const
{
    return m_options.loadSettings ? m_options.loadSettings() : settings::load_config();
}

Json GlobalHotkeys::loadSpeechPreferences() const
{
    return m_options.loadSpeechPreferences ? m_options.loadSpeechPreferences() : dictation::load_preferences();
}

void GlobalHotkeys::refreshSpeechHint() const
{
    if (!m_options.refreshSpeechHint)
        return;
    try {
        m_options.refreshSpeechHint();
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Speech hotkey hint refresh failed: ") + describe_exception(error));
    }
}

std::function<void()> GlobalHotkeys::actionFor(HotkeyAction action) const
{
    switch (action) {
    case HotkeyAction::Capture:
        return m_actions.capture;
    case HotkeyAction::Multi:
        return m_actions.multi;
    case HotkeyAction::Document:
        return m_actions.document;
    case HotkeyAction::History:
        return m_actions.history;
    case HotkeyAction::Speech:
        return m_actions.speech;
    }
    return {};
}

std::function<void()> GlobalHotkeys::enqueuer(HotkeyAction action) const
{
    // The callback holds copies, never this object: a press that arrives
    // while the tray shuts down must not reach a destroyed registry.
    HotkeyDispatch* dispatch = &m_dispatch;
    std::function<void()> run = actionFor(action);
    return [dispatch, run] {
        dispatch->dispatch([run] {
            if (run)
                run();
        });
    };
}

void GlobalHotkeys::configure_from_settings(const Json& config)
{
    auto raw = [&config](const Default& entry) -> QString {
        if (config.is_object()) {
            const auto found = config.find(entry.setting);
            if (found != config.end())
                return valueText(*found).value_or(QString()); // present but empty: left unbound
        }
        return QString::fromLatin1(entry.value);
    };
    configure_hotkeys(raw(kCaptureDefault), raw(kMultiDefault), raw(kDocumentDefault), raw(kHistoryDefault));
    const auto aliases = config.is_object() ? config.find("streamdeck_hotkeys") : config.end();
    set_streamdeck_hotkeys(config.is_object() && aliases != config.end() ? *aliases : Json());
    reload_speech_hotkey();
}

bool GlobalHotkeys::setSlotLocked(Slot& slot, const QString& text, const char* what)
{
    if (text.isEmpty() || text == slot.text)
        return false;
    slot.text = text;
    slot.listenerForm = hotkey_display::parse_hotkey_string(text);
    QO_LOG_INFO(QString::fromLatin1(what) + QStringLiteral(" hotkey set to ") + text);
    return true;
}

void GlobalHotkeys::configure_hotkeys(const QString& capture, const QString& multi, const QString& document,
                                      const QString& history)
{
    std::lock_guard lock(m_mutex);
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

void GlobalHotkeys::rebuildAliasesLocked(const Json& settings)
{
    std::vector<std::pair<QString, QString>> aliasMap;
    for (const Default& entry : kAliasDefaults) {
        const std::optional<QString> value = settings.is_object() ? setValue(settings, entry.setting) : std::nullopt;
        aliasMap.emplace_back(QString::fromLatin1(entry.setting), value.value_or(QString::fromLatin1(entry.value)));
    }

    std::vector<std::pair<QString, HotkeyAction>> chordAliases;
    QMap<int, HotkeyAction> functionAliases;
    QStringList described;
    for (const auto& [name, value] : aliasMap) {
        const HotkeyAction action = aliasAction(name);
        if (const int code = functionAliasCode(value))
            functionAliases.insert(code, action); // the later action wins a shared key
        else if (const std::optional<QString> form = hotkey_display::parse_hotkey_string(value))
            putLast(chordAliases, binding_key(*form), action);
        described << name + QLatin1Char('=') + value;
    }
    m_aliasMap = aliasMap;
    m_chordAliases = chordAliases;
    m_functionAliases = functionAliases;
    QO_LOG_INFO(QStringLiteral("Stream Deck hotkeys: ") + described.join(QStringLiteral(", ")));
}

void GlobalHotkeys::set_streamdeck_hotkeys(const Json& settings)
{
    std::lock_guard lock(m_mutex);
    rebuildAliasesLocked(settings.is_object() ? settings : Json());
    updateListenerLocked();
}

bool GlobalHotkeys::apply_config_hotkey_changes()
{
    const Json settings = loadSettings();
    if (!settings.is_object())
        return false;

    auto normalized = [&settings](const Default& entry) {
        return dictation::normalize_hotkey(setValue(settings, entry.setting).value_or(QString::fromLatin1(entry.value)));
    };
    const QString capture = normalized(kCaptureDefault);
    const QString multi = normalized(kMultiDefault);
    const QString document = normalized(kDocumentDefault);
    const QString history = normalized(kHistoryDefault);
    const QString speech = dictation::normalize_hotkey(json::stringValue(loadSpeechPreferences(), "hotkey"));

    const QString texts[] = {capture, multi, document, history, speech};
    std::optional<QString> forms[5];
    QSet<QString> keys;
    for (int i = 0; i < 5; ++i) {
        forms[i] = hotkey_display::parse_hotkey_string(texts[i]);
        keys.insert(binding_key(forms[i].value_or(QString())));
    }
    if (keys.size() != 5) {
        QO_LOG_WARNING(QStringLiteral("Rejected conflicting shortcut set; previous bindings retained"));
        return false;
    }

    std::lock_guard lock(m_mutex);
    bool changed = false;
    Slot* slots[] = {&m_capture, &m_multi, &m_document, &m_history};
    for (int i = 0; i < 4; ++i) {
        if (slots[i]->text != texts[i] || slots[i]->listenerForm != forms[i])
            changed = true;
        slots[i]->text = texts[i];
        slots[i]->listenerForm = forms[i];
    }
    if (m_speechText != speech || m_speechForm != forms[4])
        changed = true;
    m_speechText = speech;
    m_speechForm = forms[4];

    const auto aliases = settings.find("streamdeck_hotkeys");
    if (aliases != settings.end() && aliases->is_object()) {
        std::vector<std::pair<QString, QString>> candidate = m_aliasMap;
        for (const Default& entry : kAliasDefaults) {
            if (const std::optional<QString> value = setValue(*aliases, entry.setting))
                putLast(candidate, QString::fromLatin1(entry.setting), *value);
        }
        if (candidate != m_aliasMap) {
            QStringList described;
            for (const auto& [name, value] : candidate)
                described << name + QLatin1Char('=') + value;
            QO_LOG_INFO(QStringLiteral("Stream Deck hotkeys changed: ") + described.join(QStringLiteral(", ")));
            rebuildAliasesLocked(*aliases);
            changed = true;
        }
    }

    if (changed) {
        updateListenerLocked();
        refreshSpeechHint();
    }
    return changed;
}

void GlobalHotkeys::reload_speech_hotkey()
{
    const Json preferences = loadSpeechPreferences();
    const Json settings = loadSettings();
    std::lock_guard lock(m_mutex);
    try {
        const QString text = dictation::validate_hotkey(json::stringValue(preferences, "hotkey"), settings);
        m_speechText = text;
        m_speechForm = hotkey_display::parse_hotkey_string(text);
        QO_LOG_INFO(QStringLiteral("Speech hotkey configured: ") + text);
    } catch (const InvalidValueError&) {
        m_speechText.reset();
        m_speechForm.reset();
        QO_LOG_WARNING(QStringLiteral("Speech hotkey conflicts with another action; open speech from home"));
    }
    updateListenerLocked();
    refreshSpeechHint();
}

void GlobalHotkeys::update_hotkey_listener()
{
    std::lock_guard lock(m_mutex);
    updateListenerLocked();
}

void GlobalHotkeys::updateListenerLocked()
{
    if (m_suspended)
        return;
    if (m_chordListener) {
        m_chordListener->stop();
        m_chordListener.reset();
    }
    if (m_keyListener) {
        m_keyListener->stop();
        m_keyListener.reset();
    }
    {
        std::lock_guard held(m_held->mutex);
        m_held->down.clear();
    }

    // Later entries win an equal chord: the four main hotkeys in order, the
    // dictation hotkey only where nothing else holds its chord, then the
    // Stream Deck chord aliases over everything.
    std::vector<std::pair<QString, HotkeyAction>> bindings;
    const std::pair<const Slot*, HotkeyAction> mains[] = {{&m_capture, HotkeyAction::Capture},
                                                          {&m_multi, HotkeyAction::Multi},
                                                          {&m_document, HotkeyAction::Document},
                                                          {&m_history, HotkeyAction::History}};
    for (const auto& [slot, action] : mains) {
        if (slot->listenerForm)
            putLast(bindings, binding_key(*slot->listenerForm), action);
    }
    if (m_speechForm) {
        const QString key = binding_key(*m_speechForm);
        if (!hasKey(bindings, key) && !hasKey(m_chordAliases, key))
            putLast(bindings, key, HotkeyAction::Speech);
    }
    for (const auto& [key, action] : m_chordAliases)
        putLast(bindings, key, action);
    m_bindings = bindings;

    if (m_stopped)
        return;

    if (!bindings.empty()) {
        std::vector<platform::ChordBinding> chords;
        QStringList described;
        bool refused = false;
        for (const auto& [key, action] : bindings) {
            const std::optional<platform::HotkeyChord> chord = platform::parse_listener_chord(key);
            if (!chord) {
                QO_LOG_ERROR(QStringLiteral("Hotkey listener refused the bindings (no chord hotkey is active): ") + key);
                refused = true;
                break;
            }
            chords.push_back({*chord, enqueuer(action)});
            described << key + QStringLiteral(" → ") + action_name(action);
        }
        if (!refused) {
            try {
                m_chordListener = m_backend.startChordListener(chords);
                QO_LOG_INFO(QStringLiteral("Hotkeys registered: ") + described.join(QStringLiteral(", ")));
            } catch (const std::exception& error) {
                QO_LOG_ERROR(QStringLiteral("Hotkey listener failed to start: ") + describe_exception(error));
            }
        }
    }

    if (!m_functionAliases.isEmpty()) {
        QMap<int, std::function<void()>> handlers;
        for (auto it = m_functionAliases.cbegin(); it != m_functionAliases.cend(); ++it)
            handlers.insert(it.key(), enqueuer(it.value()));
        const std::shared_ptr<HeldKeys> held = m_held;
        auto onPress = [handlers, held](int code) {
            const auto handler = handlers.constFind(code);
            if (handler == handlers.cend())
                return;
            {
                std::lock_guard lock(held->mutex);
                if (held->down.contains(code))
                    return; // auto-repeat of a key still held down
                held->down.insert(code);
            }
            QO_LOG_INFO(QStringLiteral("Stream Deck function key received: vk=") + QString::number(code));
            try {
                handler.value()();
            } catch (const std::exception& error) {
                QO_LOG_ERROR(QStringLiteral("Stream Deck action could not be queued: ") + describe_exception(error));
            }
        };
        auto onRelease = [held](int code) {
            std::lock_guard lock(held->mutex);
            held->down.remove(code);
        };
        try {
            m_keyListener = m_backend.startKeyListener(m_functionAliases.keys(), onPress, onRelease);
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Function-key listener failed to start: ") + describe_exception(error));
        }
    }
}

void GlobalHotkeys::stop()
{
    std::lock_guard lock(m_mutex);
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
    return m_bindings;
}

QMap<int, HotkeyAction> GlobalHotkeys::function_key_aliases() const
{
    std::lock_guard lock(m_mutex);
    return m_functionAliases;
}

} // namespace qo::hotkeys
