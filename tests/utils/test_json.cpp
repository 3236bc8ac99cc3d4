/*
 * Checks the JSON layer in both directions: numbers, escapes and indentation must come out the way
 * Python writes them, and parsing must refuse broken or over-deep text. The slots ending in _data
 * fill tables, and Qt Test runs the slot of the same name once per row. The state-file test works
 * on disk: it puts a file, link, FIFO or folder into a temporary home, reads it through
 * readObjectFile, then reads the log to see what was reported.
 */
#include "base/errors.h"
#include "temp_home.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/state_file.h"

#include <QDir>
#include <QtTest>
#include <cmath>
#include <sys/stat.h>

using qo::Json;

class TestJson : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows sit on both sides of Python's switch between notations: 0.0001 stays positional but
    // 0.00001 becomes 1e-05, and 1e15 stays positional but 1e16 does not. Positional whole numbers
    // keep ".0", so they read back as floats, and exponents have at least two digits.
    void floatsPrintAsPythonRepr_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << 1.0 << "1.0";
        QTest::newRow("half") << 0.5 << "0.5";
        QTest::newRow("tenth") << 0.1 << "0.1";
        QTest::newRow("small positional") << 0.0001 << "0.0001";
        QTest::newRow("small scientific") << 0.00001 << "1e-05";
        QTest::newRow("large positional") << 1e15 << "1000000000000000.0";
        QTest::newRow("large scientific") << 1e16 << "1e+16";
        QTest::newRow("negative") << -2.75 << "-2.75";
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("long mantissa") << 1.0 / 3.0 << "0.3333333333333333";
        QTest::newRow("scientific mantissa") << 1.5e-7 << "1.5e-07";
    }
    void floatsPrintAsPythonRepr()
    {
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(qo::json::formatDouble(value)), expected);
    }

    void separatorsAndEscapes()
    {
        Json v = Json::object();
        v["b"] = "한글 \"q\"\n";
        v["a"] = Json::array({1, 2.0, true, nullptr});
        v["emoji"] = "\xF0\x9F\x98\x80";
        // Default options keep insertion order (b, a, emoji) and escape non-ASCII text. The emoji
        // is U+1F600, above the 16-bit range, so it must appear as the surrogate pair d83d, de00.
        // The 2.0 in the array must not shrink to 2.
        QCOMPARE(QString::fromStdString(qo::json::dumps(v)),
                 QStringLiteral("{\"b\": \"\\ud55c\\uae00 \\\"q\\\"\\n\", \"a\": [1, 2.0, true, null], \"emoji\": \"\\ud83d\\ude00\"}"));
        // The same value in compact form: no blanks after separators, and here the keys come out
        // sorted, a before b.
        QCOMPARE(QString::fromStdString(qo::json::dumps(v, qo::json::compact(true, true))),
                 QStringLiteral("{\"a\":[1,2.0,true,null],\"b\":\"\\ud55c\\uae00 \\\"q\\\"\\n\",\"emoji\":\"\\ud83d\\ude00\"}"));
        // With false as its argument, compact leaves non-ASCII characters as they are.
        QCOMPARE(QString::fromStdString(qo::json::dumps(Json("한"), qo::json::compact(false))), QStringLiteral("\"한\""));
    }

    void indentMatchesPython()
    {
        Json v = Json::object();
        v["a"] = Json::array({1});
        v["b"] = Json::object();
        auto o = qo::json::DumpOptions {};
        // Indenting puts even a one-element array on lines of its own, while an empty object stays
        // "{}" on one line.
        o.indent = 2;
        QCOMPARE(QString::fromStdString(qo::json::dumps(v, o)), QStringLiteral("{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}"));
    }

    // Deep nesting is refused before a tree exists: copying or freeing a
    // tree 100,000 levels deep would overflow the stack.
    void nestingIsLimited_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("at the limit") << qo::json::MAX_NESTING << true;
        QTest::newRow("one over") << qo::json::MAX_NESTING + 1 << false;
        QTest::newRow("100,000 deep") << 100000 << false;
    }
    void nestingIsLimited()
    {
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        // Arrays and objects must count towards the limit alike. For depth 2 the texts are [[1]]
        // and {"a":{"a":1}}; the innermost 1 adds no level.
        for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
            QByteArray text;
            for (int i = 0; i < depth; ++i)
                text += open == '{' ? QByteArray("{\"a\":") : QByteArray(1, open);
            text += "1";
            text += QByteArray(depth, close);
            QCOMPARE(qo::json::tryParse(text).has_value(), accepted);
            if (accepted)
                QVERIFY(qo::json::parse(text).is_structured());
            else
                QVERIFY_THROWS_EXCEPTION(qo::InvalidValueError, qo::json::parse(text));
        }
        // Brackets inside strings are text, not nesting.
        const QByteArray quoted = "{\"a\": \"" + QByteArray(100000, '[') + "\\\"\"}";
        // The string ends in an escaped quote followed by the real closing one. A depth scan that
        // took the escaped quote for the end would lose track of what is text.
        QVERIFY(qo::json::tryParse(quoted).has_value());
    }

    void nanIsRefused()
    {
        // JSON has no notation for NaN, so dumps must throw rather than write something a strict
        // parser rejects.
        QVERIFY_THROWS_EXCEPTION(qo::InvalidValueError, qo::json::dumps(Json(std::nan(""))));
    }

    void parseErrors()
    {
        QVERIFY(!qo::json::tryParse("{\"a\":").has_value());
        QVERIFY_THROWS_EXCEPTION(qo::InvalidValueError, qo::json::parse(QByteArray("[1,")));
        // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
        // 9007199254740992.
        QCOMPARE(qo::json::parse(QByteArray("9007199254740993")).get<qint64>(), Q_INT64_C(9007199254740993));
    }

    // State files are read only when they are regular files of a sane size;
    // anything else counts as absent, with a line in the log, and is never
    // read (a FIFO would block, a link to /dev/zero would never end).
    void stateFilesAreReadWithLimits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<qint64>("cap"); // 0: the small files' cap
        QTest::newRow("object") << "object" << true << "" << qint64(0);
        QTest::newRow("missing") << "missing" << false << "" << qint64(0);
        QTest::newRow("link to /dev/zero") << "zero" << false << "State file not read" << qint64(0);
        QTest::newRow("fifo") << "fifo" << false << "State file not read" << qint64(0);
        QTest::newRow("folder") << "folder" << false << "State file not read" << qint64(0);
        QTest::newRow("small file over its cap") << "large" << false << "State file not read" << qint64(0);
        QTest::newRow("larger file within its own cap") << "large" << true << "" << qo::json::GROWING_STATE_FILE_BYTES;
        QTest::newRow("damaged") << "damaged" << false << "State file damaged" << qint64(0);
    }
    void stateFilesAreReadWithLimits()
    {
        QFETCH(QString, kind);
        QFETCH(bool, read);
        QFETCH(QString, logged);
        QFETCH(qint64, cap);
        qo::test::TempHome home;
        qo::log::set_content_permission([] { return true; }); // lines in full, as with storage set up
        qo::log::setup_logger();
        const QString path = home.path(QStringLiteral("state/active.json"));
        QDir().mkpath(QFileInfo(path).path());
        if (kind == "object")
            qo::test::writeFile(path, "{\"user_id\": \"u\"}");
        else if (kind == "zero")
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "large")
            qo::test::writeFile(path, "{\"user_id\": \"u\", \"pad\": \"" + QByteArray(2 * 1024 * 1024, ' ') + "\"}");
        else if (kind == "damaged")
            qo::test::writeFile(path, "{\"user_id\": ");
        // A cap of 0 stands for the call without a cap, which applies the default. The "large"
        // file, a little over 2 MiB, is refused there but accepted under GROWING_STATE_FILE_BYTES.
        // For "missing" no branch above creates anything, and that case must leave no line in the
        // log.
        const std::optional<Json> found = cap ? qo::json::readObjectFile(path, cap) : qo::json::readObjectFile(path);
        QCOMPARE(found.has_value(), read);
        if (read)
            QCOMPARE((*found)["user_id"], Json("u"));
        // Close the log before reading it back, so that the checks below see what was written.
        qo::log::shutdown_logger();
        const QByteArray log = qo::test::readFile(QDir(home.baseDir()).filePath(QStringLiteral("logs/quillorbit.log")));
        if (logged.isEmpty())
            QVERIFY2(!log.contains("State file"), log.constData());
        else
            QVERIFY2(log.contains(logged.toUtf8()) && log.contains(QFile::encodeName(path)), log.constData());
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "test_json.moc"
