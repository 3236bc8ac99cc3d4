#pragma once
// The two model answers no view of outside text may freeze on, as the rows
// of a Qt Test table with the column "text": one line of 3,000,000
// characters, and 3,000,000 characters of Korean words with spaces.

#include <QString>
#include <QtTest>

namespace qo::test {

inline void add_long_text_rows()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("one line of 3,000,000 characters") << QString(3'000'000, u'x');
    QString words;
    words.reserve(3'000'000 + 16);
    while (words.size() < 3'000'000)
        words += QStringLiteral("객담 배양 정상 균총 ");
    QTest::newRow("Korean words with spaces") << words;
}

} // namespace qo::test
