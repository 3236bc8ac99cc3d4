#pragma once
// The prompt editor panel: the prompt picker, the User and System texts on
// two tabs, "저장" with its saved-state label, the applied-version lines and
// the buttons that open the other prompt windows. It holds no prompt data
// and writes nothing: the controller (PromptEditorController) loads, saves and opens;
// the panel shows what it is told, tracks unsaved edits and decides which
// controls fit the selected prompt.

#include "ui/prompts/prompt_editor_controller.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QVBoxLayout;

namespace qo::ui::hub {
class Button;
class FilterButton;
} // namespace qo::ui::hub

namespace qo::ui::prompts {

class PromptEditor : public QWidget, public PromptEditorView {
    Q_OBJECT
public:
    // Builds the panel into `parent` and loads the first prompt: deferred to
    // the idle loop when the controller is embedded, at once otherwise.
    static PromptEditor* build(PromptEditorController& controller, QWidget* parent);

    PromptEditor(PromptEditorController& controller, QWidget* parent);

    // PromptEditorView
    void set_options(const QStringList& labels, const QString& selected) override;
    QString selected_label() const override;
    void show_texts(const QString& system, const QString& user) override;
    QString system_text() const override;
    QString user_text() const override;
    void set_profile(const QString& line, const std::optional<QString>& versions) override;
    void set_auto_status(const QString& text) override;
    void set_use_auto_enabled(bool enabled) override;
    void refresh(const std::optional<QString>& active, const QString& selected, bool needed) override;
    void message(const QString& kind, const QString& title, const QString& text) override;

    void refresh_dirty();
    void select_tab(const QString& name);
    void toggle_version();
    // Shows the empty state: no usable prompt in the pack.
    void show_empty();

    QString tab() const { return m_tab; }
    QComboBox* picker() const { return m_picker; }
    QPlainTextEdit* user_box() const { return m_user; }
    QPlainTextEdit* system_box() const { return m_system; }
    QLabel* badge() const { return m_badge; }
    QLabel* heading() const { return m_heading; }
    QLabel* detail() const { return m_detail; }
    QLabel* auto_status() const { return m_autoStatus; }
    QLabel* read_state() const { return m_readState; }
    QLabel* saved_label() const { return m_saved; }
    QLabel* profile_label() const { return m_profile; }
    QLabel* profile_versions() const { return m_versions; }
    hub::Button* use_auto_button() const { return m_useAuto; }
    hub::Button* edit_button() const { return m_edit; }
    hub::Button* save_button() const { return m_save; }
    hub::Button* new_auto_button() const { return m_newAuto; }
    hub::Button* add_purpose_button() const { return m_addPurpose; }
    hub::Button* restore_button() const { return m_restore; }
    hub::Button* compare_button() const { return m_compare; }
    hub::Button* version_button() const { return m_versionButton; }

private:
    // The stages of the constructor that stand on their own.
    void build_editor_frame(QVBoxLayout* body, QWidget* in);
    void build_version_block(QVBoxLayout* body, QWidget* in);
    void connect_controls();
    void guarded(const std::function<void()>& action);

    PromptEditorController& m_controller;
    bool m_built = false;
    bool m_syncing = false;
    bool m_editAllowed = true;
    QString m_tab = QStringLiteral("user");
    QComboBox* m_picker;
    QLabel* m_badge;
    QLabel* m_heading;
    QLabel* m_detail;
    QLabel* m_autoStatus;
    QLabel* m_readState;
    QLabel* m_saved;
    QLabel* m_profile;
    QLabel* m_versions;
    QStackedWidget* m_stack;
    QPlainTextEdit* m_user;
    QPlainTextEdit* m_system;
    hub::FilterButton* m_userTab;
    hub::FilterButton* m_systemTab;
    hub::Button* m_newAuto;
    hub::Button* m_addPurpose;
    hub::Button* m_useAuto;
    hub::Button* m_edit;
    hub::Button* m_restore;
    hub::Button* m_compare;
    hub::Button* m_save;
    hub::Button* m_versionButton;
};

} // namespace qo::ui::prompts
