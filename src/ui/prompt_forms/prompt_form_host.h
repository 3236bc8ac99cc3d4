#pragma once
// What the prompt forms hand back. The forms never write prompts: the prompt
// editor implements this host, stores what a form produced and refuses by
// throwing an exception whose what() is the Korean text to show. A refusal
// keeps the form open with everything the user typed.

#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::ui::prompt_forms {

class PromptFormHost {
public:
    virtual ~PromptFormHost() = default;

    // "AI로 작성" of the purpose form: the name as typed, the description, the
    // chosen base prompt's key or nothing for "새로 작성".
    virtual void continue_purpose(const QString& name, const QString& description,
                                  const std::optional<QString>& baseKey) = 0;

    // "구성 저장" and "선택 항목 AI 수정" of the Auto composition editor: the
    // checked module ids in list order.
    virtual void save_composition(const QStringList& selected) = 0;
    virtual void edit_composition(const QStringList& selected) = 0;

    // "확인한 내용으로 저장" of the custom Auto editor: the name as typed and a
    // copy of the held assessment {status, system, user, reason, change}.
    virtual void save_custom_auto(const QString& name, const Json& assessment) = 0;

    // False once the signed-in account no longer matches the prompt store the
    // window was opened for; an assessment that arrives then is dropped.
    virtual bool account_current() { return true; }
};

} // namespace qo::ui::prompt_forms
