/*
 * Cuts long text at a UTF-16 index and appends a notice with both lengths.
 */
#include "base/text_excerpt.h"

#include <algorithm>

namespace qo {

QString marked_excerpt(const QString& text, int limit)
{
    limit = std::max(limit, 2);
    if (text.size() <= limit)
        return text;
    qsizetype cut = limit;
    // With limit 5 and an emoji at indices 4 and 5, cut drops to 4.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("\n… (긴 내용 · 전체 %1자 중 앞 %2자만 표시)").arg(text.size()).arg(cut);
}

} // namespace qo
