#pragma once
// The dictation window: records once, shows each slot's whole transcript
// and, for scribe and gemini, the live sentences; copies a card, retries a
// failed slot with its kept audio, clears for a new start, and answers the
// tray's commands and the settings channel. Worker threads only post to
// queues that the window's 100 ms timer drains.

#include "core/dictation/comparison_session.h"
#include "core/dictation/speech_preferences.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;

namespace qo::hub_ipc {
class PipeServer;
}

namespace qo::ui {

class LongTextEdit;
class MicrophoneTestDialog;

// The window's size and position: "WxH+X+Y" and the room the grid may ask for.
struct RestoredGeometry {
    QString geometry;
    QSize available;
};

// The work area of the screen nearest to `point` (the pointer when null);
// (0, 0, fallback) when no screen answers.
QRect work_area(const std::optional<QPoint>& point, const QSize& fallback);
// Where the window opens, from the stored preferences, inside `area` (else
// the work area at the stored position, else at the pointer).
RestoredGeometry restore_geometry(const dictation::SpeechPreferences& preferences, const QSize& fallback,
                                  const std::optional<QRect>& area = std::nullopt);

class SpeechDialog;

// The live tabs of scribe and gemini: confirmed sentences, the partial line
// and the stream's status.
class RealtimePanels {
public:
    struct Panel {
        QWidget* frame = nullptr;
        LongTextEdit* confirmed = nullptr;
        QLabel* partial = nullptr;
        QLabel* status = nullptr;
        QPushButton* copy = nullptr;
        QBoxLayout* layout = nullptr;
        QBoxLayout* actions = nullptr; // the status and the copy button
    };

    explicit RealtimePanels(SpeechDialog& window) : m_window(window) {}
    QWidget* build(const QString& slot, QWidget* parent);
    bool enabled() const;
    void layout();
    void handle(const Json& event);
    bool has_results() const;
    void clear();
    void copy(const QString& slot);
    // The status and copy row first (above the boxes) or last.
    void put_actions_first(bool first);
    const std::map<QString, Panel>& panels() const { return m_panels; }

private:
    SpeechDialog& m_window;
    std::map<QString, Panel> m_panels;
};

// What the dictation window asks of the process that runs it.
class SpeechDialogHost {
public:
    virtual ~SpeechDialogHost() = default;
    // Stores the changes; returns the preferences as stored. May throw.
    virtual dictation::SpeechPreferences persist(const dictation::SpeechChanges& changes) = 0;
    // The session for one recording, or with `retryAudio` for the retry of
    // that kept audio alone. May throw: the window reports that it could not start.
    virtual std::shared_ptr<dictation::RecordingSession> create_session(
        const dictation::SpeechPreferences& settings, std::shared_ptr<dictation::SpeechEvents> events,
        const std::optional<dictation::SlotAudio>& retryAudio) = 0;
    // The voice settings were saved over the settings channel: the tray reloads them.
    virtual void signal_parent() = 0;
    // The window shut down (once).
    virtual void window_closed() = 0;
};

// The dictation child's own host: preferences in their file, the comparison
// session, the reload marker on standard output for the tray, and the end of
// the event loop once the window is gone.
class SpeechProcessHost : public SpeechDialogHost {
public:
    dictation::SpeechPreferences persist(const dictation::SpeechChanges& changes) override;
    std::shared_ptr<dictation::RecordingSession> create_session(
        const dictation::SpeechPreferences& settings, std::shared_ptr<dictation::SpeechEvents> events,
        const std::optional<dictation::SlotAudio>& retryAudio) override;
    void signal_parent() override;
    void window_closed() override;
};

class SpeechDialog : public QWidget, public dictation::SpeechSettingsOwner {
    Q_OBJECT
public:
    struct Setup {
        std::optional<dictation::SpeechPreferences> preferences; // else load_preferences()
        std::optional<QRect> work_area;  // else the screen's
        bool serve_settings = true;      // the speech-settings endpoint
    };

    SpeechDialog(SpeechDialogHost& host, Setup setup);
    explicit SpeechDialog(SpeechDialogHost& host);
    ~SpeechDialog() override;

    // Waits until no microphone listing of any window is still running
    // (they outlive their window); false at the time-out.
    static bool wait_for_microphone_listings(int timeoutMs);

    // Any thread: queue a launcher command for the next tick.
    void post_command(const QString& command);

    void show_window();
    void toggle();
    void stop();
    void retry(const QString& slot);
    void copy(const QString& slot);
    void clear(bool ask = true);
    void hide_window();
    void shutdown();
    void open_mic_test();
    void open_settings();
    bool has_results() const;
    void select_tab(const QString& slot, const QString& key);
    void focus_model(const QString& slot);
    void apply_layout();

    // The settings channel's view of the window.
    bool settings_locked() const override;
    const dictation::SpeechPreferences& current_preferences() const override { return m_prefs; }
    dictation::SpeechPreferences persist_changes(const dictation::SpeechChanges& changes) override;
    void preferences_saved(const dictation::SpeechPreferences& stored) override;

    // What the voice settings panel uses.
    dictation::SpeechPreferences& preferences() { return m_prefs; }
    bool session_running() const { return m_session != nullptr; }
    bool mic_test_open() const { return !m_micTest.isNull(); }
    QPointer<QWidget>& settings_window() { return m_settingsWindow; }
    void refresh_labels();
    // The stored preferences become the window's own; hint, labels, layout
    // and connection hint follow.
    void apply_saved_preferences(const dictation::SpeechPreferences& stored);

    void set_status(const QString& text);
    QString status() const;
    bool closing() const { return m_closing; }
    bool realtime_enabled() const;
    QSize available() const { return m_available; }
    QStringList shown_slots() const;
    QString focused_slot() const { return m_focused; }
    LongTextEdit* card_text(const QString& slot) const;
    QPushButton* start_button() const { return m_start; }
    QPushButton* retry_button(const QString& slot) const;
    QString summary(const QString& slot) const;
    RealtimePanels& realtime() { return m_realtime; }
    QString shortcut_hint() const;
    void refresh_summary(const QString& slot);
    void remember_realtime_error(const QString& slot, const QString& text);
    void forget_realtime_error(const QString& slot);
    bool has_realtime_error(const QString& slot) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Card {
        QWidget* card = nullptr;
        QLabel* title = nullptr;
        QLabel* route = nullptr;
        QPushButton* zoom = nullptr;
        QPushButton* liveTab = nullptr;
        QPushButton* wholeTab = nullptr;
        QWidget* whole = nullptr;
        QWidget* live = nullptr;
        LongTextEdit* text = nullptr;
        QPushButton* copy = nullptr;
        QPushButton* retry = nullptr;
        QBoxLayout* wholeLayout = nullptr;
        QBoxLayout* actions = nullptr; // "결과 복사" and the retry
        QLabel* summary = nullptr;
        QString status;
        QString timing;
        QString tab;
        // This session handed the slot audio to transcribe.
        bool heard = false;
    };

    void build();
    QWidget* buildCard(const QString& slot, QWidget* parent);
    void tick();
    void handleEvent(const dictation::SpeechEvent& event);
    void handleModel(const Json& value);
    void sessionDone(const dictation::SpeechEvent& event);
    void startSession(const std::optional<QString>& retrySlot);
    void setBusyControls(bool busy);
    void refreshRetryButtons();
    void refreshModeLock();
    void onModeChanged(int index);
    void refreshMicrophones();
    void storeWindowState();
    // Kept on top or not, changed on the shown window in place.
    void setKeptOnTop(bool on);
    // Out of the way of the main window's voice page: no longer kept on top
    // and lowered, until the window is shown or used again.
    void stepBack();
    void stepForward();
    void fit_results();
    // Where the results area is too short for whole cards, each card's
    // buttons come before its text, so that they show without scrolling.
    void putActionsFirst(bool first);
    void connection_hint();
    void setCardStatus(const QString& slot, const QString& status);
    QString microphoneChoice() const;

    dictation::SpeechPreferences m_prefs;
    SpeechDialogHost& m_host;
    std::shared_ptr<dictation::SpeechEvents> m_events;
    std::mutex m_commandsMutex;
    std::deque<QString> m_commands;
    std::shared_ptr<dictation::RecordingSession> m_session;
    dictation::SlotAudio m_failedAudio;
    dictation::SlotAudio m_setAside;
    QString m_error;
    std::map<QString, QString> m_modelErrors;
    QPointer<QWidget> m_settingsWindow;
    QPointer<MicrophoneTestDialog> m_micTest;
    bool m_recording = false;
    bool m_closing = false;
    bool m_inTick = false;
    bool m_steppedBack = false;
    bool m_actionsFirst = false;
    QStringList m_sessionSlots;
    QString m_focused;
    QSize m_available;
    dictation::SpeechSettingsBridge m_bridge;
    std::unique_ptr<hub_ipc::PipeServer> m_server;
    std::map<QString, Card> m_cards;
    RealtimePanels m_realtime;

    QTimer* m_timer = nullptr;
    QPushButton* m_settingsButton = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_clear = nullptr;
    QLabel* m_clock = nullptr;
    QLabel* m_status = nullptr;
    QComboBox* m_mics = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_test = nullptr;
    QProgressBar* m_meter = nullptr;
    QComboBox* m_mode = nullptr;
    QPushButton* m_showAll = nullptr;
    QCheckBox* m_topmost = nullptr;
    QLabel* m_hint = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_grid = nullptr;
    QGridLayout* m_gridLayout = nullptr;
};

// The stand-alone "음성 설정" window over the dictation window.
QWidget* open_speech_settings_window(SpeechDialog& dialog);

// The child's entry: the window, the stdin reader (with `managed`), the
// first command 200 ms after start; returns when the window shut down.
int run_speech_dialog(int argc, char** argv, bool managed, const QString& command);

} // namespace qo::ui
