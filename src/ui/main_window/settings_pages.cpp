/*
 * Puts the shortcut and storage, prompts and voice settings into the main window by wrapping the
 * settings widgets in Page subclasses. Each build() creates its widget on the given body and hands
 * it the window's single WindowHost, through which the widget runs jobs, sends hub requests,
 * navigates and tracks preferences. The prompts page also reacts after it is built: entering it
 * refreshes the embedded editor, and a snapshot looks up the account identity in a job and passes
 * the answer to the editor. The editor and its controller live under one holder widget, so they go
 * away together.
 */
#include "ui/main_window/settings_pages.h"

#include "core/prompts/prompt_profiles.h"
#include "ui/settings/page_host.h"
#include "ui/prompts/prompt_management_dialog.h"
#include "ui/settings/prompts_page.h"
#include "ui/settings/settings_page.h"
#include "ui/dictation/voice_settings_panel.h"
#include "ui/settings/voice_page.h"
#include "ui/prompts/help_dialog.h"
#include "ui/prompts/prompt_editor.h"
#include "ui/prompts/prompt_windows.h"
#include "utils/hotkey_display.h"
#include "utils/paths.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QPointer>

namespace qo::ui::main_window {

namespace {

namespace s = qo::ui::settings;

// The settings pages' host over the window.
class WindowHost : public s::PageHost {
public:
    explicit WindowHost(MainWindow& window) : m_window(window) {}
    QWidget* root() override { return &m_window; }
    bool job(const QString& key, Work work, Done done) override { return m_window.job(key, std::move(work), std::move(done)); }
    Json request(const Json& command) override { return m_window.hub_request(command); }
    void navigate(const QString& page) override { m_window.navigate(page); }
    QString version() override
    {
        const Json& state = m_window.state();
        return state.contains("version") && state["version"].is_string()
                   ? QString::fromStdString(state["version"].get<std::string>())
                   : QString();
    }
    void track_preference(s::TrackedControl control) override
    {
        m_window.track_preference(control.key, control.get, control.set);
    }
    void shortcut_label(const QString& key, QLabel* label) override
    {
        // A label the hosted panel made itself follows the setting at every full refresh.
        MainWindow* window = &m_window;
        // The paint function outlives this call, so it holds the label weakly and does nothing
        // once the label is deleted.
        QPointer<QLabel> guarded(label);
        auto paint = [window, key, guarded] {
            // A preference that is missing, not a string or empty leaves the label's present text
            // alone instead of blanking it.
            const std::optional<Json> value = window->preference_values().value(key);
            if (guarded && value && value->is_string() && !value->get<std::string>().empty())
                guarded->setText(hotkey_display::display_hotkey(QString::fromStdString(value->get<std::string>())));
        };
        // Painting once here shows the current shortcut without waiting for the next full refresh.
        paint();
        m_window.on_full_refresh(label, paint);
    }
    QScrollArea* page_scroll(const QString& page) override { return m_window.page_scroll(page); }

private:
    MainWindow& m_window;
};

// The window's address is the key. The first call for a window creates the host and later calls
// return the same one, so pages of one window share it.
std::shared_ptr<WindowHost> hostOf(MainWindow& window)
{
    // One host per window, kept by the window's lifetime.
    static QHash<MainWindow*, std::shared_ptr<WindowHost>> hosts;
    // operator[] inserts an empty pointer for an unknown window, which the test below takes as the
    // sign to create the host.
    auto& host = hosts[&window];
    if (!host) {
        host = std::make_shared<WindowHost>(window);
        // Connected once per window, when its host is created. Dropping the entry keeps a later
        // window at the same address from inheriting a host that refers to the old one.
        QObject::connect(&window, &QObject::destroyed, [w = &window] { hosts.remove(w); });
    }
    return host;
}

QString u(const char* text) { return QString::fromUtf8(text); }

class SettingsWindowPage : public Page {
public:
    explicit SettingsWindowPage(std::function<void(MainWindow& window, QWidget* parent)> storageCard)
        : Page(u("설정"), u("단축키와 저장 설정을 변경합니다. 기존 개인 설정을 유지합니다.")),
          m_storageCard(std::move(storageCard))
    {
    }

    void build(MainWindow& window, QWidget* body) override
    {
        // The page keeps using the host after build() returns; the static table in hostOf keeps it
        // alive, not this expression's temporary pointer.
        auto* page = new s::SettingsPage(*hostOf(window), body);
        if (m_storageCard) {
            // The card builder appends to the vertical layout of the widget it gets, so the holder
            // must have its layout before the call. Zero margins and spacing let the card line up
            // with the page's own groups.
            auto* holder = new QWidget(body);
            auto* layout = new QVBoxLayout(holder);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            m_storageCard(window, holder);
            page->insert_storage_card(holder);
        }
    }

private:
    const std::function<void(MainWindow& window, QWidget* parent)> m_storageCard;
};

} // namespace

std::unique_ptr<Page> settings_page(std::function<void(MainWindow& window, QWidget* parent)> storage_card)
{
    return std::make_unique<SettingsWindowPage>(std::move(storage_card));
}

namespace pe = qo::ui::prompts;

namespace {

// The embedded prompt editor over its controller, which its holder owns.
class EmbeddedPromptEditor : public s::EmbeddedEditor {
public:
    EmbeddedPromptEditor(QWidget* holder, pe::HelpDialog* controller) : m_holder(holder), m_controller(controller) {}
    QWidget* widget() const override { return m_holder; }
    // With the controller gone this reports false, and the two refresh calls below do nothing.
    bool loaded() const override { return m_controller && m_controller->loaded(); }
    void refresh_embedded_prompt() override
    {
        if (m_controller)
            m_controller->refresh_embedded_prompt();
    }
    void reload_unedited_prompt() override
    {
        if (m_controller)
            m_controller->reload_unedited_prompt();
    }

private:
    QWidget* const m_holder;
    // The holder owns the controller and may delete it while this wrapper still exists, hence the
    // weak pointer.
    const QPointer<pe::HelpDialog> m_controller;
};

// The prompts page's editor and management window in the main window.
class WindowPromptsHost : public s::PromptsPageHost {
public:
    // A new controller and panel on every mount.
    std::unique_ptr<s::EmbeddedEditor> build_editor(QWidget* frame, const qo::settings::Settings& settings,
                                                    const QString&) override
    {
        // The holder is a child of the frame, and the controller and panel are made under the
        // holder, so deleting the holder ends that mount as a whole.
        auto* holder = new QWidget(frame);
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        pe::HelpDialogOptions options;
        options.base_dir = paths::get_base_dir();
        options.settings = settings;
        // Reads from the base folder set two lines above, so the prompts and the dialog options
        // refer to the same place.
        options.prompts = pe::load_prompts(options.base_dir);
        options.embedded = true;
        options.window = frame->window();
        options.windows = &qo::ui::prompts::prompt_windows();
        auto* controller = new pe::HelpDialog(std::move(options), holder);
        layout->addWidget(pe::PromptEditor::build(*controller, holder));
        return std::make_unique<EmbeddedPromptEditor>(holder, controller);
    }

    QWidget* open_management(QWidget* parent, const qo::settings::Settings&, const QString& version,
                             std::function<void()> changed) override
    {
        return qo::ui::prompts::open_prompt_management(parent, version, std::move(changed));
    }
};

class PromptsWindowPage : public Page {
public:
    PromptsWindowPage() : Page(u("설정"), u("AI 모델과 개인 프롬프트를 관리하세요.")) {}

    void build(MainWindow& window, QWidget* body) override
    {
        // A rebuild replaces the pointer; being weak, it turns null when the page widget is
        // deleted, which the hooks below test for.
        m_page = new s::PromptsPage(*hostOf(window), body, std::make_unique<WindowPromptsHost>());
    }

    // Every navigation to the page refreshes the embedded editor.
    void entered(MainWindow&) override
    {
        if (m_page)
            m_page->refresh_prompt_editor(false);
    }

    // Every snapshot checks the store's account binding, read off the window
    // thread: a sign-in or sign-out in any process reaches the editor at once.
    void snapshot(MainWindow& window) override
    {
        // Without a mounted editor there is nothing to compare the identity with, so no job is
        // started.
        if (!m_page || !m_page->editor() || !m_page->editor()->widget())
            return;
        // The work captures nothing and touches no widget, because it runs away from the window
        // thread. The page is used in the completion callback, and weakly, since it may be deleted
        // before the answer arrives.
        window.job(QStringLiteral("prompt-identity"), [] { return Json{{"identity", qo::prompts::opening_identity()}}; },
                   [page = m_page](const Json& value, const QString& error) {
                       // A failed read is dropped and leaves the editor as it is; a later snapshot
                       // asks again. An answer without the identity key is passed on as a null
                       // value.
                       if (error.isEmpty() && page)
                           page->refresh_prompt_editor(true, value.value("identity", Json()));
                   });
    }

private:
    QPointer<s::PromptsPage> m_page;
};

class VoiceWindowPage : public Page {
public:
    VoiceWindowPage() : Page(u("설정"), u("음성 받아쓰기와 전사 옵션을 관리하세요.")) {}

    void build(MainWindow& window, QWidget* body) override
    {
        // No pointer is kept, since this page overrides no later hook that would need the widget.
        new s::VoicePage(*hostOf(window), body, voice_panel_factory());
    }
};

} // namespace

std::unique_ptr<Page> prompts_page() { return std::make_unique<PromptsWindowPage>(); }

std::unique_ptr<Page> voice_page() { return std::make_unique<VoiceWindowPage>(); }

} // namespace qo::ui::main_window
