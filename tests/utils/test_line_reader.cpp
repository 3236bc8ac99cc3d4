/*
 * Runs the same bytes through a reader that goes forward and one that goes backward, and expects
 * the same lines from both. The helpers forward and backward drain a reader over an in-memory
 * buffer and bring the result into file order, along with the reader's account of what it skipped.
 * One test covers the cap on a single line, the other the cap on total bytes read.
 */
#include "base/line_reader.h"

#include <QBuffer>
#include <QtTest>

using namespace qo;

namespace {

struct Read {
    QList<QByteArray> lines; // content + terminator as one
    lines::Skipped skipped;
};

Read forward(const QByteArray& data, lines::Limits limits)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    lines::CappedLineReader reader(buffer, limits);
    Read out;
    QByteArray content;
    QByteArray terminator;
    while (reader.next(content, terminator))
        out.lines << content + terminator;
    // Taken after the loop, when the counts cover the whole run.
    out.skipped = reader.skipped();
    return out;
}

// Last first, given back in file order; the terminator shown as "\n" when there was one.
Read backward(const QByteArray& data, lines::Limits limits)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    lines::CappedReverseLineReader reader(buffer, limits);
    Read out;
    QByteArray content;
    bool terminated = false;
    while (reader.prev(content, terminated))
        out.lines.prepend(content + (terminated ? "\n" : ""));
    out.skipped = reader.skipped();
    return out;
}

// Turns "\r\n" and "\r" endings into "\n", the form backward() gives, because prev() reports only
// whether a break was there and not which kind. "b\r\n" becomes "b\n"; an unterminated "d" stays
// as it is.
QList<QByteArray> unified(const QList<QByteArray>& lines)
{
    QList<QByteArray> out;
    for (QByteArray line : lines) {
        if (line.endsWith("\r\n"))
            line.chop(2), line += '\n';
        else if (line.endsWith('\r'))
            line.chop(1), line += '\n';
        out << line;
    }
    return out;
}

} // namespace

class TestLineReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Chunks are 1 MiB: the long cases cross chunk borders inside the skipped line and at its break.
    void overlongLinesArePassedOverNotHeld_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<qint64>("lineCap");
        QTest::addColumn<QList<QByteArray>>("expected");
        QTest::addColumn<int>("overlong");

        // Longer than three chunks, and the extra 7 bytes keep the end of the line off a chunk
        // border.
        const QByteArray zeros(3 * 1024 * 1024 + 7, '\0');
        QTest::newRow("short lines, every break kind")
            << QByteArray("a\nb\r\nc\rd") << qint64(16) << QList<QByteArray>{"a\n", "b\r\n", "c\r", "d"} << 0;
        QTest::newRow("one line over the cap in a chunk")
            << QByteArray("ok\n0123456789abcdef-\nafter\n") << qint64(16) << QList<QByteArray>{"ok\n", "after\n"} << 1;
        // The cap is inclusive and leaves out the terminator: 16 bytes of content pass, while the
        // 17 in the row above do not.
        QTest::newRow("exactly at the cap is kept")
            << QByteArray("0123456789abcdef\n") << qint64(16) << QList<QByteArray>{"0123456789abcdef\n"} << 0;
        QTest::newRow("zeros across chunks, then a line")
            << QByteArray("first\n") + zeros + "\r\nlast\n" << qint64(1000) << QList<QByteArray>{"first\n", "last\n"} << 1;
        QTest::newRow("zeros to the end, no break")
            << QByteArray("first\n") + zeros << qint64(1000) << QList<QByteArray>{"first\n"} << 1;
        QTest::newRow("two long lines")
            << zeros + "\n" + zeros + "\nend" << qint64(4096) << QList<QByteArray>{"end"} << 2;
    }
    void overlongLinesArePassedOverNotHeld()
    {
        QFETCH(QByteArray, data);
        QFETCH(qint64, lineCap);
        QFETCH(QList<QByteArray>, expected);
        QFETCH(int, overlong);
        // The total cap of 2^40 bytes is far beyond the test data, so only the line cap can act
        // here.
        const lines::Limits limits{lineCap, qint64(1) << 40};

        const Read ahead = forward(data, limits);
        QCOMPARE(ahead.lines, expected);
        QCOMPARE(ahead.skipped.overlong_lines, overlong);
        QVERIFY(!ahead.skipped.cut_short);
        // Two chunks on top of the line cap is the most a reader may hold. For a cap of 1000 that
        // is 2,098,152 bytes, less than the 3,145,735 zeros, so a reader that gathered the whole
        // line before dropping it would fail.
        QVERIFY2(ahead.skipped.peak_held <= lineCap + 2 * (1 << 20), QByteArray::number(ahead.skipped.peak_held));

        const Read back = backward(data, limits);
        QCOMPARE(back.lines, unified(expected));
        QCOMPARE(back.skipped.overlong_lines, overlong);
        QVERIFY2(back.skipped.peak_held <= lineCap + 2 * (1 << 20), QByteArray::number(back.skipped.peak_held));
    }

    void totalCapStopsAndSaysSo()
    {
        QByteArray data;
        for (int i = 0; i < 200000; ++i)
            data += "line " + QByteArray::number(i) + "\n";
        // The data comes to 2,288,890 bytes, over twice the total cap of 1 MiB, so neither reader
        // can reach the far end.
        const lines::Limits limits{1024, 1 << 20};

        const Read ahead = forward(data, limits);
        QVERIFY(ahead.skipped.cut_short);
        QCOMPARE(ahead.skipped.bytes_read, qint64(1 << 20));
        QCOMPARE(ahead.lines.first(), QByteArray("line 0\n"));

        const Read back = backward(data, limits);
        QVERIFY(back.skipped.cut_short);
        QCOMPARE(back.skipped.bytes_read, qint64(1 << 20));
        // The backward reader spends its budget from the end of the file, so the last line
        // survives and the early ones are lost.
        QCOMPARE(back.lines.last(), QByteArray("line 199999\n"));

        // Under the cap: read to the end, nothing said.
        const Read whole = forward(data, {1024, data.size()});
        // The cap equals the size of the data, so using up the budget exactly at the end must not
        // count as being cut short.
        QVERIFY(!whole.skipped.cut_short);
        QCOMPARE(whole.lines.size(), 200000);
    }
};

QTEST_GUILESS_MAIN(TestLineReader)
#include "test_line_reader.moc"
