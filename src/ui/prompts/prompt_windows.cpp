/*
 * Connects the prompt editor's window requests to the real windows. Each open call copies or moves
 * a request into the options type of its window and passes that on, while the two assistant calls
 * act on a window opened earlier. The editor reaches all of this through the single object that
 * prompt_windows() returns.
 */
#include "ui/prompts/prompt_windows.h"

#include "ui/assistant/assistant_window.h"
#include "ui/prompts/version_restore_dialog.h"
#include "utils/settings_model.h"

namespace qo::ui::prompts {

namespace {

namespace as = qo::ui::assistant;

class ProgramPromptWindows final : public PromptWindowHost {
public:
    // The base class answers false to both questions, so these overrides are what makes the two
    // windows available.
    bool has_version_restore() const override { return true; }
    bool has_prompt_assistant() const override { return true; }

    void open_version_restore(QWidget* parent, VersionRestoreRequest request) override
    {
        VersionRestoreOptions options;
        options.rows = std::move(request.rows);
        options.current = std::move(request.current);
        options.names = std::move(request.names);
        options.selected_key = std::move(request.selected);
        options.restore = std::move(request.restore);
        // The full qualification is needed: inside this class the bare name would find this method
        // instead of the free function.
        qo::ui::prompts::open_version_restore(parent, std::move(options));
    }

    QWidget* open_prompt_assistant(QWidget* parent, AssistantRequest request) override
    {
        as::AssistantOptions options;
        options.config = request.settings;
        options.mode_id = request.mode_id;
        options.mode_name = request.mode_name;
        options.system = request.system;
        options.user = request.user;
        options.prompt_context = request.context;
        options.prompt_inventory = request.inventory;
        // The window takes the other modes as an object keyed by mode, not as a list. If two
        // options share a key, the later one replaces the earlier.
        Json modes = Json::object();
        for (const AssistantModeOption& option : request.options)
            modes[option.key.toStdString()] = Json{{"name", option.name.toStdString()},
                                                   {"system", option.system.toStdString()},
                                                   {"user", option.user.toStdString()},
                                                   {"context", option.context}};
        options.mode_options = std::move(modes);
        options.instruction = request.instruction;
        options.host = std::move(request.host);
        return as::open_prompt_assistant(parent, std::move(options));
    }

    void resume_module_scope(QWidget* assistant, const Json& draft) override
    {
        // The cast gives null for a null pointer or another kind of widget, and the call then does
        // nothing.
        if (auto* window = qobject_cast<as::AssistantWindow*>(assistant))
            window->resume_module_scope(draft);
    }

    void close_prompt_assistant(QWidget* assistant) override
    {
        // Uses the closing call that does not notify, as the interface requires; another kind of
        // widget is left alone.
        if (auto* window = qobject_cast<as::AssistantWindow*>(assistant))
            window->close_without_notice();
    }
};

} // namespace

PromptWindowHost& prompt_windows()
{
    // Created on the first call and kept until the process ends. Callers receive a reference and
    // must not delete it.
    static ProgramPromptWindows windows;
    return windows;
}

} // namespace qo::ui::prompts
