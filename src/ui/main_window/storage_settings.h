#pragma once
// Where the program keeps its records: the storage card group of the settings
// page (StorageSettings) and the two record cards of the records page. The
// card never writes config.yaml itself: it sends the changes to the tray
// (`storage` on the main endpoint), which applies them in one atomic step and
// refuses them while work runs.

#include "utils/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <vector>

class QLabel;
class QWidget;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::main_window {

class MainWindow;

inline constexpr const char* STORAGE_APPLY_FAILED = "저장 설정을 적용하지 못했습니다.";

// "이 PC에 보관 · …" while work records are kept, else the run-only text.
QString work_storage_status(const Json& state);
// The two-line description of a patient-save switch value.
QString workflow_description(bool document, bool enabled);

// The folder chooser the card opens (tests put their own in): parent window,
// title, start folder; an empty result means cancelled.
using FolderChooser = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;
void set_folder_chooser(FolderChooser chooser);

class StorageSettings : public QObject {
    Q_OBJECT
public:
    StorageSettings(MainWindow& hub, QWidget* parent);

    void select(const QString& key, bool value);
    void paint();
    void choose();
    // What choose() does with a picked folder.
    void pick(const QString& folder);
    void update();
    void apply();

    // Read by tests.
    QString original() const { return m_original; }
    QString folder() const { return m_folder; }
    bool selected() const { return m_selected; }
    bool saving() const { return m_saving; }
    bool value(const QString& key) const { return m_values.at(key); }
    QLabel* note() const { return m_note; }
    QLabel* destination() const { return m_destination; }
    QLabel* status() const { return m_status; }
    QLabel* folder_label() const { return m_folderLabel; }
    const std::vector<hub::Button*>& controls() const { return m_controls; }

private:
    void setNote(const QString& text, const char* color);

    MainWindow& m_hub;
    QString m_original;
    bool m_selected = false;
    bool m_saving = false;
    QString m_folder;
    std::map<QString, bool> m_values;
    std::map<QString, bool> m_last;
    std::vector<hub::Button*> m_controls;
    std::map<QString, std::pair<hub::Button*, hub::Button*>> m_choiceButtons;
    std::map<QString, QLabel*> m_descriptions;
    QLabel* m_status = nullptr;
    QLabel* m_folderLabel = nullptr;
    QLabel* m_destination = nullptr;
    QLabel* m_note = nullptr;
};

// Builds a storage card group in parent and keeps it refreshed with the window.
StorageSettings* add_storage_card(MainWindow& hub, QWidget* parent);

// The records page's content: the storage line and the two record cards.
// Returns the frame that holds them.
struct RecordCards {
    QWidget* frame = nullptr;
    QWidget* grid = nullptr;
    QLabel* storage_status = nullptr;
    QLabel* patient_status = nullptr;
    hub::Button* patient_button = nullptr;
    std::vector<QWidget*> cards;
};
RecordCards build_record_cards(MainWindow& hub, QWidget* parent);

} // namespace qo::ui::main_window
