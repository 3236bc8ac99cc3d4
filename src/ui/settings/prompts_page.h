#pragma once
// The "AI·프롬프트" page: the model card, the personal prompt management
// card and the embedded prompt editor. The editor is mounted when the page is
// built and mounted again, at the same scroll position, whenever the prompt
// store's account binding differs from the one it was mounted under (a
// store that fails to open does not make it mount again and again).

#include "ui/settings/model_card.h"
#include "ui/settings/page_host.h"
#include "utils/settings_model.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace qo::ui::settings {

// What the page needs of an embedded prompt editor. The page places its
// widget in the page and deletes it when it mounts another editor.
class EmbeddedEditor {
public:
    virtual ~EmbeddedEditor() = default;
    virtual QWidget* widget() const = 0;
    // Whether it has loaded a prompt.
    virtual bool loaded() const = 0;
    // Finishes a load that waited for the account, or reloads an unedited prompt.
    virtual void refresh_embedded_prompt() = 0;
    // Reloads the selected prompt unless the user edited it.
    virtual void reload_unedited_prompt() = 0;
};

// What the page asks of whoever places it: the editor, the personal prompt
// management window and the prompt store's account binding.
class PromptsPageHost {
public:
    virtual ~PromptsPageHost() = default;
    // Builds the editor inside `frame` from the page's parsed settings and
    // the capture hotkey; null for none.
    virtual std::unique_ptr<EmbeddedEditor> build_editor(QWidget* frame, const qo::settings::Settings& settings,
                                                         const QString& hotkey) = 0;
    // Opens the personal prompt management window; `changed` runs after a change there.
    virtual QWidget* open_management(QWidget* parent, const qo::settings::Settings& settings, const QString& version,
                                     std::function<void()> changed) = 0;
    // The store's account binding now (default: prompts::opening_identity).
    virtual Json identity();
};

class PromptsPage : public QObject {
    Q_OBJECT
public:
    // Without an editor host the page has no editor and no management window.
    PromptsPage(PageHost& host, QWidget* body, std::unique_ptr<PromptsPageHost> editorHost = nullptr);

    // Mounts a new editor under `identity`, the store's binding read now
    // (read here when not given).
    void mount_editor(const std::optional<Json>& identity = std::nullopt);
    // identityOnly: the snapshot cycle's check; identity: the binding it read (else read now).
    void refresh_prompt_editor(bool identityOnly = false, const std::optional<Json>& identity = std::nullopt);
    void open_management();

    ModelCard* model_card() const { return m_model; }
    // Null while no editor is mounted.
    const EmbeddedEditor* editor() const { return m_editor.get(); }
    int mounts() const { return m_mounts; }

private:
    Json currentIdentity() const;

    PageHost& m_host;
    qo::settings::Settings m_settings;
    std::unique_ptr<PromptsPageHost> m_editorHost;
    ModelCard* m_model = nullptr;
    QWidget* m_frame = nullptr;
    std::unique_ptr<EmbeddedEditor> m_editor;
    Json m_mountedFor;
    QPointer<QWidget> m_management;
    int m_mounts = 0;
};

} // namespace qo::ui::settings
