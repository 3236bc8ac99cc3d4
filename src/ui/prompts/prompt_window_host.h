#pragma once
// The prompt windows the editor opens through a host rather than by name:
// the version restore window and the AI prompt assistant. The editor builds
// each request (the data the window shows and what writes through the
// editor's single writer); the host only makes the window. A write refuses
// by throwing an exception whose what() is the Korean text to show; the
// window then stays open.
//
// A host that lacks one of the windows says so, and the editor disables the
// buttons that would open it.

#include "core/prompts/prompt_versions.h"
#include "ui/assistant/assistant_host.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>

class QWidget;

namespace qo::ui::prompts {

// "이전 복원": the rows of version_history, the pack in use, the mode names
// and the prompt shown first. `restore` writes the row's pack (nothing for a
// row equal to the pack in use) and throws its refusal.
struct VersionRestoreRequest {
    QList<qo::prompts::Backup> rows;
    Json current;
    Json names;
    QString selected;
    std::function<void(const qo::prompts::Backup& row)> restore;
};

// One prompt the assistant may switch to.
struct AssistantModeOption {
    QString key;
    QString name;
    QString system;
    QString user;
    Json context;
};

// The AI prompt assistant on one prompt ("AI로 수정", a new purpose) or on a
// selection of the Auto's modules ("선택 항목 AI 수정").
struct AssistantRequest {
    QString mode_id;
    QString mode_name;
    QString system;
    QString user;
    Json context = Json::object();
    QList<AssistantModeOption> options;
    // Key → sorted field names of every entry the assistant may refer to.
    Json inventory = Json::object();
    // The settings, with api.model set to the model configured now.
    qo::settings::Settings settings;
    // Put into the instruction box, unmodified, ready to send (a new purpose).
    QString instruction;
    // Stores a reviewed revision of one prompt and throws the refusal. In
    // module scope it stores a tested revision of the selection, goes back
    // when the clinician returns to the item selection (the assistant stays,
    // hidden, to be resumed) and hears once that the assistant has closed.
    std::shared_ptr<assistant::AssistantHost> host;
};

class PromptWindowHost {
public:
    virtual ~PromptWindowHost() = default;

    virtual bool has_version_restore() const { return false; }
    virtual bool has_prompt_assistant() const { return false; }

    virtual void open_version_restore(QWidget* parent, VersionRestoreRequest request) = 0;
    // Returns the assistant window (the editor closes it with the
    // composition editor that opened it).
    virtual QWidget* open_prompt_assistant(QWidget* parent, AssistantRequest request) = 0;
    // An assistant opened in module scope starts over on a new selection,
    // keeping the user's inputs; its revisions still go to its host.
    virtual void resume_module_scope(QWidget* assistant, const Json& draft) = 0;
    // Closes an assistant without telling its host.
    virtual void close_prompt_assistant(QWidget* assistant) = 0;
};

// A host without either window: both buttons stay disabled.
class NoPromptWindows : public PromptWindowHost {
public:
    void open_version_restore(QWidget*, VersionRestoreRequest) override {}
    QWidget* open_prompt_assistant(QWidget*, AssistantRequest) override { return nullptr; }
    void resume_module_scope(QWidget*, const Json&) override {}
    void close_prompt_assistant(QWidget*) override {}
};

} // namespace qo::ui::prompts
