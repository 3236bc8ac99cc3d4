/*
 * Checks the history log from end to end: blocks are formatted and appended to a file, read back
 * whole or from the tail, and removed by record id. Most tests build a log in a temporary home,
 * sometimes damage its bytes by hand, and then compare the entries read with the texts written.
 * The full reader and the newest-entries reader are held to the same results, and read reports
 * must tell what was skipped. Further tests cover header parsing, the choice of the log's path,
 * the one-time move of an old log, and the rules that derive an entry's metadata. The path and
 * move tests depend on state kept for the whole process, which is reset explicitly.
 */
#include "core/jobs/history_log.h"
#include "core/jobs/history_metadata.h"
#include "core/jobs/history_paths.h"
#include "temp_home.h"
#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using namespace qo::jobs;

namespace {

// Record ids that pass the header's check: 32 lower-case hex digits. The header tests below show
// that a 31-digit or upper-case id is dropped.
const QString kRecordA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kRecordB = QStringLiteral("fedcba9876543210fedcba9876543210");

// Gives a fully filled header with a chosen label. With no `record` given the id stays empty, and
// such a block can't be found by a removal.
HistoryMetadata meta(const QString& label, const QString& record = {})
{
    HistoryMetadata m;
    m.source = QStringLiteral("auto");
    m.mode = QStringLiteral("default");
    m.label = label;
    m.images = 1;
    m.model = QStringLiteral("gemini-3.7-flash");
    m.response_seconds = 1.25;
    m.record = record;
    return m;
}

void append(const QString& path, const QString& ts, const HistoryMetadata& m, const QString& text)
{
    append_history_block(path, history_block(ts, m, text));
}

// Reduces entries to their bodies in file order, so one comparison checks the count, the order and
// the content together.
QStringList texts(const std::vector<HistoryEntry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.text;
    return out;
}

// The process's peak resident memory (VmHWM), in bytes.
qint64 peakResidentBytes()
{
    // Linux exposes this file through procfs. Where it can't be opened, or lacks the line, the
    // result is 0.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The line looks like "VmHWM:   2048 kB". Dropping the six-character label, trimming and
        // taking the first word gives 2048, and times 1024 that is 2097152 bytes.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each data row of one, so
// no log survives from one case to the next. The `_data` functions run before init(), so they
// can't use `m_home` or `m_log`.
class TestHistoryLog : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Path of the log under test, valid only between init() and cleanup() because it points into
    // the temporary home.
    QString m_log;

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_log = m_home->path("storage/_history/history.log");
        // Makes the parent folder only. The log's own name stays free, which the FIFO, folder and
        // link cases rely on.
        QDir().mkpath(QFileInfo(m_log).path());
    }
    void cleanup() { m_home.reset(); }

    void roundTripKeepsEveryField()
    {
        HistoryMetadata full = meta(QStringLiteral("흉부 CT"), kRecordA);
        full.source = QStringLiteral("document");
        full.mode = QStringLiteral("document_discharge");
        full.images = 3;
        // Leaves the model, the seconds and the record unset, to show what an entry reports when
        // its header lacks those fields.
        HistoryMetadata bare;
        bare.label = QStringLiteral("Auto (자동 감지)");
        bare.images = 0;
        // Covers the source list's rules in one go: a titled link, a link without a title, a
        // repeated link and a title without a link. Only the first two reach the text. The repeat
        // is dropped under its new title, and the untitled link gets a stock label.
        Json sources = Json::array({{{"title", "식약처"}, {"url", "https://a.example/1"}},
                                    {{"url", "https://a.example/2"}},
                                    {{"title", "dup"}, {"url", "https://a.example/1"}},
                                    {{"title", "no url"}}});
        append_history_block(m_log, history_block("2024-05-01 09:00:00", full, "첫 줄\n\n  들여쓴 줄\n끝", sources));
        // CR LF inside the body comes back as a plain line feed, and the trailing blank lines are
        // gone when the entry is read.
        append(m_log, "2024-05-01 09:05:00", bare, "결과\r\n둘째 줄\n\n\n");

        HistoryReadReport report;
        const auto entries = read_history_entries(m_log, &report);
        QCOMPARE(int(entries.size()), 2);
        QCOMPARE(report.damaged_entries, 0);
        const HistoryEntry& a = entries[0];
        QCOMPARE(a.timestamp, QStringLiteral("2024-05-01 09:00:00"));
        QCOMPARE(a.source, QStringLiteral("document"));
        QCOMPARE(a.mode_key, QStringLiteral("document_discharge"));
        QCOMPARE(a.mode_name, QStringLiteral("흉부 CT"));
        QCOMPARE(a.image_count, 3);
        QCOMPARE(a.model, QStringLiteral("gemini-3.7-flash"));
        // An absent value would turn into -1 here, so a lost field fails the comparison instead of
        // reading an empty optional.
        QCOMPARE(a.response_seconds.value_or(-1), 1.25);
        QCOMPARE(a.record, kRecordA);
        // Blank lines and leading spaces inside the body must survive. The source links are part
        // of the entry's text, after one blank line.
        QCOMPARE(a.text, QStringLiteral("첫 줄\n\n  들여쓴 줄\n끝\n\n[검색 근거 URL]\n- 식약처: https://a.example/1\n"
                                        "- 공식 검색 근거: https://a.example/2"));
        QCOMPARE(a.badge_text(), QStringLiteral("기록지"));
        const HistoryEntry& b = entries[1];
        QCOMPARE(b.text, QStringLiteral("결과\n둘째 줄"));
        QCOMPARE(b.image_count, 1); // zero images are written as 1
        QCOMPARE(b.model_text(), QStringLiteral("모델 기록 없음"));
        QCOMPARE(b.response_text(), QStringLiteral("기록 없음"));
        // The stored 1.25 lies exactly between 1.2 and 1.3. The displayed text has one decimal and
        // is pinned to 1.2.
        QCOMPARE(a.provenance_text(), QStringLiteral("gemini-3.7-flash · 1.2초"));
        QCOMPARE(b.record, QString());
        // The id must be the same on a second read of the file, so that it can be used to find the
        // entry again, and it must differ between two entries.
        QCOMPARE(record_id(a), record_id(read_history_entries(m_log)[0]));
        QCOMPARE(record_id(a).size(), 24);
        QVERIFY(record_id(a) != record_id(b));

        // Input blocks carry the same header values and read back as one entry each.
        const QString input = m_home->path("storage/_history/input_history.log");
        // The system prompt holds a line shaped like a header. It must stay inside the body, or
        // this one block would read as two entries.
        append_history_block(input, input_history_block("2024-05-01 09:00:00", full, 2, "시스템\n--- x | y ---", "사용자"));
        const auto inputs = read_history_entries(input);
        QCOMPARE(int(inputs.size()), 1);
        QCOMPARE(inputs[0].record, kRecordA);
        QCOMPARE(inputs[0].text, QStringLiteral("[Submission] 2 images\n[System Instruction]\n시스템\n--- x | y ---\n\n"
                                                "[User Prompt]\n사용자"));
    }

    void headerValuesAreNormalised_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("model");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("expected");
        // The column holds a plain double, so NaN stands for "no time given". The test function
        // leaves the optional unset when it sees it.
        const double none = std::numeric_limits<double>::quiet_NaN();
        // A bar separates header fields and a line break ends the header, so neither may stay in a
        // value. Each run of them with its surrounding spaces becomes one space: "gem | ini\t3" is
        // written as "gem ini 3". Seconds get three decimals, so 0.05 becomes 0.050.
        QTest::newRow("bars and line breaks") << "흉부 | CT\r\n결과" << "gem | ini\t3" << 0.05 << kRecordA
            << "--- T | source=auto | mode=default | label=흉부 CT 결과 | images=1 | model=gem ini 3 | "
               "response_seconds=0.050 | record=" + kRecordA + " ---";
        // Zero is a real measurement and is written, unlike a negative or missing one. The empty
        // model leaves its whole field out.
        QTest::newRow("zero seconds") << "L" << "" << 0.0 << "" << "--- T | source=auto | mode=default | label=L | images=1 | response_seconds=0.000 ---";
        QTest::newRow("negative seconds dropped") << "L" << "" << -1.0 << "" << "--- T | source=auto | mode=default | label=L | images=1 ---";
        // A model made only of spaces counts as empty and gets no field either.
        QTest::newRow("no seconds") << "L" << " " << none << "" << "--- T | source=auto | mode=default | label=L | images=1 ---";
        // An id that isn't 32 lower-case hex digits is left out, not corrected. Removal looks
        // blocks up by this id, so a block written this way can't be removed through it.
        QTest::newRow("upper-case record dropped") << "L" << "" << none << kRecordA.toUpper() << "--- T | source=auto | mode=default | label=L | images=1 ---";
        QTest::newRow("short record dropped") << "L" << "" << none << kRecordA.left(31) << "--- T | source=auto | mode=default | label=L | images=1 ---";
    }
    void headerValuesAreNormalised()
    {
        QFETCH(QString, label);
        QFETCH(QString, model);
        QFETCH(double, seconds);
        QFETCH(QString, record);
        QFETCH(QString, expected);
        HistoryMetadata m;
        m.label = label;
        m.model = model;
        // Only a real number is set. The negative row still passes through here, so it's the
        // formatter that has to drop it.
        if (!std::isnan(seconds))
            m.response_seconds = seconds;
        m.record = record;
        QCOMPARE(format_history_header("T", m), expected);
    }

    void headersParseLikeOlderReaders_data()
    {
        // The payload is the header's inner text, without the dashes around it. The last three
        // columns are display texts derived from the parsed values.
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("modeName");
        QTest::addColumn<int>("images");
        QTest::addColumn<QString>("modelText");
        QTest::addColumn<QString>("responseText");
        QTest::addColumn<QString>("badge");
        // A header without key=value fields is the oldest form: its second part is taken as the
        // label and the source becomes "legacy".
        QTest::newRow("bare label") << "2023-01-01 10:00:00 | 흉부 CT" << "legacy" << "흉부 CT" << 0 << "모델 기록 없음" << "기록 없음" << "기록";
        // An unknown source falls back to "legacy" and an unreadable image count to 0. Neither
        // makes the header invalid.
        QTest::newRow("foreign source") << "T | source=robot | images=many" << "legacy" << "작업 기록" << 0 << "모델 기록 없음" << "기록 없음" << "기록";
        // Keys and source values match in any letter case and with spaces around them. Without a
        // label the source supplies the mode name, and 0.05 seconds is shown as "under 0.1".
        QTest::newRow("multi default label") << "T | SOURCE = Multi | images=2 | response_seconds=0.05" << "multi" << "다중 캡처" << 2 << "모델 기록 없음" << "0.1초 미만" << "다중";
        // Exactly zero is shown as 0.0 seconds and doesn't fall into the "under 0.1" wording used
        // for 0.05.
        QTest::newRow("auto, zero seconds") << "T | source=auto | model=m1 | response_seconds=0.000" << "auto" << "Auto (자동 감지)" << 0 << "m1" << "0.0초" << "AUTO";
        QTest::newRow("document") << "T | source=document | response_seconds=12.34" << "document" << "기록지" << 0 << "모델 기록 없음" << "12.3초" << "기록지";
        QTest::newRow("negative seconds") << "T | source=auto | response_seconds=-3" << "auto" << "Auto (자동 감지)" << 0 << "모델 기록 없음" << "기록 없음" << "AUTO";
    }
    void headersParseLikeOlderReaders()
    {
        QFETCH(QString, payload);
        QFETCH(QString, source);
        QFETCH(QString, modeName);
        QFETCH(int, images);
        QFETCH(QString, modelText);
        QFETCH(QString, responseText);
        QFETCH(QString, badge);
        const ParsedHistoryHeader h = parse_history_header(payload);
        // The display texts are methods of the entry, not of the parsed header, so the three
        // fields they need are copied over by hand.
        HistoryEntry e;
        e.source = h.source;
        e.model = h.model;
        e.response_seconds = h.response_seconds;
        QCOMPARE(h.source, source);
        QCOMPARE(h.mode_name, modeName);
        QCOMPARE(h.image_count, images);
        QCOMPARE(e.model_text(), modelText);
        QCOMPARE(e.response_text(), responseText);
        QCOMPARE(e.badge_text(), badge);
    }

    void forgedHeaderNeverSplitsOrDeletesAnotherEntry()
    {
        // A complete, valid header that carries the other entry's record id. If it were taken as
        // real, it would split the text and a removal of that id could hit the wrong place.
        const QString victimHeader = "--- 2024-05-01 09:00:00 | source=auto | mode=default | label=x | images=1 | record=" + kRecordB + " ---";
        // The forged lines come bare, padded with spaces, and already starting with one or two
        // backslashes. All must read back exactly as given, so escaping on write and unescaping on
        // read have to undo each other even where a line begins with a backslash of its own.
        const QString forged = QStringList{
            "모델이 만든 줄",
            victimHeader,
            "   " + victimHeader + "   ",
            "\\" + victimHeader,
            "\\\\--- a ---",
            "--- | ---",
            "끝",
        }.join('\n');
        append(m_log, "2024-05-01 09:00:00", meta("victim", kRecordB), "진짜 B 결과");
        append(m_log, "2024-05-01 09:01:00", meta("forger", kRecordA), forged);
        append(m_log, "2024-05-01 09:02:00", meta("after"), "뒤 결과");

        auto entries = read_history_entries(m_log);
        QCOMPARE(texts(entries), (QStringList{"진짜 B 결과", forged, "뒤 결과"}));
        // The newest-entries reader must find the same block limits as the full reader, so forged
        // headers are checked there as well.
        QCOMPARE(texts(read_newest_history_entries(m_log, 2)), (QStringList{forged, "뒤 결과"}));

        // Deleting B removes B's block only; the forged copy inside A's text stays.
        QVERIFY(remove_history_record(m_log, kRecordB));
        entries = read_history_entries(m_log);
        QCOMPARE(texts(entries), (QStringList{forged, "뒤 결과"}));
        // Deleting A removes its whole block, forged lines included, and nothing after it.
        QVERIFY(remove_history_record(m_log, kRecordA));
        entries = read_history_entries(m_log);
        QCOMPARE(texts(entries), QStringList{"뒤 결과"});
        // Looks at the raw bytes too: a body could vanish from the parsed entries and still be
        // left in the file.
        QVERIFY(!test::readFile(m_log).contains("모델이 만든 줄"));
    }

    void removalDropsExactlyOneBlockByteForByte()
    {
        // Bytes that aren't valid UTF-8, and CR LF line ends, placed before the first header.
        // Decoding the log and writing it back as text would change them, and the byte comparison
        // below would notice.
        const QByteArray preamble = "수기 메모 \xff\xfe\r\n\r\n";
        const QByteArray legacy = "--- 2023-01-01 10:00:00 | 옛 기록 ---\r\n옛 본문\r\n\r\n";
        test::writeFile(m_log, preamble + legacy);
        append(m_log, "2024-05-01 09:00:00", meta("a", kRecordA), "A");
        // The file's length at this point is where the next block starts, so B's block can be cut
        // out of `before` later by offset and length alone.
        const QByteArray withA = test::readFile(m_log);
        append(m_log, "2024-05-01 09:01:00", meta("b", kRecordB), "B");
        const QByteArray blockB = test::readFile(m_log).mid(withA.size());
        append(m_log, "2024-05-01 09:02:00", meta("c"), "C");
        const QByteArray before = test::readFile(m_log);

        // An unknown id and an empty id both report false and must leave the bytes untouched. The
        // empty one matters because block C and the old entry have no record at all.
        QVERIFY(!remove_history_record(m_log, QStringLiteral("11111111111111111111111111111111")));
        QVERIFY(!remove_history_record(m_log, QString()));
        QCOMPARE(test::readFile(m_log), before);

        QVERIFY(remove_history_record(m_log, kRecordB));
        QByteArray expected = before;
        expected.remove(withA.size(), blockB.size());
        // Everything around the removed block must match byte for byte, including the preamble and
        // the old entry with its CR LF.
        QCOMPARE(test::readFile(m_log), expected);
        QVERIFY(!remove_history_record(m_log, QStringLiteral("does-not-exist-anywhere")));

        // A missing log simply has nothing to remove and gives false. A link at the log's name is
        // refused with an error, even though it leads to a log that holds the record.
        QVERIFY(!remove_history_record(m_home->path("nothing.log"), kRecordA));
        QVERIFY(QFile::link(m_log, m_home->path("link.log")));
        QVERIFY_THROWS_EXCEPTION(OsError, remove_history_record(m_home->path("link.log"), kRecordA));
    }

    void olderLogsReadAsBefore()
    {
        // No frame, CR LF, a preamble, a bare-label header and an unframed header-shaped body line.
        test::writeFile(m_log, "머리말\r\n"
                               "--- 2023-01-01 10:00:00 | 흉부 CT ---\r\n본문 1\r\n\r\n"
                               "  ---   2023-01-02 11:00:00 | source=multi | images=x   ---  \r\n"
                               "본문 2\r\n--- 가짜 | source=auto ---\r\n가짜 본문\r\n");
        const auto entries = read_history_entries(m_log);
        // Without frames there is no way to tell a header-shaped body line from a real header, so
        // the forged line here starts a third entry. Framed blocks don't behave this way. The
        // preamble belongs to no entry.
        QCOMPARE(int(entries.size()), 3);
        QCOMPARE(entries[0].mode_name, QStringLiteral("흉부 CT"));
        QCOMPARE(entries[0].source, QStringLiteral("legacy"));
        QCOMPARE(entries[0].text, QStringLiteral("본문 1"));
        QCOMPARE(entries[1].timestamp, QStringLiteral("2023-01-02 11:00:00"));
        QCOMPARE(entries[1].image_count, 0);
        QCOMPARE(entries[2].text, QStringLiteral("가짜 본문"));
        // Asking for more entries than the log has returns all of them.
        QCOMPARE(int(read_newest_history_entries(m_log, 10).size()), 3);
    }

    void damagedLogsKeepEveryWholeEntry()
    {
        QStringList written;
        for (int i = 0; i < 6; ++i) {
            // Each body has a blank line in the middle, so a reader that ended an entry at the
            // first blank line would fail here.
            written << QStringLiteral("결과 %1\n둘째 줄\n\n넷째 줄").arg(i);
            append(m_log, QStringLiteral("2024-05-01 09:0%1:00").arg(i), meta("x"), written.last());
        }
        const QByteArray whole = test::readFile(m_log);
        // Byte offsets of the six headers, found by searching for their common start. The bodies
        // don't contain that text, so each hit is one block.
        const QList<qsizetype> starts = [&] {
            QList<qsizetype> s;
            for (qsizetype p = whole.indexOf("--- 2024"); p >= 0; p = whole.indexOf("--- 2024", p + 1))
                s << p;
            return s;
        }();
        // Cut the log at every byte of the fourth block: the first three stay, the cut one is skipped.
        for (qsizetype cut = starts[3] + 1; cut < starts[4]; ++cut) {
            test::writeFile(m_log, whole.left(cut));
            HistoryReadReport report;
            const QStringList got = texts(read_history_entries(m_log, &report));
            QCOMPARE(got, written.mid(0, 3));
            QCOMPARE(texts(read_newest_history_entries(m_log, 10)), written.mid(0, 3));
            // The next append starts a fresh line and is read whole; the cut block stays skipped.
            append(m_log, "2024-05-01 10:00:00", meta("x"), "다음");
            // Clears the counts of the first read, so the check below speaks for this read alone.
            report = {};
            QCOMPARE(texts(read_history_entries(m_log, &report)), written.mid(0, 3) << "다음");
            // Which counter rises depends on the cut: remains too short to be recognised as a
            // header can only be stray lines, while later cuts leave a damaged entry. The test
            // asks only that the loss is reported somewhere.
            QVERIFY(report.damaged_entries + report.stray_lines >= 1);
        }

        // Mixed line ends and undecodable bytes: every entry still reads.
        QByteArray mixed = whole;
        // Gives the second block CR LF line ends. It grows by one byte per line, so the later
        // offsets in `starts` no longer fit and the next two positions are searched for again.
        mixed.replace(starts[1], starts[2] - starts[1], whole.mid(starts[1], starts[2] - starts[1]).replace("\n", "\r\n"));
        const qsizetype at2 = mixed.indexOf("--- 2024-05-01 09:02");
        const qsizetype at3 = mixed.indexOf("--- 2024-05-01 09:03");
        // The third block gets bare CR line ends, so one file now mixes all three styles.
        mixed.replace(at2, at3 - at2, mixed.mid(at2, at3 - at2).replace("\n", "\r"));
        mixed.replace("결과 4", "결과 \xff\xfe 4");
        test::writeFile(m_log, mixed);
        QStringList expected = written;
        // Each of the two undecodable bytes becomes its own replacement character, and the rest of
        // the entry is kept.
        expected[4] = QStringLiteral("결과 \uFFFD\uFFFD 4\n둘째 줄\n\n넷째 줄");
        QCOMPARE(texts(read_history_entries(m_log)), expected);
        // Four newest of six entries means skipping the first two, so this covers the CR block and
        // the one with bad bytes.
        QCOMPARE(texts(read_newest_history_entries(m_log, 4)), expected.mid(2));
    }

    void newestEntriesMatchTheTailAcrossChunks()
    {
        // Over 3 MB with CR LF line ends, so reads cross chunk boundaries at every kind of byte.
        QByteArray data;
        QStringList written;
        for (int i = 0; i < 900; ++i) {
            // Bodies carry 3000 to 3016 filler characters, as `i % 17` runs from 0 to 16. The
            // changing length keeps the blocks from lining up with a fixed chunk size.
            written << QStringLiteral("entry %1\n").arg(i) + QString(3000 + i % 17, QLatin1Char('z'));
            data += history_block(QStringLiteral("2024-05-01 09:00:%1").arg(i % 60, 2, 10, QLatin1Char('0')),
                                  meta("x"), written.last())
                        .replace("\n", "\r\n");
        }
        // Written in one go rather than through append(), since the line ends were changed after
        // the blocks were formatted.
        test::writeFile(m_log, data);
        const auto all = read_history_entries(m_log);
        QCOMPARE(texts(all), written);
        // Covers one entry, a part, all but one, exactly all, and more than there are. For 899 the
        // expected list starts at index 1, and for 2000 the start is held at 0.
        for (int count : {1, 50, 899, 900, 2000}) {
            const auto newest = read_newest_history_entries(m_log, count);
            QCOMPARE(texts(newest), written.mid(std::max(0, 900 - count)));
        }
        // A count of zero and a missing file both give an empty list, not an error.
        QCOMPARE(int(read_newest_history_entries(m_log, 0).size()), 0);
        QCOMPARE(int(read_newest_history_entries(m_home->path("missing.log"), 5).size()), 0);
    }

    // What a crash or a copy tool can leave: gigabytes of zeros and no line
    // break (a sparse file, cheap on disk). The records around it stay
    // listed, the fault is named, and no more than a line's cap is ever held.
    void unboundedLineIsPassedOverAndNamed_data()
    {
        QTest::addColumn<bool>("recordsAfter");
        QTest::newRow("zeros to the end") << false;
        QTest::newRow("records written after the zeros") << true;
    }
    void unboundedLineIsPassedOverAndNamed()
    {
        QFETCH(bool, recordsAfter);
        QStringList written;
        for (int i = 0; i < 3; ++i) {
            written << QStringLiteral("결과 %1\n둘째 줄").arg(i);
            // Only the middle entry gets a record id, which the refused removal further down asks
            // for.
            append(m_log, QStringLiteral("2024-05-01 09:0%1:00").arg(i), meta("x", i == 1 ? kRecordA : QString()),
                   written.last());
        }
        constexpr qint64 kZeros = 2LL * 1024 * 1024 * 1024;
        {
            QFile file(m_log);
            // Opened for reading and writing because write-only mode would truncate the log and
            // lose the three entries.
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Growing the file this way leaves a hole that reads as zeros, so 2 GiB cost almost no
            // disk space on file systems with sparse files.
            QVERIFY(file.resize(file.size() + kZeros));
        }
        // This entry is readable only if the append starts a new line after the zeros. Otherwise
        // its header would be the tail of the overlong line.
        if (recordsAfter) {
            written << QStringLiteral("나중 결과");
            append(m_log, QStringLiteral("2024-05-02 09:00:00"), meta("x"), written.last());
        }
        const qint64 size = QFileInfo(m_log).size();
        QVERIFY(size > kZeros);
        // What a reader may hold at once: one line at its limit, plus 2 MiB of allowance for
        // buffers.
        const qint64 heldCap = HISTORY_LINE_LIMIT_BYTES + 2 * 1024 * 1024;
        // Taken before the first read, because the peak never falls and only its growth tells what
        // the readers used.
        const qint64 peakBefore = peakResidentBytes();

        HistoryReadReport report;
        QCOMPARE(texts(read_history_entries(m_log, &report)), written);
        // The whole run of zeros counts as one overlong line. Passing over it is neither a failed
        // read nor one that stopped early.
        QCOMPARE(report.overlong_lines, 1);
        QVERIFY(!report.failed);
        QVERIFY(!report.cut_short);
        QVERIFY2(report.peak_held_bytes <= heldCap, QByteArray::number(report.peak_held_bytes));

        const QString notice = history_read_notice(m_log, report);
        QVERIFY2(notice.contains(QDir::toNativeSeparators(m_log)), qPrintable(notice));
        QVERIFY2(notice.contains(QStringLiteral("줄바꿈 없이 지나치게 긴 부분 1곳")), qPrintable(notice));
        QVERIFY2(notice.contains(QStringLiteral("읽을 수 있는 기록은 아래에 모두 표시합니다")), qPrintable(notice));

        HistoryReadReport newest;
        // Two entries are asked for so that the tail reader has to cross the zeros in both rows:
        // they lie after both wanted entries in the first row and between them in the second.
        QCOMPARE(texts(read_newest_history_entries(m_log, 2, &newest)), written.mid(written.size() - 2));
        QCOMPARE(newest.overlong_lines, 1);
        QVERIFY2(newest.peak_held_bytes <= heldCap, QByteArray::number(newest.peak_held_bytes));

        // A rewrite would drop the zeros with whatever follows them: the log stays as it is.
        QVERIFY_THROWS_EXCEPTION(OsError, remove_history_record(m_log, kRecordA));
        // The refusal must come before anything is written, so the size is compared as well as the
        // error.
        QCOMPARE(QFileInfo(m_log).size(), size);

        // Nothing near the file's size was ever in memory. The address
        // sanitizer keeps freed blocks in its quarantine (256 MiB by
        // default), which the resident figure counts.
#if defined(__SANITIZE_ADDRESS__)
        constexpr qint64 kQuarantine = 256LL * 1024 * 1024;
#else
        constexpr qint64 kQuarantine = 0;
#endif
        // Covers both reads, the notice and the refused removal. The limit is a small multiple of
        // one reader's allowance, far from the file's 2 GiB.
        const qint64 grown = peakResidentBytes() - peakBefore;
        QVERIFY2(grown < 3 * heldCap + kQuarantine, QByteArray::number(grown));
    }

    void wholeLogNamesNothing()
    {
        append(m_log, QStringLiteral("2024-05-01 09:00:00"), meta("x"), QStringLiteral("결과"));
        HistoryReadReport report;
        QCOMPARE(int(read_history_entries(m_log, &report).size()), 1);
        // An undamaged log gives an empty notice, so a caller can take any text at all as a sign
        // of trouble.
        QCOMPARE(history_read_notice(m_log, report), QString());
    }

    // A FIFO, a folder or a device at the log's name (a copy tool, a hand
    // edit, a hostile account): every reader returns at once with nothing,
    // names the file and what to do, and never waits for a writer.
    void somethingElseAtTheLogsNameIsNamedNotWaitedOn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << QStringLiteral("fifo");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("device behind a link") << QStringLiteral("device");
    }
    void somethingElseAtTheLogsNameIsNamedNotWaitedOn()
    {
        QFETCH(QString, kind);
        // The POSIX calls below need the path in the file system's encoding. The variable stays
        // alive for the whole test, as the helper further down uses its buffer too.
        const QByteArray name = QFile::encodeName(m_log);
        if (kind == QLatin1String("fifo"))
            QVERIFY(::mkfifo(name.constData(), 0600) == 0);
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(m_log));
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_log));

        // Runs a call on its own thread and tells whether it ended within 30 seconds. A blocked
        // open of the FIFO would otherwise hang the whole test run.
        const auto within = [&](auto read) {
            auto done = std::async(std::launch::async, read);
            if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
                return true;
            // Held in its open by the FIFO: let it go so the test can end.
            const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            // The calls refer to locals of this test, so the thread must end before returning.
            // Opening the write end lets a blocked reader go on, and O_NONBLOCK makes that open
            // fail at once if nobody is reading.
            done.wait();
            if (writer >= 0)
                ::close(writer);
            return false;
        };
        HistoryReadReport all;
        HistoryReadReport newest;
        // Starts at 1, not 0, so the zero checked below has to come from the reader.
        size_t allCount = 1;
        size_t newestCount = 1;
        QVERIFY(within([&] { allCount = read_history_entries(m_log, &all).size(); }));
        QVERIFY(within([&] { newestCount = read_newest_history_entries(m_log, 5, &newest).size(); }));
        QCOMPARE(allCount, size_t(0));
        QCOMPARE(newestCount, size_t(0));
        for (const HistoryReadReport* report : {&all, &newest}) {
            // Both flags are needed: the read failed, and the reason is the kind of thing found
            // there, which the notice then spells out.
            QVERIFY(report->failed && report->not_a_file);
            const QString notice = history_read_notice(m_log, *report);
            QVERIFY2(notice.contains(QStringLiteral("일반 파일이 아닌 것")) && notice.contains(m_log), qPrintable(notice));
        }
        // Recorded through a flag because within() only waits for the future and never fetches its
        // result. An exception leaving the call would go unnoticed.
        bool refused = false;
        QVERIFY(within([&] {
            try {
                remove_history_record(m_log, kRecordA, m_home->path("storage"));
            } catch (const OsError&) {
                refused = true;
            }
        }));
        QVERIFY(refused);
    }

    void writerAndReaderAgreeOnTheFile_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("relative");
        QTest::newRow("default") << "" << "storage/_history/history.log";
        QTest::newRow("blank") << "   " << "storage/_history/history.log";
        // Only the last part of a relative name is used, so a configured sub-folder can't lead out
        // of the storage folder's `_history`. The next row asks the same of backslashes.
        QTest::newRow("sub-path keeps its name") << "logs/mine.log" << "storage/_history/mine.log";
        QTest::newRow("windows separators") << "logs\\win.log" << "storage/_history/win.log";
        // A name of ".." has no usable last part and falls back to the default file name.
        QTest::newRow("parent name") << ".." << "storage/_history/history.log";
        // An absolute path is taken as it stands. The marker is replaced in the test function,
        // since the temporary home doesn't exist yet when the rows are built.
        QTest::newRow("absolute") << "<abs>" << "elsewhere/abs.log";
    }
    void writerAndReaderAgreeOnTheFile()
    {
        QFETCH(QString, configured);
        QFETCH(QString, relative);
        configured.replace("<abs>", m_home->path("elsewhere/abs.log"));
        Json settings = Json::object();
        settings["specimen_dir"] = toStd(m_home->path("storage"));
        // The "default" row leaves the key out altogether, while the "blank" row passes a value
        // made of spaces. Both must end at the default name.
        if (!configured.isEmpty())
            settings["history_file"] = toStd(configured);
        QDir().mkpath(m_home->path("elsewhere"));
        const QString written = resolve_history_path(settings::parse(settings), HISTORY_FILE_KEY);
        QCOMPARE(written, m_home->path(relative));
        // The entry is written first, so the file exists when the reader's path is worked out from
        // the same settings.
        append(written, "T", meta("x"), "one");
        QCOMPARE(resolve_history_read_path(m_home->baseDir(), settings::parse(settings)), written);
        QCOMPARE(*history_log_path(settings::parse(settings), HISTORY_FILE_KEY), written);
    }

    void withoutStorageFolderWriterRefusesReaderFallsBack()
    {
        Json settings = Json::object();
        // A relative storage folder is no valid place to write to, though the reader may still
        // look for an old log in one.
        settings["specimen_dir"] = "relative/folder";
        try {
            resolve_history_path(settings::parse(settings), INPUT_HISTORY_FILE_KEY);
            // Reached only if no exception was thrown, so a writer that quietly picks some other
            // place fails the test.
            QFAIL("no storage folder");
        } catch (const PermissionDeniedError& e) {
            QCOMPARE(e.message(), QStringLiteral("저장 폴더를 사용할 수 없습니다. 저장 설정에서 확인하세요."));
        }
        // No log exists under the relative folder yet, so the reader falls back to the log
        // directly in the base directory.
        QCOMPARE(resolve_history_read_path(m_home->baseDir(), settings::parse(settings)),
                 QDir(m_home->baseDir()).filePath("history.log"));
        // An old relative storage folder under the base directory is still read.
        test::writeFile(QDir(m_home->baseDir()).filePath("relative/folder/_history/history.log"), "x");
        QCOMPARE(resolve_history_read_path(m_home->baseDir(), settings::parse(settings)),
                 QDir(m_home->baseDir()).filePath("relative/folder/_history/history.log"));
    }

    void legacyLogMovesOnceAndNeverMerges()
    {
        // The move happens once per name and process, and earlier tests have already resolved this
        // name. Without the reset nothing would move here.
        reset_history_migration_for_tests();
        Json settings = Json::object();
        settings["specimen_dir"] = toStd(m_home->path("storage"));
        const QString legacyHistory = QDir(m_home->baseDir()).filePath("history.log");
        const QString legacyInput = QDir(m_home->baseDir()).filePath("input_history.log");
        test::writeFile(legacyHistory, "old history\n");
        test::writeFile(legacyInput, "old input\n");
        // The input log already exists at its new place and the history log doesn't, so one case
        // must move and the other must not.
        test::writeFile(m_home->path("storage/_history/input_history.log"), "new input\n");

        // Resolving the path is what triggers the move: the old file is gone afterwards and its
        // content is at the new path.
        const QString history = resolve_history_path(settings::parse(settings), HISTORY_FILE_KEY);
        QVERIFY(!QFileInfo::exists(legacyHistory));
        QCOMPARE(test::readFile(history), QByteArray("old history\n"));
        const QString input = resolve_history_path(settings::parse(settings), INPUT_HISTORY_FILE_KEY);
        // With both files present each keeps its own content. Nothing is overwritten or joined.
        QCOMPARE(test::readFile(legacyInput), QByteArray("old input\n"));
        QCOMPARE(test::readFile(input), QByteArray("new input\n"));
        // Once per name and process: a legacy file that reappears is left alone.
        test::writeFile(legacyHistory, "again\n");
        resolve_history_path(settings::parse(settings), HISTORY_FILE_KEY);
        QVERIFY(QFileInfo::exists(legacyHistory));
        // Leaves the process as a fresh start would find it, so tests that run later don't depend
        // on this one.
        reset_history_migration_for_tests();
    }

    void entryMetadataFollowsSourceRules_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("images");
        QTest::addColumn<QString>("captureSource");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("mode");
        // The caller's source is trimmed and lower-cased, and it wins even though the key and the
        // single image point to "auto".
        QTest::newRow("caller source wins") << "default" << "" << "" << 1 << " MULTI " << "multi" << "다중 캡처" << "default";
        // For a document key the label comes from the list of documents, so the name passed in is
        // ignored.
        QTest::newRow("document key") << "document_discharge" << "무시" << "" << 1 << "" << "document" << "퇴원요약지" << "document_discharge";
        QTest::newRow("user purpose") << "purpose_1" << "" << "" << 1 << "" << "document" << "내 목적" << "purpose_1";
        // This key isn't in the list the test passes, yet it still counts as a document and has a
        // label of its own, so entries with old keys stay readable.
        QTest::newRow("retired key") << "document_referral" << "" << "" << 1 << "" << "document" << "타병원 진료의뢰서" << "document_referral";
        // The caller can also make it a document. With no listed name for the key, the general
        // document label is used and the key is kept as the mode.
        QTest::newRow("document source, other key") << "custom" << "" << "" << 1 << "document" << "document" << "기록지" << "custom";
        // With one image and an unknown key, the start of the title alone marks the entry as a
        // multi capture.
        QTest::newRow("multi by title") << "x" << "X" << "다중 캡처 완료" << 1 << "" << "multi" << "다중 캡처" << "x";
        QTest::newRow("multi by images") << "default" << "" << "" << 2 << "" << "multi" << "다중 캡처" << "default";
        // An empty key becomes "default", and the empty name is replaced by the stock Auto label.
        QTest::newRow("auto default label") << "" << "" << "" << 1 << "" << "auto" << "Auto (자동 감지)" << "default";
        // Three images would make the "default" key a multi capture, as two do above. A custom
        // Auto key takes precedence and keeps its own name.
        QTest::newRow("auto named") << "auto_custom_1" << "내 Auto" << "" << 3 << "" << "auto" << "내 Auto" << "auto_custom_1";
    }
    void entryMetadataFollowsSourceRules()
    {
        QFETCH(QString, key);
        QFETCH(QString, name);
        QFETCH(QString, title);
        QFETCH(int, images);
        QFETCH(QString, captureSource);
        QFETCH(QString, source);
        QFETCH(QString, label);
        QFETCH(QString, mode);
        const std::vector<std::pair<QString, QString>> documents = {{"document_discharge", "퇴원요약지"},
                                                                    {"purpose_1", "내 목적"}};
        // The model and the seconds arrive as JSON values. " m | 1 " is cleaned to "m 1" as in a
        // header, and the string "2.5" is accepted as a number.
        const HistoryMetadata m = history_entry_metadata(key, name, title, images, captureSource, Json(" m | 1 "),
                                                         Json("2.5"), documents);
        QCOMPARE(m.source, source);
        QCOMPARE(m.label, label);
        QCOMPARE(m.mode, mode);
        QCOMPARE(m.model, QStringLiteral("m 1"));
        QCOMPARE(m.response_seconds.value_or(-1), 2.5);
        // A boolean isn't read as 1 second, and "nan" isn't accepted although it can be parsed as
        // a double. Both count as no time given.
        QCOMPARE(response_label(response_seconds(Json(true))), QStringLiteral("기록 없음"));
        QCOMPARE(response_label(response_seconds(Json("nan"))), QStringLiteral("기록 없음"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHistoryLog)
#include "test_history_log.moc"
