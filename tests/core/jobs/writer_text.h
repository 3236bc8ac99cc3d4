#pragma once
// The entry texts the writer helper appends, so that a test can tell a whole
// entry from a damaged one. Every few lines carries a forged header.

#include <QString>
#include <QStringList>

namespace qo::test {

inline QString writerEntryText(const QString& tag, int index, int lines)
{
    QStringList out;
    for (int k = 0; k < lines; ++k) {
        out << QStringLiteral("%1 %2 line %3 %4").arg(tag).arg(index).arg(k).arg(QString(40, QLatin1Char('x')));
        if (k % 7 == 3)
            out << QStringLiteral("--- 2024-01-01 00:00:00 | source=auto | record=%1 ---").arg(QString(32, QLatin1Char('a')));
    }
    return out.join(QLatin1Char('\n'));
}

} // namespace qo::test
