#pragma once
// The tray's global hotkeys: which chord runs which action, kept in step with
// config.yaml and the dictation preferences, and registered with the system's
// hotkey listener. Every press only queues its action on the ordered worker.
//
// Bindings (setting → action): hotkey → capture, multi_toggle → multi,
// document_hotkey → document, history_hotkey → history, the dictation
// hotkey (speech_hotkey, else the dictation preference) → speech, and the
// Stream Deck aliases streamdeck_hotkeys {capture, multi, document, history}
// (bare f13..f24 become raw function keys, anything else a chord).
// Chords are matched by modifier set and key, so "shift+ctrl+v" and
// "ctrl+shift+v" are one binding.

#include "core/hotkeys/hotkey_dispatch.h"
#include "platform/hotkeys.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qo::hotkeys {

enum class HotkeyAction { Capture, Multi, Document, History, Speech };

// "capture", "multi", "document", "history", "speech".
QString action_name(HotkeyAction action);

// What the hotkeys run and read; the tray implements it, tests a small
// subclass. Actions run on the ordered worker.
class HotkeyHost {
public:
    virtual ~HotkeyHost() = default;
    // Whether this build has the action's feature. One it has not keeps its
    // chord and alias free for other programs.
    virtual bool has_action(HotkeyAction action) const = 0;
    // Runs a built action: trigger_capture_async, toggle_multi_mode,
    // trigger_document_picker_async, trigger_history_async, trigger_speech_async.
    virtual void run_action(HotkeyAction action) = 0;
    // Asks a running dictation window to show its new hotkey
    // (SpeechLauncher::refresh_hotkey); default: nothing.
    virtual void refresh_speech_hint();
};

// The identity of a binding: the canonical listener form of the chord, or the
// text itself when it is no chord a listener knows.
QString binding_key(const QString& listenerForm);

class GlobalHotkeys {
public:
    // The backend and the worker must outlive this object (its destructor
    // stops the listeners, after which no callback reaches the worker); a
    // press already queued keeps the host alive until it has run.
    GlobalHotkeys(platform::HotkeyBackend& backend, HotkeyDispatch& dispatch, std::shared_ptr<HotkeyHost> host);
    ~GlobalHotkeys();
    GlobalHotkeys(const GlobalHotkeys&) = delete;
    GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

    // Start-up: the four hotkeys from the raw settings (defaults only for
    // absent keys; a key present but empty stays unbound), the Stream Deck
    // aliases, then the dictation hotkey.
    void configure_from_settings(const settings::Settings& config);

    // Up to four texts with one re-registration; empty ones are skipped.
    void configure_hotkeys(const QString& capture, const QString& multi, const QString& document,
                           const QString& history);
    void set_hotkey(const QString& text);
    void set_multi_toggle_hotkey(const QString& text);
    void set_document_hotkey(const QString& text);
    void set_history_hotkey(const QString& text);

    // Rebuilds the Stream Deck aliases from the settings (a streamdeck_hotkeys
    // that is no mapping counts as none: the defaults f13..f16) and re-registers.
    void set_streamdeck_hotkeys(const settings::Settings& config);

    // Live reload from config.yaml. True when a binding changed. Throws
    // InvalidValueError (the normaliser's message) for an invalid hotkey;
    // two equal hotkeys keep the previous set and give false.
    bool apply_config_hotkey_changes();

    // Re-reads and re-validates the dictation hotkey; one that is invalid or
    // collides turns only the dictation hotkey off.
    void reload_speech_hotkey();

    // Registers every binding again with the system.
    void update_hotkey_listener();

    // Quit: stops both listeners; no hotkey fires afterwards.
    void stop();

    // ---- state, for the menu, notifications and tests ----
    QString current_hotkey() const;
    QString current_multi_toggle_hotkey() const;
    QString current_document_hotkey() const;
    QString current_history_hotkey() const;
    // Null while the dictation hotkey is off.
    std::optional<QString> speech_hotkey() const;
    // action name → alias value, in the order capture, multi, document, history.
    std::vector<std::pair<QString, QString>> streamdeck_aliases() const;
    // The binding map last registered: binding key → action, in registration order.
    std::vector<std::pair<QString, HotkeyAction>> bindings() const;
    // Raw function-key aliases last registered: virtual-key code → action.
    QMap<int, HotkeyAction> function_key_aliases() const;
    // Carbon hotkeys exist only on macOS; always false here.
    bool carbon_hotkeys_active() const { return false; }

    // The configured text of capture, multi, document or history when its
    // chord is held by the running listener for that action; null when it is
    // unbound, unreadable, taken over by an alias, held by another program or
    // its feature is not in this build.
    std::optional<QString> registered_hotkey(HotkeyAction action) const;

    // A chord of a built feature that could not be read and was left out.
    struct LeftOut {
        HotkeyAction action;
        QString text; // as configured
    };
    // The chords left out at the last registration, in binding order.
    std::vector<LeftOut> left_out_hotkeys() const;

private:
    struct Slot {
        QString text;                       // configured text
        std::optional<QString> listenerForm; // its listener form
        bool unreadable = false;            // no chord a listener can take
    };

    bool setSlotLocked(Slot& slot, const QString& text, const char* what);
    void rebuildAliasesLocked(const std::vector<std::pair<QString, settings::WrittenText>>& deck);
    void updateListenerLocked();
    bool built(HotkeyAction action) const { return m_host->has_action(action); }
    std::function<void()> enqueuer(HotkeyAction action) const;
    void refreshSpeechHint() const;

    platform::HotkeyBackend& m_backend;
    HotkeyDispatch& m_dispatch;
    std::shared_ptr<HotkeyHost> m_host;

    mutable std::recursive_mutex m_mutex; // binding state, alias tables, listener handles
    Slot m_capture;
    Slot m_multi;
    Slot m_document;
    Slot m_history;
    std::optional<QString> m_speechText;
    std::optional<QString> m_speechForm;
    std::vector<std::pair<QString, QString>> m_aliasMap;
    std::vector<std::pair<QString, HotkeyAction>> m_chordAliases; // binding key → action
    QMap<int, HotkeyAction> m_functionAliases;
    std::vector<std::pair<QString, HotkeyAction>> m_bindings;
    std::vector<std::pair<QString, HotkeyAction>> m_badAliases; // alias value → action
    std::vector<LeftOut> m_leftOut;
    QSet<QString> m_live; // binding keys the running chord listener holds
    std::unique_ptr<platform::HotkeyListener> m_chordListener;
    std::unique_ptr<platform::HotkeyListener> m_keyListener;
    bool m_suspended = false;
    bool m_stopped = false;

    // Function keys held down; one action per press despite auto-repeat.
    struct HeldKeys {
        std::mutex mutex;
        QSet<int> down;
    };
    std::shared_ptr<HeldKeys> m_held = std::make_shared<HeldKeys>();
};

} // namespace qo::hotkeys
