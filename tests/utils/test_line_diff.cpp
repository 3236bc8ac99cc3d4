// The line matcher against results of Python's difflib (3.11):
// SequenceMatcher(None, a, b, autojunk=False) for ratio() and
// get_opcodes(), and unified_diff(a, b, "before", "after", lineterm="") with
// difflib.SequenceMatcher replaced by functools.partial(SequenceMatcher,
// autojunk=False) (unified_diff itself always turns the heuristic on).
// The expected opcodes ("tag i1 i2 j1 j2" joined by ";") and unified lines
// (joined by "\n") are kept as SHA-256 digests of those texts.
#include "base/sha256_hex.h"
#include "utils/line_diff.h"

#include <QtTest>

using namespace qo::diff;

namespace {

// The same pseudo-random lines as the generator script: many blank and
// repeated lines, where a junk heuristic would change the result.
QStringList bigLines(int n, qint64 seed)
{
    // A linear congruential generator modulo 2^31. The product stays below 2^62, so qint64 does
    // not overflow. Seed 7 gives x = 1282168116 first; r is 6, so the line is numbered with x % 37
    // = 12. Values of r from 0 to 2 give a blank line, 3 and 4 the repeated one. Changing any
    // constant here invalidates the expected digests.
    QStringList out;
    qint64 x = seed;
    for (int i = 0; i < n; ++i) {
        x = (x * 1103515245 + 12345) % 2147483648LL;
        const qint64 r = x % 10;
        out << (r < 3 ? QString() : r < 5 ? QStringLiteral("반복 줄") : QStringLiteral("줄 %1").arg(x % 37));
    }
    return out;
}

// Gives the lines "0" to n - 1 as text, with an X before the indexes listed in changed: numbers(4,
// {2}) is 0, 1, X2, 3. Indexes outside the range have no effect.
QStringList numbers(int n, const QList<int>& changed = {})
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << (changed.contains(i) ? QStringLiteral("X%1").arg(i) : QString::number(i));
    return out;
}

// Builds the text whose digest the table holds, so its format must match the generator's to the
// character. Inserting "a" before "b", "c" reads "insert 0 0 0 1;equal 0 2 1 3".
QString opcodeText(SequenceMatcher& m)
{
    QStringList parts;
    for (const Opcode& c : m.opcodes())
        parts << QStringLiteral("%1 %2 %3 %4 %5").arg(tag_name(c.tag)).arg(c.i1).arg(c.i2).arg(c.j1).arg(c.j2);
    return parts.join(QLatin1Char(';'));
}

} // namespace

// Compares the matcher with recorded difflib results through digests, then spells out one unified
// diff in full, since a digest mismatch alone does not show which line differs.
class TestLineDiff : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesPythonDifflib_data()
    {
        QTest::addColumn<QStringList>("a");
        QTest::addColumn<QStringList>("b");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QString>("opcodes");
        QTest::addColumn<QString>("unified");
        QStringList far = numbers(20, {2, 15});
        far << "tail";
        // Ratios are twice the matched lines over the lines of both sides. Identical lists still
        // have one "equal" opcode but no unified lines; two empty lists have neither, and their
        // ratio is 1.0 by convention instead of 0 / 0.
        QTest::newRow("identical") << QStringList{"가", "나", "다"} << QStringList{"가", "나", "다"} << 1.0
                                   << "352521fae34cbb830665271bf855fc908cfa935eb8f86e288fd812f3c521a562"
                                   << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("both empty") << QStringList() << QStringList() << 1.0
                                    << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                                    << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("one side empty") << QStringList() << QStringList{"a", "b"} << 0.0
                                        << "f7c0ea4855af1e3bf6f1f4fc5c7b3433c3ce684572a95354f73705c5245031f9"
                                        << "98fece8f293c17c9a3787f4bf1a87e8dd94bbab26e40e3e83f24f2861640b2a4";
        QTest::newRow("insert at start") << QStringList{"b", "c"} << QStringList{"a", "b", "c"} << 0.8
                                         << "856cf012bbd75937bcc441633204c7e311f0a678c5153fa0d27fb0ed778c2a64"
                                         << "5aab766709b1c2b53bb71608495898057e74e0844327e551e7eb73b53dd8a2ae";
        QTest::newRow("replace middle") << QStringList{"a", "b", "c", "d", "e"} << QStringList{"a", "x", "y", "d", "e"}
                                        << 0.6 << "77e7c0f1c0b74df41905f20db32ccb4e068fffe6926c6acb35cc62d444e8c040"
                                        << "0862659eb0321b911b78c0471c11c861ea4ef4d8c561d1c0e480926a9f122d69";
        // Two runs of three lines match equally well here: a[0..2] with b[1..3], and a[1..3] with
        // b[0..2]. difflib takes the one that starts earliest in a, giving an insert, an equal run
        // and a delete.
        QTest::newRow("ties pick earliest") << QStringList{"a", "b", "a", "b"} << QStringList{"b", "a", "b", "a"}
                                            << 0.75 << "68bb7cdd2715a01767ee12d876da28189db15ffc6ed46975d797b4bcbfa4e21f"
                                            << "389b2fc8bbe3e5fe2b679c0f69f1fd889558f1179de5e09cc85aa5b9fb7f9ac2";
        // 18 of the lines match, out of 20 and 21, so the ratio is 36 / 41.
        QTest::newRow("far apart changes") << numbers(20) << far << 0.8780487804878049
                                           << "fca4db43cbfc174ca9d8217690fbb1aef36d9e2b87c0e3ee08437c10a8457bdb"
                                           << "423330743ed8e673ca171f9678d204d2b084dc535e34b516fea0309ea6706f5b";
        QTest::newRow("many repeats, no junk heuristic")
            << bigLines(260, 7) << bigLines(240, 11) << 0.188
            << "ddd1d576d436623121b45e405f1eee7f83b17bf38371415832a1f93e4d19b11b"
            << "05677a84f3886a22999038633382eb7aab9fba0eac484b02ea42db226fe69705";
    }
    void matchesPythonDifflib()
    {
        QFETCH(QStringList, a);
        QFETCH(QStringList, b);
        QFETCH(double, ratio);
        QFETCH(QString, opcodes);
        QFETCH(QString, unified);
        SequenceMatcher matcher(a, b);
        // QCOMPARE on doubles allows a tiny relative error, so the ratio need not agree to the
        // last bit.
        QCOMPARE(matcher.ratio(), ratio);
        QCOMPARE(qo::sha256_hex(opcodeText(matcher)), opcodes);
        QCOMPARE(qo::sha256_hex(unified_diff(a, b, "before", "after").join(QLatin1Char('\n'))), unified);
    }

    void unifiedHunksReadAsPythonWritesThem()
    {
        QStringList after = numbers(20, {2, 15});
        after << "tail";
        const QString expected = QStringLiteral(
            "--- before\n+++ after\n@@ -1,6 +1,6 @@\n 0\n 1\n-2\n+X2\n 3\n 4\n 5\n@@ -13,8 +13,9 @@\n 12\n 13\n 14\n-15\n"
            "+X15\n 16\n 17\n 18\n 19\n+tail");
        QCOMPARE(unified_diff(numbers(20), after, "before", "after").join(QLatin1Char('\n')), expected);
    }
};

QTEST_GUILESS_MAIN(TestLineDiff)
#include "test_line_diff.moc"
