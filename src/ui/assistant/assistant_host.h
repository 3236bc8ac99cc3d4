#pragma once
// What the assistant window asks of whoever opened it. Every call comes on
// the window's thread. The window never writes a prompt: apply() saves, and
// refuses by throwing an exception whose what() is the Korean text to show;
// the window then stays open.

#include "core/assistant/prompt_records.h"

#include <QString>
#include <QStringList>

class QWidget;

namespace qo::ui::assistant {

class AssistantHost {
public:
    virtual ~AssistantHost() = default;

    // Saves the revision the clinician applied to entry `mode`; a modular
    // revision carries its module state.
    virtual void apply(const QString& mode, const qo::assistant::PromptRevision& revision) = 0;
    // Modular: whether the window offers the way back to the item
    // selection, and that way (the window has hidden itself, to be resumed).
    virtual bool has_selection() const { return false; }
    virtual void back_to_selection() {}
    // Once, after the window closed.
    virtual void closed() {}
    // The file chooser of "＋  사진 추가": a multiple-file dialog unless replaced.
    virtual QStringList choose_files(QWidget* parent);
};

} // namespace qo::ui::assistant
