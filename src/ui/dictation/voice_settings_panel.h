#pragma once
// The voice settings panel: a card that opens the dictation window, the
// transcription options (realtime, language, logging permission) with their
// save, and the dictation hotkey with a way to the shortcut settings. It
// hands changes to its owner and never decides where they are stored.

#include "ui/settings/voice_page.h"
#include "utils/json.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace qo::ui {

// What the panel needs of the window that hosts it.
class VoiceSettingsOwner {
public:
    using Done = std::function<void(const dictation::SpeechPreferences& stored, const QString& error)>;
    virtual ~VoiceSettingsOwner() = default;
    virtual dictation::SpeechPreferences preferences() const = 0;
    // Results, a running session or an open microphone test.
    virtual bool options_locked() const = 0;
    // Stores the changes; `done` runs on the window thread.
    virtual void save(const dictation::SpeechChanges& changes, Done done) = 0;
    // The stored preferences become the owner's; its views refresh.
    virtual void saved(const dictation::SpeechPreferences& stored) = 0;
    virtual void open_voice() = 0;
    virtual void track_shortcut(QLabel*) {}
    // False: the panel asks the running main window for its settings page.
    virtual bool open_shortcuts() { return false; }
};

inline constexpr const char* VOICE_SAVED_TEXT = "음성 옵션을 저장했습니다.";
// The lock is judged once, when the panel is built: clearing the results
// unlocks the options only in a panel built afterwards, and the note says how.
inline constexpr const char* VOICE_LOCKED_NOTE =
    "현재 결과를 ‘새로 시작’으로 비운 뒤 ‘음성 설정 다시 불러오기’를 누르면 전사 옵션을 변경할 수 있습니다.";
inline constexpr const char* VOICE_LOCKED_WINDOW_NOTE =
    "현재 결과를 ‘새로 시작’으로 비운 뒤 음성 설정을 다시 열면 전사 옵션을 변경할 수 있습니다.";
inline constexpr const char* SHORTCUT_FALLBACK_NOTE = "Quillorbit 메인 → 설정 → 단축키·저장에서 변경하세요.";

// The panel's content inside `parent`. `embedded`: the main window's page
// ("음성 옵션 저장", the panel stays after a save); else the stand-alone
// window ("저장", `onSaved` closes it).
QWidget* build_voice_settings(QWidget* parent, std::shared_ptr<VoiceSettingsOwner> owner, bool embedded,
                              std::function<void()> onSaved = {});

// The main window's "음성" page panel, through the settings channel.
settings::VoicePanelFactory voice_panel_factory();

} // namespace qo::ui
