// The medication verifier as the real child of the built executable against
// the loopback relay: what it prints and exits with, and which relay
// requests it made; and the dialog's runner of it with its failure texts.
#include "core/medication/medication_children.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "wait_deadline.h"

#include <QDir>
#include <QProcess>
#include <QUuid>
#include <QtTest>

using namespace qo;
using namespace qo::medication;

namespace {

const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");

// The `english` flag is what separates a run that needs the relay from one that does not. The
// label's key repeats the ingredient text exactly, because child() looks the label up by that full
// string.
Json product(const char* name, bool english)
{
    Json p{{"input_name", name},
           {"matched_product_name", "타이레놀정500밀리그램"},
           {"manufacturer", "한국얀센"},
           {"match_level", "product"},
           {"ingredients", Json::array({"아세트아미노펜 500mg"})}};
    if (english)
        p["english_labels"] = Json{{"아세트아미노펜 500mg", "Acetaminophen 500 mg"}};
    return p;
}

Json research(bool english)
{
    return Json{{"products", Json::array({product("타이레놀", english)})},
                {"grounding_sources", Json::array({Json{{"title", "식약처"}, {"url", "https://nedrug.mfds.go.kr/x"}}})},
                {"warnings", Json::array()}};
}

// The model's answer is a string inside the reply, so `text` is itself JSON that gets escaped once
// more when the reply is serialised.
Json generateReply(const std::string& text)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}}}}}};
}

Json translation() { return generateReply(R"({"translations":{"아세트아미노펜 500mg":"Acetaminophen 500 mg"}})"); }

// The default code of -1 is what a child that never started reports, so it cannot be mistaken for
// the expected 0 or 2.
struct ChildRun {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

ChildRun runVerifier(const QByteArray& input)
{
    QProcess child;
    child.start(test::quillorbitExe(), {"--internal-noncovered-medication-verify", "--memory"});
    if (!child.waitForStarted(30000))
        return {};
    child.write(input);
    // Closing the channel gives the child end of file on stdin; a child that reads to the end
    // would otherwise wait until the time limit below.
    child.closeWriteChannel();
    if (!child.waitForFinished(120000))
        child.kill();
    return {child.exitCode(), child.readAllStandardOutput(), child.readAllStandardError()};
}


// Live processes other than this one whose environment holds `marker`: the
// children a test started after setting it, and their children.
int processesWithMarker(const QByteArray& marker)
{
    int found = 0;
    const QFileInfoList entries = QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        bool number = false;
        const qint64 pid = entry.fileName().toLongLong(&number);
        // /proc also holds entries such as `sys` that are not processes, and only a fully numeric
        // name is a pid.
        if (!number || pid == QCoreApplication::applicationPid())
            continue;
        QFile environ(entry.filePath() + QStringLiteral("/environ"));
        // The environ entries are separated by NUL bytes and compared whole, so `marker` must have
        // the form NAME=value. A process that has ended since the listing, or belongs to another
        // user, fails to open and is not counted.
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            ++found;
    }
    return found;
}
} // namespace

// One relay process and one temporary home serve all tests here, so anything a test changes in the
// config or the environment stays for the next one unless it is put back.
class TestMedicationVerify : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;

    // Counts AI generation and permit lookups together, so an expected 0 shows that the child used
    // neither.
    int generateRequests()
    {
        int n = 0;
        for (const auto& r : m_server->requests())
            n += r.path == "/v1/ai/generate" || r.path == "/v1/medications/query";
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        // Set in this process because a QProcess child inherits its environment by default; that
        // is how the verifier finds the loopback relay.
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        // This config names no storage folder, and the refusal checked first in fileForms()
        // depends on that.
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"), "api:\n  model: gemini-3.7-flash\n");
    }
    void cleanupTestCase()
    {
        m_server.reset();
        m_home.reset();
    }
    // Qt calls init() before every data row, not just every test function, so the request counts
    // start afresh for each row.
    void init() { m_server->reset(); }

    // The child's answer line, exit code and relay use per request.
    void child_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Json>("scripted");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("relayCalls");
        const auto request = [](const Json& names, const Json& research) {
            return QByteArray::fromStdString(Json{{"medications", names}, {"medication_research", research}}.dump());
        };
        QTest::newRow("complete with English labels: no relay call")
            << request(Json::array({"타이레놀"}), research(true)) << Json::array() << 0 << QString() << 0;
        QTest::newRow("complete without labels: only the translation")
            << request(Json::array({"타이레놀"}), research(false)) << Json::array({translation()}) << 0 << QString() << 1;
        QTest::newRow("no names") << request(Json::array(), Json()) << Json::array() << 2
                                  << QStringLiteral("검색할 약제명이 없습니다.") << 0;
        // An expected error of `*` stands for any text: child() then checks the exit code and the
        // status but not the wording.
        QTest::newRow("stdin not JSON") << QByteArray("nope") << Json::array() << 2 << QStringLiteral("*") << 0;
        QTest::newRow("stdin a list") << QByteArray("[1]") << Json::array() << 2 << QStringLiteral("*") << 0;
        // The scripted reply gives a Korean name as the English label, which the verifier must
        // refuse. The single expected call also shows that it does not ask a second time.
        QTest::newRow("translation refused")
            << request(Json::array({"타이레놀"}), research(false))
            << Json::array({generateReply(R"({"translations":{"아세트아미노펜 500mg":"아세트아미노펜"}})")}) << 2
            << QStringLiteral("성분의 영문 표기를 확인하지 못했습니다: 아세트아미노펜 500mg") << 1;
    }
    void child()
    {
        QFETCH(QByteArray, input);
        QFETCH(Json, scripted);
        QFETCH(int, code);
        QFETCH(QString, error);
        QFETCH(int, relayCalls);
        if (!scripted.empty())
            m_server->script(scripted);
        const ChildRun run = runVerifier(input);
        QCOMPARE(run.code, code);
        // Exactly one newline, at the very end, means the answer is a single line with no log
        // output mixed into stdout.
        QVERIFY2(run.out.endsWith('\n') && run.out.count('\n') == 1, run.out.constData());
        for (const char c : run.out)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
        const Json answer = json::parse(run.out);
        if (code == 0) {
            QCOMPARE(answer["status"].get<std::string>(), "ok");
            QCOMPARE(answer["medication_research"]["products"][0]["english_labels"]["아세트아미노펜 500mg"].get<std::string>(),
                     "Acetaminophen 500 mg");
        } else {
            QCOMPARE(answer["status"].get<std::string>(), "error");
            if (error != QLatin1String("*"))
                QCOMPARE(QString::fromStdString(answer["error"].get<std::string>()), error);
        }
        QCOMPARE(generateRequests(), relayCalls);
    }

    // The dialog's runner: research back, or the failure's text.
    void runner_data()
    {
        QTest::addColumn<Json>("cached");
        QTest::addColumn<Json>("scripted");
        // An empty `failure` means the call must return; anything else means it must throw.
        QTest::addColumn<QString>("failure");
        QTest::newRow("labels added") << research(false) << Json::array({translation()}) << QString();
        QTest::newRow("relay failure is the child's message")
            << research(false)
            << Json::array({Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"json", {{"error", "bad_request"}}}}})
            << QStringLiteral("*");
    }
    void runner()
    {
        QFETCH(Json, cached);
        QFETCH(Json, scripted);
        QFETCH(QString, failure);
        m_server->script(scripted);
        try {
            const Json got = _run_verification_subprocess({"타이레놀"}, cached, test::quillorbitExe());
            // Reached only when the call returned, so a row that expects a failure stops here.
            QVERIFY2(failure.isEmpty(), "no failure");
            QVERIFY(got["products"][0].contains("english_labels"));
        } catch (const Error& e) {
            QVERIFY2(!failure.isEmpty(), qPrintable(e.message()));
            QVERIFY(!e.message().isEmpty());
        }
    }

    // A verifier beyond its limit is stopped with its AI worker: nothing of
    // its group is left.
    void timeLimitStopsTheGroup()
    {
        // The reply is held back for 60 seconds, well past the limit of 10 passed below, so the
        // worker is still waiting when the limit comes.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"delay_ms", 60000}, {"default", true}});
        // A fresh UUID keeps processes left from another run out of the count. The variable itself
        // gets only the part after the equals sign, while `marker` keeps the whole entry as it
        // appears in /proc.
        const QByteArray marker = "QO_MEDICATION_TEST_MARK=" + QUuid::createUuid().toByteArray(QUuid::Id128);
        qputenv("QO_MEDICATION_TEST_MARK", marker.mid(marker.indexOf('=') + 1));
        const qint64 began = QDateTime::currentMSecsSinceEpoch();
        try {
            _run_verification_subprocess({"타이레놀"}, research(false), test::quillorbitExe(), 10);
            QFAIL("no time-out");
        } catch (const TimeoutError&) {
        }
        // Unset at once so that children started by later tests do not carry the marker.
        qunsetenv("QO_MEDICATION_TEST_MARK");
        // The bound lies below the 60 second delay, so passing it proves that the runner did not
        // simply wait for the relay's reply.
        QVERIFY(QDateTime::currentMSecsSinceEpoch() - began < 40000);
        // The worker was calling the relay when the limit came; neither it
        // nor the verifier is left.
        QCOMPARE(generateRequests(), 1);
        // Polls instead of checking once, since a stopped process may take a moment to disappear
        // from /proc.
        QTRY_COMPARE_WITH_TIMEOUT(processesWithMarker(marker), 0, qo::test::kWaitDeadlineMs);
    }

    // The file forms: only with a storage folder.
    void fileForms()
    {
        const QString input = m_home->path(QStringLiteral("in.json"));
        const QString output = m_home->path(QStringLiteral("out.json"));
        test::writeFile(input, QByteArray::fromStdString(
                                   Json{{"medications", Json::array({"타이레놀"})}, {"medication_research", research(true)}}.dump()));
        // Run twice with the same arguments; only the config file changes in between, so the
        // different results come from the storage folder alone.
        const auto run = [&] {
            QProcess child;
            child.start(test::quillorbitExe(),
                        {"--internal-noncovered-medication-verify", "--input", input, "--output", output});
            child.closeWriteChannel();
            child.waitForFinished(60000);
            return std::make_tuple(child.exitCode(), child.readAllStandardOutput(), child.readAllStandardError());
        };
        const QString config = m_home->baseDir() + QStringLiteral("/config.yaml");
        auto [refused, refusedOut, refusedErr] = run();
        QCOMPARE(refused, 2);
        Q_UNUSED(refusedOut); // the file forms keep the console log on stdout
        QVERIFY(refusedErr.contains("need a storage folder"));
        // The refusal must come before anything is written, and the second run then starts without
        // an old output file that could pass for its own.
        QVERIFY(!QFileInfo::exists(output));

        const QString records = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(records));
        test::writeFile(config, "specimen_dir: \"" + records.toUtf8() + "\"\napi:\n  model: gemini-3.7-flash\n");
        auto [code, out, err] = run();
        QCOMPARE(code, 0);
        Q_UNUSED(out);
        Q_UNUSED(err);
        QCOMPARE(json::parse(test::readFile(output))["status"].get<std::string>(), "ok");
        // Puts back the config from initTestCase(), so that a test added after this one again
        // starts without a storage folder.
        test::writeFile(config, "api:\n  model: gemini-3.7-flash\n");
    }
};

QTEST_GUILESS_MAIN(TestMedicationVerify)
#include "test_medication_verify.moc"
