#pragma once
// A text too long to lay out in one go (a model answer of millions of
// characters) shown as its beginning with a line that says so. Every view of
// outside text that cannot lay out only what is visible (a label, a
// notification, a web page) shows this excerpt and keeps the whole for copying.

#include <QString>

namespace qo {

// `text` itself when it has at most `limit` characters; else its first
// `limit` characters (never half of a surrogate pair) and the line
// "… (긴 내용 · 전체 N자 중 앞 M자만 표시)".
QString marked_excerpt(const QString& text, int limit);

} // namespace qo
