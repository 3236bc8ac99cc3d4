#pragma once
// The prompt-editing controller: which prompt is selected, the text it came
// from and the store revision it was loaded at; the editor panel's buttons;
// and the one writer of every prompt change made through the editor or the
// windows it opens (_write_prompts_file: recovery copy, store save under the
// expected revision, prompts.yaml export, saved version).
//
// It runs embedded in the main window's prompt page or inside the
// stand-alone settings and prompt window; either way it talks to its panel only through
// PromptEditorView, and opens the restore window and the assistant through
// a PromptWindowHost.

#include "core/prompts/prompt_profiles.h"
#include "ui/prompts/prompt_modes.h"
#include "ui/prompts/prompt_window_host.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QWidget;

namespace qo::ui::prompts {

// What the controller drives in its panel.
class PromptEditorView {
public:
    virtual ~PromptEditorView() = default;
    virtual void set_options(const QStringList& labels, const QString& selected) = 0;
    virtual QString selected_label() const = 0;
    // A load: the texts replace the boxes without counting as an edit.
    virtual void show_texts(const QString& system, const QString& user) = 0;
    virtual QString system_text() const = 0;
    virtual QString user_text() const = 0;
    virtual void set_profile(const QString& line, const std::optional<QString>& versions) = 0;
    virtual void set_auto_status(const QString& text) = 0;
    virtual void set_use_auto_enabled(bool enabled) = 0;
    virtual void refresh(const std::optional<QString>& active, const QString& selected, bool needed) = 0;
    // kind: "warning", "error" or "info".
    virtual void message(const QString& kind, const QString& title, const QString& text) = 0;
};

struct HelpDialogOptions {
    QString base_dir;
    QString title = QStringLiteral("AI·프롬프트");
    qo::settings::Settings settings;
    // The pack to start from; loaded from the store when not an object.
    Json prompts;
    bool embedded = true;
    // The window that owns the controller's message boxes and child windows.
    QWidget* window = nullptr;
    PromptWindowHost* windows = nullptr;
    // Opens the prompt store; the default opens the signed-in account's.
    std::function<std::shared_ptr<qo::prompts::PromptProfiles>()> open_store;
};

class HelpDialog : public QObject {
    Q_OBJECT
public:
    explicit HelpDialog(HelpDialogOptions options, QObject* parent = nullptr);
    ~HelpDialog() override;

    void set_view(PromptEditorView* view) { m_view = view; }
    PromptEditorView* view() const { return m_view; }
    QWidget* window() const { return m_window; }
    bool embedded() const { return m_embedded; }
    const QString& title() const { return m_title; }
    PromptWindowHost& windows() const { return *m_windows; }

    // ---- what the host calls ------------------------------------------------
    void refresh_embedded_prompt();
    void reload_unedited_prompt();
    bool loaded() const { return m_revision.has_value(); }
    // The binding of the store this controller opened (null before one opened).
    Json binding() const;

    // ---- the panel's controls ------------------------------------------------
    void on_prompt_mode_selected();
    void save_prompt_changes();
    void use_selected_auto();
    void open_custom_auto();
    void open_add_purpose();
    void open_prompt_assistant();
    void open_prompt_backups();
    void open_prompt_comparison();

    // ---- state and operations the openers share --------------------------------
    const Json& prompts() const { return m_prompts; }
    const QStringList& prompt_keys() const { return m_promptKeys; }
    // Label → key in list order.
    const QList<std::pair<QString, QString>>& prompt_options() const { return m_options; }
    QStringList option_labels() const;
    std::optional<QString> selected_key() const;
    QString label_of(const QString& key) const;
    const std::optional<QString>& editor_revision() const { return m_revision; }
    std::optional<QString> active_auto() const { return m_active; }

    std::shared_ptr<qo::prompts::PromptProfiles> profile_store();
    void refresh_prompt_options(const std::optional<QString>& selected);
    void load_prompt_into_editor(const QString& key);
    void refresh_auto_status();
    void persist_prompt_values(const QString& key, const QString& system, const QString& user, const QString& reason);
    void apply_checked_prompt_revision(const QString& mode, const QString& system, const QString& user,
                                       const std::optional<QString>& revision);
    // Returns the recovery copy's path (none when nothing was in use).
    std::optional<QString> write_prompts_file(const Json& prompts, const QString& reason, bool restoring = false);
    Json current_prompt_pack();
    QString prompt_backup_dir();
    QString export_path();

    // The requests the two host windows get (built as the buttons build them).
    std::optional<VersionRestoreRequest> version_restore_request();
    std::optional<AssistantRequest> prompt_assistant_request();

    // The form hosts of the purpose form and the composition editor; public
    // for the callbacks' tests.
    void begin_purpose(const QString& openingRevision, const Json& openingPack, const QString& name,
                       const QString& purpose, const std::optional<QString>& baseKey);
    void apply_purpose(const QString& openingRevision, const QString& key, const Json& entry, const QString& mode,
                       const QString& system, const QString& user);
    void save_custom_auto(const QString& openingRevision, const QString& name, const Json& assessment);
    void persist_composition(const QString& revision, const Json& state, const Json& entry, const QString& reason);
    void apply_migration(const Json& snapshot, const Json& proposed);
    void restore_version(const qo::prompts::Backup& row);

Q_SIGNALS:
    // After every successful write through the single writer.
    void written();

private:
    struct CompositionSession;
    // The hosts of the prompt forms: one per open form, owned by that form.
    class FormHost;
    class PurposeFormHost;
    class CustomAutoFormHost;
    class CompositionFormHost;
    Json snapshot();
    void storeUnreadable(const qo::Error& error);
    // Runs a read of the store: signed out, the panel shows the sign-in hint; unreadable, it says why.
    void fromStore(const std::function<void()>& load);
    bool editorUnedited() const;
    void warn(const QString& text, const QString& title = {});
    qo::settings::Settings assistantSettings() const;
    Json inventory() const;
    Json promptProfile(const Json& snapshot, const QString& key) const;
    void openModularAuto(const Json& entry, const Json& snapshot);
    void reviewAutoMigration(const Json& snapshot);
    void editComposition(const std::shared_ptr<CompositionSession>& session, const QStringList& selected);
    void openAssistantFor(const QString& key);
    void noteExport();
    void guardExport(const QString& folder, const Json& before);

    QString m_baseDir;
    QString m_title;
    qo::settings::Settings m_settings;
    bool m_embedded;
    QPointer<QWidget> m_window;
    std::unique_ptr<PromptWindowHost> m_ownWindows;
    PromptWindowHost* m_windows;
    std::function<std::shared_ptr<qo::prompts::PromptProfiles>()> m_openStore;
    std::shared_ptr<qo::prompts::PromptProfiles> m_store;
    PromptEditorView* m_view = nullptr;

    Json m_prompts = Json::object();
    QStringList m_promptKeys;
    QList<std::pair<QString, QString>> m_options;
    std::optional<QString> m_revision;
    // The export as it was when the expected revision was taken (a load, a
    // writer's fresh snapshot, our own write): the digest of its bytes, empty
    // when absent. A rewrite since then means what the save starts from moved.
    std::optional<QByteArray> m_exportSeen;
    std::optional<QString> m_active;
};

} // namespace qo::ui::prompts
