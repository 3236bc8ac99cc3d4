#pragma once
// What the assistant window's source files share: its fixed texts and the
// small widget makers every page uses. Private to this folder.

#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/long_text_edit.h"
#include "utils/json.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QString>

namespace qo::ui::assistant::window_parts {

inline const QString kTitle = QStringLiteral("AI 프롬프트 도우미");
inline const QString kApprovalLabel = QStringLiteral("이 출력을 정답 기준으로 고정 (선택)");
// What the input page takes with its request box in its right column; a
// shorter step area pins the request under the page instead.
inline constexpr int kInputPageHeight = 500;
inline const QString kDefaultModel = QStringLiteral("gemini-3.7-flash");

// A JSON string as text; anything else as empty.
QString s(const Json& v);
QLabel* label(QWidget* parent, const QString& text, int size = 10, bool bold = false, const char* color = hub::INK);
// kind: "Primary", "Secondary", "Plain" or "Notice".
hub::Button* button(QWidget* parent, const QString& text, const QString& kind = QStringLiteral("Secondary"));
using qo::ui::label_excerpt;

// The text of a box, trimmed (a workspace text without the cuts of its long lines).
QString trimmed(const QPlainTextEdit* box);

} // namespace qo::ui::assistant::window_parts
