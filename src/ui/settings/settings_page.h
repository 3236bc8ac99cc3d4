#pragma once
// The "단축키·저장" page: the five global shortcuts (written here with the
// settings writer, then `reload` to the tray), the storage card's place, the
// notification switches (written by the tray through `storage`) and the data
// review card that starts the cleanup process.

#include "ui/settings/page_host.h"

#include <QMap>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qo::ui::settings {

class SettingsPage : public QObject {
    Q_OBJECT
public:
    // Builds the page into `body` (the page shell's scrolling body).
    SettingsPage(PageHost& host, QWidget* body);

    // The five keys in their row order, with their labels.
    static const QList<QPair<QString, QString>>& shortcut_rows();

    void toggle_shortcuts();
    void save_hotkeys();
    void save_notifications();
    void start_cleanup();
    // The storage card of the window goes above the notification card.
    void insert_storage_card(QWidget* card);
    // What starts the data review (default: the installed program's cleanup process).
    void set_cleanup_launcher(std::function<void()> launcher) { m_launcher = std::move(launcher); }

    QPushButton* toggle_button() const { return m_toggle; }
    QWidget* shortcut_panel() const { return m_panel; }
    QLineEdit* hotkey_entry(const QString& key) const { return m_entries.value(key); }
    QLabel* hotkey_note() const { return m_hotkeyNote; }
    QCheckBox* notification_box(const QString& key) const { return m_switches.value(key); }
    QLabel* notification_note() const { return m_notificationNote; }
    QLabel* cleanup_note() const { return m_cleanupNote; }

private:
    void normalize_entry(QLineEdit* entry);

    PageHost& m_host;
    QWidget* m_body;
    QVBoxLayout* m_layout = nullptr;
    QPushButton* m_toggle = nullptr;
    QWidget* m_panel = nullptr;
    QMap<QString, QLineEdit*> m_entries;
    QLabel* m_hotkeyNote = nullptr;
    QMap<QString, QCheckBox*> m_switches;
    QLabel* m_notificationNote = nullptr;
    QLabel* m_cleanupNote = nullptr;
    QWidget* m_notificationCard = nullptr;
    std::function<void()> m_launcher;
};

} // namespace qo::ui::settings
