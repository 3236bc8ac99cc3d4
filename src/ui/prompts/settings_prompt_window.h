#pragma once
// The stand-alone settings and prompt window, titled "도움말 및 상태": the
// hotkeys and main settings with the capture and multi-capture hotkeys
// changeable, how the program is used, and the prompt editor on its own
// tab. Only its command-line role (--internal-help-dialog) opens it; nothing
// in the program starts that role. It talks to whoever started it only
// through marker lines on file descriptor 1.

#include "ui/prompts/help_dialog.h"
#include "utils/settings_model.h"

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QTabWidget;
class QTimer;

namespace qo::ui::prompts {

class PromptEditor;

inline constexpr char RELOAD_CONFIG_MARKER[] = "__QUILLORBIT_RELOAD_CONFIG__";
inline constexpr char OPEN_SPEECH_SETTINGS_MARKER[] = "__QUILLORBIT_OPEN_SPEECH_SETTINGS__";

// Writes the marker and a line feed in one write to descriptor 1.
bool write_marker(const char* marker);

// The name of a key as the hotkey entries record it, or nothing for a key
// they ignore: "enter", "esc", "tab", "f5", "c", …
std::optional<QString> hotkey_key_name(int qtKey);
// The chord of held modifiers (ctrl, shift, alt) and a key name.
QString hotkey_chord(Qt::KeyboardModifiers modifiers, const QString& keyName);

// An entry that records a chord: every key press is consumed.
class HotkeyEntry : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
};

struct SettingsPromptWindowOptions {
    QString hotkey;
    std::optional<QString> multi_hotkey;
    std::optional<QString> history_hotkey;
    QString mode_key;
    std::optional<QString> mode_name;
    std::optional<QString> app_name;
    std::optional<QString> title;
    QString base_dir; // empty: the program's base directory
};

class SettingsPromptWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPromptWindow(const SettingsPromptWindowOptions& options, QWidget* parent = nullptr);
    ~SettingsPromptWindow() override;

    void save_hotkey();
    void save_multi_hotkey();
    void open_speech_settings();
    void copy_all();
    QString build_detail_message() const;

    HelpDialog& controller() const { return *m_controller; }
    PromptEditor* editor() const { return m_editor; }
    QTabWidget* tabs() const { return m_tabs; }
    HotkeyEntry* hotkey_entry() const { return m_hotkeyEntry; }
    HotkeyEntry* multi_hotkey_entry() const { return m_multiEntry; }
    QPushButton* hotkey_save_button() const { return m_hotkeySave; }
    QPlainTextEdit* detail_text() const { return m_detail; }
    QScrollArea* prompt_scroll() const { return m_promptScroll; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void saveKey(qo::settings::Key key, HotkeyEntry* entry, QString& held, const QString& emptyText, const QString& doneText);
    void refreshDetailText();
    void refreshGuide();
    void watchAccount();
    // kind: "warning", "error" or "info".
    void message(const QString& kind, const QString& title, const QString& text);
    QWidget* buildSummary();

    QString m_baseDir;
    QString m_title;
    QString m_appName;
    QString m_modeName;
    QString m_hotkey;
    QString m_multiHotkey;
    QString m_historyHotkey;
    QString m_documentHotkey;
    qo::settings::Settings m_settings;
    QList<std::pair<QString, QString>> m_modes;
    HelpDialog* m_controller = nullptr;
    PromptEditor* m_editor = nullptr;
    QTabWidget* m_tabs = nullptr;
    HotkeyEntry* m_hotkeyEntry = nullptr;
    HotkeyEntry* m_multiEntry = nullptr;
    QPushButton* m_hotkeySave = nullptr;
    QPushButton* m_multiSave = nullptr;
    QPlainTextEdit* m_detail = nullptr;
    QScrollArea* m_promptScroll = nullptr;
    QLabel* m_singleGuide = nullptr;
    QList<QLabel*> m_stepKeys;
    QLabel* m_documentGuide = nullptr;
    QTimer* m_accountTimer = nullptr;
};

// Runs the window until it closes. Its log is help_dialog.log in the base
// folder, through the content-safe formatter; a start failure also goes to stderr.
int run_settings_prompt_window(int argc, char** argv, const SettingsPromptWindowOptions& options);

} // namespace qo::ui::prompts
