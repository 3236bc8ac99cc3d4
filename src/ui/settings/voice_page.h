#pragma once
// The "음성" page: it asks the dictation window (or, with none running, the
// stored preferences) for the dictation settings and hosts the voice settings
// panel over an owner adapter. While the dictation window holds results its
// transcription options are locked.

#include "core/dictation/speech_preferences.h"
#include "ui/settings/page_host.h"

#include <QObject>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace qo::ui::settings {

// What the hosted voice panel calls on its owner.
class VoiceOwner {
public:
    using Saved = std::function<void(const dictation::SpeechPreferences& stored, const QString& error)>;

    VoiceOwner(PageHost& host, dictation::SpeechPreferences preferences, bool locked);

    QWidget* root() const { return m_host.root(); }
    QWidget* settings_window() const { return nullptr; }
    dictation::SpeechPreferences preferences;
    bool locked;
    bool has_results() const { return locked; }
    // Saves at once; the saved preferences.
    dictation::SpeechPreferences persist(const dictation::SpeechChanges& changes);
    // Saves on the job `voice-save`; `done` gets the saved preferences or the failure.
    void save_async(const dictation::SpeechChanges& changes, Saved done);
    void open_shortcuts();
    void open_voice();
    void track_shortcut(QLabel* label);

private:
    PageHost& m_host;
};

// Builds the panel inside `holder`; `readSettings` reads the settings file, `reload` tells the tray to reload.
using VoicePanelFactory = std::function<void(QWidget* holder, VoiceOwner& owner, std::function<Json()> readSettings,
                                             std::function<void()> reload)>;

class VoicePage : public QObject {
    Q_OBJECT
public:
    VoicePage(PageHost& host, QWidget* body, VoicePanelFactory factory = {});

    void load();
    QLabel* note() const { return m_note; }
    QWidget* holder() const { return m_holder; }
    VoiceOwner* owner() const { return m_owner.get(); }
    int builds() const { return m_builds; }

private:
    PageHost& m_host;
    VoicePanelFactory m_factory;
    QLabel* m_note = nullptr;
    QWidget* m_holder = nullptr;
    std::unique_ptr<VoiceOwner> m_owner;
    int m_builds = 0;
};

} // namespace qo::ui::settings
