/*
 * Feeds small YAML texts to the loader and compares the resulting JSON tree, or the error it
 * throws. The tests go from the typing of single values through structure, anchors and limits on
 * expansion to the reporting of faults. Errors are checked twice over: as data, by kind and line,
 * and as the finished Korean sentence a user reads. The last test sends a tree through dump() and
 * back through load(), so the writer has to respect the typing rules checked first.
 */
#include "utils/yaml.h"

#include "base/durable_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

using qo::Json;

// Holds no state and needs no init(): each slot builds its own input, so a test can be run alone.
class TestYaml : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The expected value is dumped JSON text, which makes the type visible: 12 is a number, "12"
    // in quotes is text.
    void scalarTyping_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expectedJson");
        // YAML 1.1 safe loading: booleans in their three cases only.
        QTest::newRow("yes") << QByteArray("yes") << QByteArray("true");
        QTest::newRow("Yes") << QByteArray("Yes") << QByteArray("true");
        QTest::newRow("NO") << QByteArray("NO") << QByteArray("false");
        QTest::newRow("on") << QByteArray("on") << QByteArray("true");
        QTest::newRow("Off") << QByteArray("Off") << QByteArray("false");
        QTest::newRow("True") << QByteArray("True") << QByteArray("true");
        // Only lower case, capitalized and upper case spellings are booleans, so "yEs" must
        // survive as the text it was typed as.
        QTest::newRow("mixed case stays text") << QByteArray("yEs") << QByteArray("\"yEs\"");
        // The single letter stays text although "yes" is a boolean.
        QTest::newRow("y is text") << QByteArray("y") << QByteArray("\"y\"");
        QTest::newRow("hex") << QByteArray("0x1F") << QByteArray("31");
        // A leading zero means octal in YAML 1.1: 1*8 + 7 = 15.
        QTest::newRow("octal") << QByteArray("017") << QByteArray("15");
        QTest::newRow("0o form is text in 1.1") << QByteArray("0o17") << QByteArray("\"0o17\"");
        QTest::newRow("binary") << QByteArray("0b101") << QByteArray("5");
        QTest::newRow("underscores") << QByteArray("1_000") << QByteArray("1000");
        QTest::newRow("negative") << QByteArray("-42") << QByteArray("-42");
        // Colon-separated digits are read in base 60: 1*60 + 30 = 90. An unquoted time of day
        // therefore becomes a number.
        QTest::newRow("sexagesimal") << QByteArray("1:30") << QByteArray("90");
        QTest::newRow("float") << QByteArray("1.5") << QByteArray("1.5");
        // Dumped as 1000.0 and not 1000: the value stays a floating-point number although it is
        // whole.
        QTest::newRow("float exp") << QByteArray("1.0e+3") << QByteArray("1000.0");
        // An exponent alone does not make a float; without the dot the value stays text.
        QTest::newRow("exp without dot is text") << QByteArray("1e3") << QByteArray("\"1e3\"");
        QTest::newRow("tilde") << QByteArray("~") << QByteArray("null");
        QTest::newRow("null") << QByteArray("null") << QByteArray("null");
        QTest::newRow("Null") << QByteArray("Null") << QByteArray("null");
        // Quotes settle the type before any of the word or number rules apply.
        QTest::newRow("quoted stays text") << QByteArray("'yes'") << QByteArray("\"yes\"");
        QTest::newRow("double quoted number") << QByteArray("\"12\"") << QByteArray("\"12\"");
        QTest::newRow("korean") << QByteArray("캡처") << QByteArray("\"캡처\"");
        QTest::newRow("str tag") << QByteArray("!!str 12") << QByteArray("\"12\"");
        // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so it
        // has to be held as an unsigned integer.
        QTest::newRow("big unsigned") << QByteArray("18446744073709551615") << QByteArray("18446744073709551615");
    }
    void scalarTyping()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expectedJson);
        // Each text is placed as the value of a key, as it would stand in a settings file, and
        // then picked out of the mapping again.
        const Json value = qo::yaml::load("v: " + text + "\n").at("v");
        QCOMPARE(QByteArray::fromStdString(value.dump()), expectedJson);
    }

    // JSON text has no infinity or NaN, so these cannot go through the dump comparison above. The
    // doubles are read directly, with isnan() because NaN is unequal even to itself.
    void specialFloats()
    {
        const Json v = qo::yaml::load("a: .inf\nb: -.Inf\nc: .NaN\n");
        QVERIFY(std::isinf(v.at("a").get<double>()) && v.at("a").get<double>() > 0);
        QVERIFY(std::isinf(v.at("b").get<double>()) && v.at("b").get<double>() < 0);
        QVERIFY(std::isnan(v.at("c").get<double>()));
    }

    // Comparing the dumped text also checks key order: zeta must stay before alpha as written, not
    // sorted. A key with nothing after it gives null, and block and flow styles can be mixed.
    void structureAndOrder()
    {
        const Json v = qo::yaml::load("zeta: 1\nalpha:\n  - x\n  - {k: v, n: 2}\nempty:\nbrace: {model: m, timeout_seconds: 120}\n");
        QCOMPARE(QByteArray::fromStdString(v.dump()),
                 QByteArray(R"({"zeta":1,"alpha":["x",{"k":"v","n":2}],"empty":null,"brace":{"model":"m","timeout_seconds":120}})"));
    }

    void laterDuplicateWins()
    {
        const Json v = qo::yaml::load("a: 1\nb: 2\na: 3\n");
        // The second "a" replaces the value in place: the key keeps its first position, so the
        // result is a: 3, b: 2.
        QCOMPARE(v.at("a").get<int>(), 3);
        QCOMPARE(v.begin().key(), std::string("a"));
    }

    // An alias yields the whole anchored value, so "copy" can be read like any other mapping.
    void anchorsAndAliases()
    {
        const Json v = qo::yaml::load("base: &b {x: 1}\ncopy: *b\n");
        QCOMPARE(v.at("copy").at("x").get<int>(), 1);
    }

    // Nine lines of aliases to aliases would expand to 10^9 nodes: refused
    // quickly, as is a chain of aliases building an unbounded depth.
    void aliasExpansionIsCapped_data()
    {
        QTest::addColumn<QByteArray>("text");
        QByteArray bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
        const char* names = "abcdefghij";
        // Each name lists the previous one ten times, so the count grows tenfold per line: a holds
        // 10 strings, b 100, c 1000. The input itself stays tiny.
        for (int i = 1; i < 10; ++i) {
            const QByteArray prev = QByteArray(1, names[i - 1]);
            const QByteArray name = QByteArray(1, names[i]);
            bomb += name + ": &" + name + " [";
            for (int k = 0; k < 10; ++k)
                bomb += (k ? ",*" : "*") + prev;
            bomb += "]\n";
        }
        QTest::newRow("billion laughs") << bomb;
        QByteArray chain = "a0: &a0 [1]\n";
        // Each entry wraps the previous one in one more list: a1 is [[1]], a2 is [[[1]]], and the
        // last is 3000 lists deep. No single line nests that far, so a check on the written
        // brackets alone would miss it.
        for (int i = 1; i < 3000; ++i)
            chain += "a" + QByteArray::number(i) + ": &a" + QByteArray::number(i) + " [*a" + QByteArray::number(i - 1) + "]\n";
        QTest::newRow("deep alias chain") << chain;
        // Few nodes, each a megabyte: with thousands of aliases a small file
        // would make gigabytes (twenty show it without using them).
        QByteArray wide = "big: &big \"" + QByteArray(1024 * 1024, 'x') + "\"\nmany: [*big";
        // With the one already written, this makes 20 aliases, or 20 MB of text from a handful of
        // nodes. A limit that counts nodes only would let it pass.
        for (int i = 0; i < 19; ++i)
            wide += ", *big";
        QTest::newRow("megabyte text aliased") << wide + "]\n";
        // The size has to carry through a second level: pair holds 3 MB and the three aliases to
        // it add 9 MB, though none of those three names the long text itself.
        QByteArray nested = "big: &big \"" + QByteArray(1024 * 1024, 'x') + "\"\npair: &pair [*big, *big, *big]\n";
        QTest::newRow("aliases of aliased text") << nested + "again: [*pair, *pair, *pair]\n";
        // No alias at all: every anchor keeps its own copy of what it holds,
        // so anchors nested around one long text hold it again each.
        QByteArray open, close;
        // Twenty lists, one inside the other, each with an anchor of its own. Around one megabyte
        // of text that means twenty further copies.
        for (int i = 0; i < 20; ++i) {
            open += "&a" + QByteArray::number(i) + " [";
            close += "]";
        }
        QTest::newRow("nested anchors around a megabyte") << open + '"' + QByteArray(1024 * 1024, 'x') + '"' + close + "\n";
        QByteArray many;
        // The same nesting with short values: 100001 items inside 20 anchors come to about two
        // million copied nodes, so the copies must count by number as well as by length.
        for (int i = 0; i < 100000; ++i)
            many += "1,";
        QTest::newRow("nested anchors around many nodes") << open + many + "1" + close + "\n";
    }
    void aliasExpansionIsCapped()
    {
        QFETCH(QByteArray, text);
        // The call must throw before the expansion is built. Which problem is reported for an
        // alias bomb is checked in faultsAreToldInWords().
        QVERIFY_THROWS_EXCEPTION(qo::yaml::YamlError, qo::yaml::load(text));
    }

    // Text is refused only when aliases multiply it: a long document
    // without aliases and an anchor used a few times still load.
    void textWithinTheCapLoads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("strings");
        QByteArray plain;
        // Ten values of one megabyte each, written out in full, so size alone is no reason to
        // refuse.
        for (int i = 0; i < 10; ++i)
            plain += "k" + QByteArray::number(i) + ": " + QByteArray(1024 * 1024, 'y') + "\n";
        QTest::newRow("10 MB without aliases") << plain << int(10);
        // One string under "a" and four in the list give the expected 5.
        QTest::newRow("a megabyte anchor used four times")
            << "a: &a " + QByteArray(1024 * 1024, 'z') + "\nb: [*a, *a, *a, *a]\n" << int(5);
        // A name used again replaces its anchor and frees the earlier copy.
        QByteArray reused = "items: [";
        // Five items each redefine the same anchor, and the alias at the end refers to the last of
        // them, which makes 6 strings. If the replaced copies still counted, such a list would run
        // into the cap.
        for (char c : {'p', 'q', 'r', 's', 't'})
            reused += "&item " + QByteArray(1024 * 1024, c) + ", ";
        QTest::newRow("one anchor name on every item") << reused + "*item]\n" << int(6);
    }
    void textWithinTheCapLoads()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, strings);
        const Json v = qo::yaml::load(text);
        int found = 0;
        for (const auto& [key, value] : v.items())
            found += value.is_array() ? int(value.size()) : 1;
        QCOMPARE(found, strings);
    }

    // A file with no content, or with comments only, is not an error. Callers receive null and
    // must expect it where they would otherwise look up keys.
    void emptyDocumentIsNull()
    {
        QVERIFY(qo::yaml::load("").is_null());
        QVERIFY(qo::yaml::load("# only a comment\n").is_null());
    }

    // Lines are counted from 1 and must point to where a person has to edit, which is not
    // necessarily where the parser gave up.
    void syntaxErrorsCarryTheLine_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("line");
        QTest::newRow("bad indent") << QByteArray("a: 1\nb: 2\n  c: 3\n") << 3;
        // The line where the quote opened, not where the text ran out.
        QTest::newRow("unclosed quote") << QByteArray("a: 1\nb: \"open\n") << 2;
        // YAML does not allow tabs as indentation, so the fault is on the second line, not at the
        // key above it.
        QTest::newRow("tab indent") << QByteArray("a:\n\t- x\n") << 2;
        QTest::newRow("undefined alias") << QByteArray("a: *nothing\n") << 1;
        // A block mapping's context is where it began; the fault is further down.
        QTest::newRow("list item among keys") << QByteArray("a: 1\nb: 2\n- c\n") << 3;
        // "d" is indented by one space, between the outer keys at 0 and "c" at 2, so it belongs to
        // neither mapping.
        QTest::newRow("nested key out of line") << QByteArray("a: 1\nb:\n  c: 1\n d: 2\n") << 4;
    }
    void syntaxErrorsCarryTheLine()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        // A plain try block is used because the error object is needed afterwards. QFAIL returns
        // from the test and does not throw, so the catch cannot swallow it.
        try {
            qo::yaml::load(text);
            QFAIL("no error");
        } catch (const qo::yaml::YamlError& e) {
            QCOMPARE(e.line(), line);
        }
    }

    // Every kind of fault a hand-edited file can have, told as the clinician
    // reads it: the file, the line, what is wrong in Korean and what to do,
    // never the parser's English nor the text of the file.
    void faultsAreToldInWords_data()
    {
        using qo::yaml::Problem;
        QTest::addColumn<QByteArray>("text");
        // The enum travels as an int, so it needs no metatype declaration for the data table.
        QTest::addColumn<int>("problem");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("words");
        // The text runs on past the open bracket, but the line reported is the one that opened it.
        QTest::newRow("open flow sequence") << QByteArray("show: true\nhotkey: [x\n") << int(Problem::Brackets) << 2
                                            << QStringLiteral("괄호 [ ] 또는 { }의 짝이 맞지 않습니다");
        QTest::newRow("open flow mapping") << QByteArray("api: {model: x\n") << int(Problem::Brackets) << 1
                                           << QStringLiteral("괄호 [ ] 또는 { }의 짝이 맞지 않습니다");
        QTest::newRow("open quote") << QByteArray("a: 1\nb: \"open\n") << int(Problem::Quotes) << 2
                                    << QStringLiteral("따옴표가 닫히지 않았습니다");
        QTest::newRow("indentation") << QByteArray("a: 1\nb: 2\n  c: 3\n") << int(Problem::Layout) << 3
                                     << QStringLiteral("들여쓰기나 ':', '-'의 위치가 맞지 않습니다");
        QTest::newRow("not utf-8") << QByteArray("a: \xff\xfe\n") << int(Problem::Encoding) << 1
                                   << QStringLiteral("UTF-8이 아닌 글자나 제어 문자가 있습니다");
        // Nine strings to start with and nine aliases per level: a holds 9, b 81, c 729, and so on
        // up to j.
        QByteArray bomb = "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
        for (char c = 'b'; c <= 'j'; ++c)
            bomb += QByteArray(1, c) + ": &" + QByteArray(1, c) + " [*" + QByteArray(1, char(c - 1)) + ", *"
                    + QByteArray(1, char(c - 1)) + ", *" + QByteArray(1, char(c - 1)) + ", *" + QByteArray(1, char(c - 1))
                    + ", *" + QByteArray(1, char(c - 1)) + ", *" + QByteArray(1, char(c - 1)) + ", *"
                    + QByteArray(1, char(c - 1)) + ", *" + QByteArray(1, char(c - 1)) + ", *" + QByteArray(1, char(c - 1))
                    + "]\n";
        QTest::newRow("alias bomb") << bomb << int(Problem::Aliases) << 0
                                    << QStringLiteral("앵커(&)와 별칭(*)이 지나치게 많이 펼쳐지는 내용이어서 읽지 않았습니다");
        // Here the depth is written out directly, with 3000 brackets on one line and no alias, and
        // is reported as its own kind of problem.
        QTest::newRow("deep nesting") << QByteArray("a: ") + QByteArray(3000, '[') + QByteArray(3000, ']') + "\n"
                                      << int(Problem::TooDeep) << 1
                                      << QStringLiteral("항목이 지나치게 깊이 겹쳐 있어 읽지 않았습니다");
        QTest::newRow("undefined alias") << QByteArray("a: *nothing\n") << int(Problem::UndefinedAlias) << 1
                                         << QStringLiteral("앞에서 정의되지 않은 별칭(*)이 있습니다");
        // The tag asks for a language object to be built. It is refused as unreadable, and the
        // word after it must not appear in the message.
        QTest::newRow("unknown tag") << QByteArray("a: !!python/object secret\n") << int(Problem::Tag) << 1
                                     << QStringLiteral("읽을 수 없는 태그(!)가 있습니다");
    }
    void faultsAreToldInWords()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, problem);
        QFETCH(int, line);
        QFETCH(QString, words);
        try {
            qo::yaml::load(text);
            QFAIL("no error");
        } catch (const qo::yaml::YamlError& e) {
            QCOMPARE(int(e.problem()), problem);
            if (line > 0)
                QCOMPARE(e.line(), line);
            const QString todo = QStringLiteral("그 줄을 고치세요.");
            // The message is assembled from the file name, the line, the words for the problem and
            // the caller's advice on what to do.
            const QString told = qo::yaml::unreadable_file_message(QStringLiteral("config.yaml"), e, todo);
            const QString where = e.line() > 0
                                      ? QStringLiteral("config.yaml 파일의 %1번째 줄을 읽을 수 없습니다: ").arg(e.line())
                                      : QStringLiteral("config.yaml 파일을 읽을 수 없습니다: ");
            QCOMPARE(told, where + words + QStringLiteral(". ") + todo);
            // what() carries the same words; the parser's own stay for the log.
            QVERIFY2(QString::fromUtf8(e.what()).contains(words), e.what());
            // The technical detail is kept separately from the message, so it must be present even
            // though the user does not see it.
            QVERIFY(!e.detail().empty());
            // "while" is typical of the parser's own English; the other words come from the input
            // texts above. None of them may show up in the message.
            for (const char* leak : {"while", "lol", "secret", "python", "nothing"})
                QVERIFY2(!told.contains(QLatin1String(leak)), qPrintable(told));
        }
    }

    // A file reader names the file; a refused read keeps its own words and gets what to do.
    void fileReadersNameTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("renal_dosing.yaml"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("drugs:\n  a: [x\n\n");
        file.close();
        try {
            qo::yaml::load_file(path, QStringLiteral("담당자에게 알리세요."));
            QFAIL("no error");
        } catch (const qo::yaml::YamlError& e) {
            // The complete sentence is compared: it shows the bare file name without its folder,
            // then the line, the reason and the advice.
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("renal_dosing.yaml 파일의 2번째 줄을 읽을 수 없습니다: 괄호 [ ] 또는 { }의 짝이 맞지 "
                                    "않습니다. 담당자에게 알리세요."));
        }
        // A folder with a YAML name exists but cannot be read as a file, so the failure comes
        // before any parsing.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.yaml")));
        try {
            qo::yaml::load_file(dir.filePath(QStringLiteral("folder.yaml")), QStringLiteral("담당자에게 알리세요."));
            QFAIL("no error");
        } catch (const qo::durable::ReadError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("folder.yaml")), qPrintable(e.message()));
            // The leading space matters: the advice is added to the reader's own message as a
            // separate sentence.
            QVERIFY2(e.message().endsWith(QStringLiteral(" 담당자에게 알리세요.")), qPrintable(e.message()));
        }
    }

    void invalidUtf8IsAnError()
    {
        // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. They must raise an error and not
        // be replaced silently.
        QVERIFY_THROWS_EXCEPTION(qo::yaml::YamlError, qo::yaml::load(QByteArray("a: \xff\xfe\n")));
    }

    // Whatever dump() writes must load as an equal tree, types included. The values are chosen so
    // that careless writing would change them.
    void dumpRoundTrips()
    {
        Json tree = Json::object();
        // Written without quotes, this would come back as true, "0x1F" below as 31 and the empty
        // string as null.
        tree["text"] = "yes";
        tree["number_text"] = "0x1F";
        tree["empty"] = "";
        // The line break has to survive inside a single value.
        tree["multi"] = "첫 줄\n둘째 줄";
        tree["n"] = 3;
        tree["f"] = 2.5;
        tree["flag"] = false;
        tree["nothing"] = nullptr;
        tree["list"] = Json::array({"a", 1});
        const QByteArray text = qo::yaml::dump(tree);
        // Korean text must be written as readable characters, not as escapes, so that the file can
        // still be edited by hand.
        QVERIFY2(text.contains("첫 줄"), text.constData());
        QCOMPARE(qo::yaml::load(text), tree);
    }
};

// Needs no GUI, since only text and files are handled.
QTEST_GUILESS_MAIN(TestYaml)
#include "test_yaml.moc"
