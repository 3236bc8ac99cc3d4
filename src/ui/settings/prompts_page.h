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
#include <optional>

class QVBoxLayout;

namespace qo::ui::settings {

// What the page needs of an embedded prompt editor.
struct EmbeddedEditor {
    QWidget* widget = nullptr;
    // Whether it has loaded a prompt.
    std::function<bool()> loaded;
    // Finishes a load that waited for the account, or reloads an unedited prompt.
    std::function<void()> refresh_embedded_prompt;
    // Reloads the selected prompt unless the user edited it.
    std::function<void()> reload_unedited_prompt;
};

// Builds the editor inside `frame` from the page's parsed settings and the capture hotkey.
using EditorFactory =
    std::function<EmbeddedEditor(QWidget* frame, const qo::settings::Settings& settings, const QString& hotkey)>;
// Opens the personal prompt management window; `changed` runs after a change there.
using ManagementOpener =
    std::function<QWidget*(QWidget* parent, const qo::settings::Settings& settings, const QString& version,
                           std::function<void()> changed)>;

class PromptsPage : public QObject {
    Q_OBJECT
public:
    PromptsPage(PageHost& host, QWidget* body, EditorFactory editor = {}, ManagementOpener management = {},
                std::function<Json()> identity = {});

    // Mounts a new editor under `identity`, the store's binding read now
    // (read here when not given).
    void mount_editor(const std::optional<Json>& identity = std::nullopt);
    // identityOnly: the snapshot cycle's check; identity: the binding it read (else read now).
    void refresh_prompt_editor(bool identityOnly = false, const std::optional<Json>& identity = std::nullopt);
    void open_management();

    ModelCard* model_card() const { return m_model; }
    const EmbeddedEditor& editor() const { return m_editor; }
    int mounts() const { return m_mounts; }

private:
    PageHost& m_host;
    qo::settings::Settings m_settings;
    EditorFactory m_factory;
    ManagementOpener m_opener;
    std::function<Json()> m_identity;
    ModelCard* m_model = nullptr;
    QWidget* m_frame = nullptr;
    EmbeddedEditor m_editor;
    Json m_mountedFor;
    QPointer<QWidget> m_management;
    int m_mounts = 0;
};

} // namespace qo::ui::settings
