#pragma once
// What the prompt-editing controller's two files share.

#include "utils/json.h"

#include <QString>

namespace qo::ui::prompts::editor_parts {

QString u(const char* text);
QString rstrip(const QString& text);
bool sameTexts(const Json& a, const Json& b);

} // namespace qo::ui::prompts::editor_parts
