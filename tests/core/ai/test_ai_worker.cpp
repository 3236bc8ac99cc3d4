// The AI worker as the tray uses it: run_ai_worker starts the built
// executable as a real child, which sends the request to the loopback relay.
// Checked is what a caller sees: the result mapping, the request the relay
// received, the child's standard output.

#include "json_testing.h"
#include "core/ai/worker_failure_text.h"
#include "core/ai/worker_launcher.h"
#include "send_signal.h"
#include "temp_home.h"
#include "test_proxy_process.h"
#include "test_server_process.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>
#include <csignal>

using namespace qo;
using namespace qo::ai;
using qo::test::TestServerProcess;

namespace {

// Handed to the workers through the environment by initTestCase(). wordsOfFailures cuts it after
// its twelfth character, so it has to stay longer than that.
const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");
// Lower case on purpose for childAnswersBadInputWithOneLine, which passes it in upper case and
// expects this form back.
const QString kRequestId = QStringLiteral("7d0c6a52-3f4e-4b8a-9c1d-2e5f6a7b8c9d");

// A full-HD screen with `noisyRows` rows of noise, which PNG cannot shrink:
// about 5.8 kB of PNG per noisy row.
PngImage screen(int noisyRows, quint32 seed)
{
    // One row of noise is 1920 pixels of three random bytes, 5,760 bytes in all; the white rest
    // shrinks to very little. `noisyRows` therefore sets the size of the PNG, and the fixed seed
    // gives the same picture on each run.
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::white);
    QRandomGenerator random(seed);
    for (int y = 0; y < noisyRows; ++y) {
        // Format_RGB32 keeps each pixel in 32 bits with the top byte at 0xff, so a row can be
        // written as quint32 values with 24 random bits each.
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0x00ffffffu);
    }
    return PngImage::fromImage(image);
}

// Ended: gone, or a zombie its parent has not reaped yet.
bool dead(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No stat file means that the process no longer exists.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command name stands in parentheses and may itself hold blanks or a closing one, so the
    // last ")" is searched for. The state letter follows after one blank: in "42 (a) b) Z 1" the
    // position after the last ")" plus one gives "Z". Without a ")" the result is false.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

// Blocked reading its standard input (a pipe): the kernel's wait channel names
// the pipe read; where it shows no name, the waiting system call is read (0)
// on descriptor 0.
bool waitingOnInput(qint64 pid)
{
    // The search is for a part of the name, since kernels differ in what they put around it. An
    // unreadable or empty file leads on to the second way.
    QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
    if (wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("pipe_read"))
        return true;
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    // If this file cannot be opened either, the answer is false, and the caller goes on polling
    // until its time limit.
    return syscall.open(QIODevice::ReadOnly) && syscall.readAll().startsWith("0 0x0 ");
}

PngImage small()
{
    // One colour and a few pixels, for tests in which the size does not matter. Each call gives
    // the same bytes, so a test can call small() again to get the expected value.
    QImage image(16, 9, QImage::Format_RGB32);
    image.fill(QColor(30, 60, 90));
    return PngImage::fromImage(image);
}

Json plainPrompt()
{
    // _prompt_identity is meant for the result, not for the model: successWithOneAndFiveScreens
    // finds "base" again in the result and checks that the key is absent from the payload.
    return Json{{"system", "시스템"},
                {"user", "사용자 요청"},
                {"_prompt_identity", {{"base", "P-abc"}, {"revision", "U-1"}, {"effective_hash", "e"}, {"mode", "default"}}}};
}

// The worker's settings as the tests write them, parsed as the tray reads them.
WorkerAnswer runWorker(const std::optional<QList<PngImage>>& images, const Json& prompt, const Json& config,
                       SpecimenStage stage, const WorkerCall& call = {})
{
    // A std::nullopt for `images` is passed on as it is. The worker accepts it only for a prompt
    // marked text_only, as textOnlySearch and textOnlyRulesOfTheWorker show.
    return run_ai_worker(images, prompt, settings::parse(config), stage, call);
}

Json workerSettings(int timeoutSeconds = 120) { return Json{{"api", {{"model", "gemini-3.7-flash"}, {"timeout_seconds", timeoutSeconds}}}}; }

// A value that is no string, null included, becomes an empty text. A null field can so be compared
// with an empty expectation instead of throwing.
QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// Wraps the parts in the envelope the relay answers with: data, candidates, content, parts.
// Json::array keeps the single candidate a list; the braces alone could be read as an object.
Json generateReply(const Json& parts)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", parts}}}}})}}}}}};
}

// exitCode stays at -1 when the child did not start, did not finish in time or crashed, so it
// matches neither the 0 nor the 1 the tests expect.
struct ChildOutput {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the child without run_ai_worker, so a test can choose the exact bytes on standard input
// and see the raw output. The child inherits this process's environment and with it the token and
// the relay address.
ChildOutput runWorkerDirectly(const QStringList& arguments, const QByteArray& input)
{
    QProcess child;
    child.start(test::quillorbitExe(), QStringList{QStringLiteral("--internal-worker")} + arguments);
    ChildOutput output;
    if (!child.waitForStarted(30000))
        return output;
    child.write(input);
    // Closes the pipe once the pending bytes are written. The child needs this end of input; one
    // that reads to the end would otherwise wait until the time limit.
    child.closeWriteChannel();
    if (!child.waitForFinished(120000)) {
        // After the kill the child is waited for, so that the QProcess is not destroyed while its
        // process still runs.
        child.kill();
        child.waitForFinished(5000);
        return output;
    }
    // QProcess gives a meaningful exit code only after a normal exit; a child ended by a signal is
    // reported as -1.
    output.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    output.out = child.readAllStandardOutput();
    output.err = child.readAllStandardError();
    return output;
}

} // namespace

// Lets delayNoticeOnlyForTheFirstPass keep the enum in a data column. The macro has to stand
// outside a namespace and before the first use.
Q_DECLARE_METATYPE(qo::ai::SpecimenStage)

class TestAiWorker : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // One relay serves the whole class, as starting a process for each data row would be slow.
    // init() resets it, so what one row recorded or scripted does not reach the next.
    std::unique_ptr<TestServerProcess> m_server;

    // The settings shared by the tests; timings, notifier and onStarted keep their defaults until
    // a test changes them. The head start tests pass an empty id, so that the request takes the id
    // of the waiting child.
    WorkerCall call(const QString& requestId = kRequestId) const
    {
        WorkerCall c;
        c.executable = test::quillorbitExe();
        c.requestId = requestId;
        return c;
    }

    // Content storage on: an existing storage folder in config.yaml.
    void allowStorage(bool allowed)
    {
        // The folder is made in both cases, so the two states differ only in config.yaml: a
        // specimen_dir entry allows storage, an empty mapping does not.
        const QString configPath = QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml"));
        const QString folder = m_home->path(QStringLiteral("records"));
        QDir().mkpath(folder);
        test::writeFile(configPath, allowed ? QByteArray("specimen_dir: ") + folder.toUtf8() + "\n" : QByteArray("{}\n"));
        // The settings are cached in this process. Without clearing, the launcher here would
        // decide by the file as it was before.
        storage::clear_config_cache();
    }

    QList<test::RecordedRequest> generateRequests(bool withBodies)
    {
        QList<test::RecordedRequest> out;
        // The relay records other paths too; only generate requests count here. Bodies can be many
        // megabytes, so checks of number and headers ask for the records without them.
        for (const auto& r : m_server->requests(withBodies))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<TestServerProcess>();
        // Set once here because child processes inherit the environment. The relay has to run
        // first, since its address is known only then.
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
    }

    void cleanupTestCase()
    {
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        m_server.reset();
        m_home.reset();
    }

    void init()
    {
        m_server->reset();
        // Storage is off unless a test turns it on with allowStorage(true), whatever the test
        // before it left behind.
        allowStorage(false);
    }

    // A child started ahead (while the user selects) serves the request when
    // its command line is the request's own; otherwise a fresh child does,
    // and the waiting one never sends anything.
    void headStartChildServesItsRequest_data()
    {
        QTest::addColumn<int>("requestTimeout");
        QTest::addColumn<bool>("killedMeanwhile");
        QTest::addColumn<bool>("taken");
        // The waiting child is started with a limit of 120 seconds in each row. A request with 120
        // matches its command line; one with 60 does not, and a dead child cannot be taken at all.
        QTest::newRow("same command line") << 120 << false << true;
        QTest::newRow("time limit changed meanwhile") << 60 << false << false;
        QTest::newRow("head start died meanwhile") << 120 << true << false;
    }
    void headStartChildServesItsRequest()
    {
        QFETCH(int, requestTimeout);
        QFETCH(bool, killedMeanwhile);
        QFETCH(bool, taken);
        // Declared outside the block because the checks after it need the pid when the head start
        // has already been destroyed.
        qint64 waitingPid = 0;
        QString headStartId;
        {
            WorkerHeadStart headStart(SpecimenStage::Prepare, 1, settings::parse(workerSettings(120)), call(QString()));
            QVERIFY(headStart.started());
            waitingPid = headStart.pid();
            QVERIFY(waitingPid > 0);
            // The id is kept per stage: Prepare has one while the head start lives, and Save has
            // none.
            headStartId = head_start_request_id(SpecimenStage::Prepare);
            QVERIFY(!headStartId.isEmpty());
            QVERIFY(head_start_request_id(SpecimenStage::Save).isEmpty());
            if (killedMeanwhile) {
                test::sendSignal(waitingPid, SIGKILL);
                // A signal takes effect a little later. Without this wait the request could still
                // find the child alive, and the row would test the wrong case.
                QVERIFY(QTest::qWaitFor([&] { return dead(waitingPid); }, 30000));
            }

            WorkerCall c = call(QString());
            qint64 servingPid = 0;
            // Reports the process that really serves the request: the waiting one if it was taken,
            // a new one otherwise.
            c.onStarted = [&servingPid](qint64 pid) { servingPid = pid; };
            // 120 noisy rows make a PNG of about 700 kB, far more than a pipe holds at once, so
            // the waiting child has to keep reading while the launcher writes.
            const Json result = runWorker(QList<PngImage>{screen(120, 3)}, plainPrompt(), workerSettings(requestTimeout),
                                              SpecimenStage::Prepare, c).to_json();
            QCOMPARE(result["status"], Json("ok"));
            QCOMPARE(servingPid == waitingPid, taken);
            // The attempt keeps the id the waiting child was started with.
            QCOMPARE(str(result["request_id"]), headStartId);
            const auto sent = generateRequests(false);
            // Exactly one request, also in the rows where a new child stepped in: the waiting one
            // did not send a copy.
            QCOMPARE(sent.size(), 1);
            QCOMPARE(sent[0].header("X-Quillorbit-Request-ID"), headStartId.toUtf8());
            // The limit comes from the request's own settings. In the second row the header says
            // 60 although the waiting child was started with 120.
            QCOMPARE(sent[0].header("X-Quillorbit-Timeout"), QByteArray::number(requestTimeout));
        }
        // Gone with its guard, whether it served or not.
        QCOMPARE(::kill(static_cast<pid_t>(waitingPid), 0), -1);
        QVERIFY(head_start_request_id(SpecimenStage::Prepare).isEmpty());
    }

    void unusedHeadStartEndsWithoutSending()
    {
        qint64 waitingPid = 0;
        {
            WorkerHeadStart headStart(SpecimenStage::Prepare, 1, settings::parse(workerSettings()), call(QString()));
            waitingPid = headStart.pid();
            QVERIFY(waitingPid > 0);
            // One per thread: a second keeps out of the first one's way.
            WorkerHeadStart second(SpecimenStage::Prepare, 1, settings::parse(workerSettings()), call(QString()));
            // The guard of the first is still alive on this thread, so the second starts no child
            // and only says so through started().
            QVERIFY(!second.started());
            // Waits until the child has finished starting and is blocked on its input. If it were
            // ended earlier, the check for no requests would prove nothing about a child that is
            // ready to send.
            QVERIFY(QTest::qWaitFor([&] { return waitingOnInput(waitingPid); }, 60000));
        }
        // Signal 0 sends nothing and only asks whether the process exists. A zombie would still
        // count as existing, so -1 shows that the child was ended and also reaped.
        QCOMPARE(::kill(static_cast<pid_t>(waitingPid), 0), -1);
        // Looks at the full list and not at generateRequests(): the waiting child must not have
        // sent a request to another path either.
        QVERIFY(m_server->requests(false).isEmpty());
    }

    void successWithOneAndFiveScreens_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("providerTimeout");
        // With one image the configured 120 seconds go to the provider unchanged. With five the
        // sum would be 360, and the cap makes it 180.
        QTest::newRow("one screen") << 1 << 120;
        QTest::newRow("five screens, several MB") << 5 << 180; // 120 + 4 × 60, capped
    }
    void successWithOneAndFiveScreens()
    {
        QFETCH(int, count);
        QFETCH(int, providerTimeout);
        QList<PngImage> images;
        qsizetype base64Bytes = 0;
        for (int i = 0; i < count; ++i) {
            // 330 noisy rows give about 1.9 MB of PNG or 2.5 MB of base64. Each image has its own
            // seed, so two images that changed places would be noticed below.
            images << screen(330, 7 + i);
            base64Bytes += images.last().toBase64().size();
        }
        // Five images come to about 12.7 million base64 bytes against a bound of 10,485,760. The
        // check guards the test itself: if the images became smaller, the row would no longer
        // cover a large request.
        QVERIFY2(count == 1 || base64Bytes > 10 * 1024 * 1024, qPrintable(QString::number(base64Bytes)));

        const Json result = runWorker(images, plainPrompt(), workerSettings(), SpecimenStage::Prepare, call()).to_json();
        QCOMPARE(result["status"], Json("ok"));
        QCOMPARE(result["text"], Json("테스트 응답입니다."));
        QCOMPARE(result["error"], Json(""));
        QCOMPARE(result["exit_code"], Json(0));
        QCOMPARE(result["request_id"], Json(kRequestId.toStdString()));
        QCOMPARE(result["response_delayed"], Json(false));
        // On success the key is absent, not empty, so a caller may test for its presence.
        QVERIFY(!result.contains("error_code"));
        QCOMPARE(result["prompt_identity"]["base"], Json("P-abc"));
        // request_hash is not among the members of plainPrompt(); it is added on the way, beside
        // the identity that was passed in.
        QCOMPARE(str(result["prompt_identity"]["request_hash"]).size(), 64);
        QCOMPARE(result["diagnostics"]["image_count"], Json(count));
        QCOMPARE(result["diagnostics"]["specimen_stage"], Json("prepare"));
        QCOMPARE(result["transport"]["http_status"], Json(200));

        // The relay got each image exactly as captured, behind the prompt, and
        // the provider time limit of this many images.
        const auto sent = generateRequests(true);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].header("X-Quillorbit-Request-ID"), kRequestId.toUtf8());
        QCOMPARE(sent[0].header("X-Quillorbit-Timeout"), QByteArray::number(providerTimeout));
        // `parts` refers into this object, so it has to be kept in a variable for as long as
        // `parts` is used.
        const Json body = sent[0].json();
        const Json& parts = body["payload"]["contents"][0]["parts"];
        // Part 0 is the prompt text and the images follow in their order, hence count + 1 parts
        // and the index i + 1 below.
        QCOMPARE(parts.size(), std::size_t(count + 1));
        QVERIFY(str(parts[0]["text"]).startsWith(QStringLiteral("시스템\n\n")));
        // The whole payload is searched as text, so the key would be found at whatever depth it
        // stood.
        QVERIFY(body["payload"].dump().find("_prompt_identity") == std::string::npos);
        for (int i = 0; i < count; ++i)
            QVERIFY(QByteArray::fromStdString(parts[i + 1]["inline_data"]["data"].get<std::string>())
                    == images[i].toBase64());
    }

    void failuresAreResultFields_data()
    {
        // A null script leaves the relay at its normal answer. `sent` is the number of generate
        // requests the relay must have seen: 1 shows that a failure is not followed by an
        // automatic second attempt, 0 that the request was refused before sending.
        QTest::addColumn<Json>("script");
        QTest::addColumn<Json>("config");
        QTest::addColumn<bool>("search");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("error"); // %1: the request id
        QTest::addColumn<int>("sent");

        const auto relayError = [](int status, const char* code) {
            return Json{{"path", "/v1/ai/generate"}, {"status", status}, {"json", {{"error", code}}}};
        };
        QTest::newRow("provider busy")
            << relayError(429, "provider_busy") << workerSettings() << false << QStringLiteral("provider_busy")
            << QStringLiteral("Error: AI 제공자의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요. (요청 %1)") << 1;
        // The relay answers with status 502, but its code names a provider error 503. The message
        // follows the code and not the status.
        QTest::newRow("provider 503 passed through")
            << relayError(502, "provider_http_503") << workerSettings() << false << QStringLiteral("provider_http_503")
            << QStringLiteral("Error: AI 제공자에 일시 오류가 발생했습니다. 잠시 후 다시 시도하세요. (요청 %1)") << 1;
        QTest::newRow("registration required")
            << relayError(401, "registration_required") << workerSettings() << false
            << QStringLiteral("registration_required")
            << QStringLiteral("Error: Quillorbit 이용 등록을 확인하세요. 메인 창의 내 계정에서 다시 로그인하면 연결됩니다. (요청 %1)")
            << 1;
        QTest::newRow("service disabled")
            << relayError(503, "service_disabled") << workerSettings() << false << QStringLiteral("service_disabled")
            << QStringLiteral("Error: 관리자가 AI 서비스를 일시 중지했습니다. (요청 %1)") << 1;
        // Also status 502, but without a JSON code. Nobody can tell whether the request was
        // processed, so the result is outcome_unknown and no further attempt is made.
        QTest::newRow("non-JSON gateway page")
            << Json{{"path", "/v1/ai/generate"}, {"status", 502}, {"body", "<html>bad gateway</html>"}} << workerSettings()
            << false << QStringLiteral("outcome_unknown")
            << QStringLiteral("Error: 서버 처리 결과를 확인할 수 없습니다. 추가 자동 시도는 중단했습니다. 상태를 확인하거나 새 "
                              "시도를 시작하세요. (요청 %1)")
            << 1;
        // The HTTP exchange succeeds, yet the answer has no candidate. Such a failure carries no
        // error code and no request id in its text.
        QTest::newRow("no candidates")
            << Json{{"path", "/v1/ai/generate"}, {"json", {{"data", {{"candidates", Json::array()}}}}}} << workerSettings()
            << false << QString() << QStringLiteral("Error: Unexpected response format") << 1;
        // A text of blanks only is no answer: the status is an error, although both the code and
        // the error text stay empty.
        QTest::newRow("empty answer") << generateReply(Json::array({Json{{"text", "  "}}})) << workerSettings() << false
                                      << QString() << QString() << 1;
        // Refused before anything goes out: the relay sees no request, and the message has no
        // request id. The model is not swapped for one that may search.
        QTest::newRow("search refused for a hospital model")
            << Json() << Json{{"api", {{"model", "hospital/gemini-2.5-flash-seoul"}}}} << true
            << QStringLiteral("hospital_search_disabled")
            << QStringLiteral("Error: 병원보안 모델에서는 외부 웹 검색을 사용하지 않습니다. 일반 AI 모델로 자동 전환하지 "
                              "않았습니다.")
            << 0;
    }
    void failuresAreResultFields()
    {
        QFETCH(Json, script);
        QFETCH(Json, config);
        QFETCH(bool, search);
        QFETCH(QString, errorCode);
        QFETCH(QString, error);
        QFETCH(int, sent);
        if (!script.is_null())
            m_server->script(script);
        Json prompt = plainPrompt();
        // Only the search row sets this; the other rows leave the key out instead of setting it to
        // false.
        if (search)
            prompt["google_search"] = true;
        const Json result = runWorker(QList<PngImage>{small()}, prompt, config, SpecimenStage::Prepare, call()).to_json();
        QCOMPARE(result["status"], Json("error"));
        // The client's failure text is the error; the answer text stays empty
        // so that no caller can take the failure for an answer.
        const QString expected = error.contains(QLatin1String("%1")) ? error.arg(kRequestId) : error;
        QCOMPARE(str(result["error"]), expected);
        QCOMPARE(str(result["text"]), QString());
        // A failure without a code has no error_code member at all.
        QCOMPARE(str(result.value("error_code", Json())), errorCode);
        // The child does report its failure as a proper result, and still ends with status 1.
        QCOMPARE(result["exit_code"], Json(1));
        QCOMPARE(result["request_id"], Json(kRequestId.toStdString()));
        QCOMPARE(generateRequests(false).size(), sent);
        // When nothing was sent, the transport fields are left unchecked.
        if (sent > 0)
            QCOMPARE(str(result["transport"]["request_id"]), kRequestId);
    }

    // What the clinician reads when a capture's request fails short of an
    // answer: a request that never reached the relay says so and what to
    // check; only one the relay may have taken keeps the can't-confirm words.
    void wordsOfFailures_data()
    {
        // Names what wordsOfFailures disturbs before the call: the relay address, the token or the
        // proxy. An empty text leaves the environment alone, and the scripted reply causes the
        // failure.
        QTest::addColumn<QString>("breakWith");
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("shown"); // %1: the request id
        QTest::addColumn<int>("sent");

        const auto relayError = [](int status, const char* code) {
            return Json{{"path", "/v1/ai/generate"}, {"status", status}, {"json", {{"error", code}}}};
        };
        const QString registration =
            QStringLiteral("Quillorbit 이용 등록을 확인하세요. 메인 창의 내 계정에서 다시 로그인하면 연결됩니다. (요청 %1)");
        QTest::newRow("relay stopped")
            << "endpoint" << Json() << "relay_unreachable"
            << QStringLiteral("중앙 API 서버에 연결하지 못해 요청을 보내지 않았습니다. 서버에서 처리된 내용은 없습니다. "
                              "인터넷 연결을 확인한 뒤 다시 시도하고, 계속되면 관리자에게 알려주세요. (요청 %1)")
            << 0;
        QTest::newRow("proxy refuses")
            << "proxy" << Json() << "proxy_refused"
            << QStringLiteral("프록시 서버가 연결을 거부해 요청을 보내지 않았습니다. 서버에서 처리된 내용은 없습니다. "
                              "프록시 주소와 인증 정보를 확인하세요. (요청 %1)")
            << 0;
        QTest::newRow("stored token with a line break")
            << "token" << Json() << "credential_damaged"
            << QStringLiteral("저장된 로그인 정보가 손상되어 요청을 보내지 않았습니다. 메인 창의 내 계정에서 다시 로그인하세요.")
            << 0;
        // The relay did receive this request, so the words say that the outcome cannot be
        // confirmed, unlike the rows above, which promise that nothing was processed.
        QTest::newRow("HTML 503 from the relay")
            << "" << Json{{"path", "/v1/ai/generate"}, {"status", 503}, {"body", "<html>Service Unavailable</html>"}}
            << "outcome_unknown"
            << QStringLiteral("서버 처리 결과를 확인할 수 없습니다. 추가 자동 시도는 중단했습니다. 상태를 확인하거나 새 "
                              "시도를 시작하세요. (요청 %1)")
            << 1;
        QTest::newRow("401 token refused") << "" << relayError(401, "registration_required") << "registration_required"
                                           << registration << 1;
        // Status 403 with the same code must read exactly like status 401.
        QTest::newRow("403 token refused") << "" << relayError(403, "registration_required") << "registration_required"
                                           << registration << 1;
        QTest::newRow("400") << "" << relayError(400, "invalid_request") << "invalid_request"
                             << QStringLiteral("중앙 API 서버에 연결하지 못했거나 응답이 올바르지 않습니다. (요청 %1)") << 1;
    }
    void wordsOfFailures()
    {
        QFETCH(QString, breakWith);
        QFETCH(Json, script);
        QFETCH(QString, errorCode);
        QFETCH(QString, shown);
        QFETCH(int, sent);
        if (!script.is_null())
            m_server->script(script);
        // Declared outside the branches so that the proxy process lives until the request is over.
        std::unique_ptr<test::TestProxyProcess> proxy;
        if (breakWith == u"endpoint") {
            // Nothing listens on this port, so the connection fails before a byte of the request
            // can be sent.
            qputenv("QUILLORBIT_RELAY_ENDPOINT",
                    QByteArray("http://127.0.0.1:") + QByteArray::number(TestServerProcess::unusedPort()));
        } else if (breakWith == u"token") {
            // The line break falls after "update-token", in the middle of the value, where
            // trimming the ends cannot remove it. The request must be refused before sending.
            qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.left(12).toUtf8() + "\n" + kToken.mid(12).toUtf8());
        } else if (breakWith == u"proxy") {
            proxy = std::make_unique<test::TestProxyProcess>(test::TestProxyProcess::RequireBasic, "dr.kim:secret");
            qputenv("http_proxy", proxy->url().toUtf8());
        }
        const Json result =
            runWorker(QList<PngImage>{small()}, plainPrompt(), workerSettings(), SpecimenStage::Prepare, call()).to_json();
        // The environment is put back before the first check. A failed QCOMPARE leaves the
        // function at once, and init() does not set these variables, so the next rows would run
        // with the broken ones.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qunsetenv("http_proxy");
        QCOMPARE(result["status"], Json("error"));
        QCOMPARE(str(result["error_code"]), errorCode);
        // user_failure_text() drops the "Error: " that opens the same messages in
        // failuresAreResultFields. arg() is called only when the text has a %1, because Qt prints
        // a warning if the placeholder is missing.
        QCOMPARE(user_failure_text(str(result["error"])), shown.contains(QLatin1String("%1")) ? shown.arg(kRequestId) : shown);
        QCOMPARE(generateRequests(false).size(), sent);
    }

    // The save pass with storage allowed: the verifier instruction goes out,
    // and a function call with no text is a success.
    void verificationPassWithFunctionCall()
    {
        // Without storage a call with a verification candidate is refused before a child starts;
        // see the first row of launcherFailuresWithoutAWorker.
        allowStorage(true);
        m_server->script(generateReply(Json::array({Json{
            {"functionCall",
             {{"name", "approve_specimen_candidate"}, {"args", {{"verified_regnum", "00012345"}}}, {"id", "call-1"}}}}})));
        WorkerCall c = call();
        c.verificationCandidate = Json{{"regnum", "00012345"}, {"test", "other"}, {"formatted_text", "결과"}};
        Json config = workerSettings();
        config["save_specimen"] = true;
        const Json result = runWorker(QList<PngImage>{small()}, plainPrompt(), config, SpecimenStage::Save, c).to_json();
        // An empty text is accepted here because the reply holds a function call. The "empty
        // answer" row, which has neither, is an error.
        QCOMPARE(result["status"], Json("ok"));
        QCOMPARE(result["text"], Json(""));
        QCOMPARE(result["function_call"]["name"], Json("approve_specimen_candidate"));
        QCOMPARE(result["diagnostics"]["selected_function_call"], Json("approve_specimen_candidate"));
        // value(0) gives an empty record when the list is empty, where indexing would stop the
        // whole test program.
        const Json payload = generateRequests(true).value(0).json()["payload"];
        // The text opens with the verifier's instruction, not with the system text of
        // plainPrompt().
        QVERIFY(str(payload["contents"][0]["parts"][0]["text"]).startsWith(QStringLiteral("You are a strict medical")));
        // In the Gemini API the mode ANY makes the model answer with a function call instead of
        // free text.
        QCOMPARE(payload["toolConfig"]["functionCallingConfig"]["mode"], Json("ANY"));
    }

    // An answer the model stopped at its output limit is delivered, marked as cut short.
    void cutShortAnswerIsMarked_data()
    {
        QTest::addColumn<QString>("finishReason");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("output limit") << QStringLiteral("MAX_TOKENS") << true;
        QTest::newRow("finished") << QStringLiteral("STOP") << false;
    }
    void cutShortAnswerIsMarked()
    {
        QFETCH(QString, finishReason);
        QFETCH(bool, truncated);
        Json reply = generateReply(Json::array({Json{{"text", "결과 표의 앞부분"}}}));
        // finishReason belongs to the candidate, beside its content, so it is added after
        // generateReply() has built the envelope.
        reply["json"]["data"]["candidates"][0]["finishReason"] = finishReason.toStdString();
        m_server->script(reply);
        const Json result = runWorker(QList<PngImage>{small()}, plainPrompt(), workerSettings(), SpecimenStage::Prepare, call()).to_json();
        // Both rows are successes: reaching the output limit does not turn the answer into an
        // error, and the text is handed over in full.
        QCOMPARE(result["status"], Json("ok"));
        QCOMPARE(result["text"], Json("결과 표의 앞부분"));
        // value() with a default accepts a result without the member as not truncated, so the
        // finished row passes whether the key is missing or false.
        QCOMPARE(result.value("truncated", false), truncated);
    }

    // A custom Auto's own first pass (what the prompt assistant's sample run
    // sends) reaches the model exactly as the user wrote it, saving on or off.
    void customAutoFirstPassIsItsOwnPrompt()
    {
        // Storage and save_specimen are both on, the setting in which something could be added to
        // the prompt. The checks below show that nothing is.
        allowStorage(true);
        const Json custom{{"system", "내 시스템"},
                          {"user", "내 프롬프트"},
                          {"auto", {{"version", 1}, {"name", "내 Auto"}}},
                          {"_auto_storage", "patient-storage-v1"}};
        Json config = workerSettings();
        config["save_specimen"] = true;
        const Json result = runWorker(QList<PngImage>{small()}, custom, config, SpecimenStage::Prepare, call()).to_json();
        QCOMPARE(result["status"], Json("ok"));
        const Json payload = generateRequests(true).value(0).json()["payload"];
        // Compared as a whole and not by its beginning: system text, an empty line, user text, and
        // nothing after it.
        QCOMPARE(payload["contents"][0]["parts"][0]["text"], Json("내 시스템\n\n내 프롬프트"));
        QVERIFY(!payload.contains("tools"));
    }

    void textOnlySearch()
    {
        // text_only is what allows the call without images; google_search turns it into a search
        // request.
        const Json prompt{{"system", "S"}, {"user", "약제 검색"}, {"text_only", true}, {"google_search", true}};
        // Research requests are no capture pass: sent as written.
        const Json result = runWorker(std::nullopt, prompt, workerSettings(), SpecimenStage::Save, call()).to_json();
        QCOMPARE(result["status"], Json("ok"));
        QCOMPARE(result["text"], Json("테스트 응답입니다."));
        const Json body = generateRequests(true).value(0).json();
        // A search has another form than a generate request: its kind is "search", and the prompt
        // is one joined text in `input` instead of a list of parts.
        QCOMPARE(body["kind"], Json("search"));
        QCOMPARE(body["payload"]["input"], Json("S\n\n약제 검색"));
    }

    // The configured thinking level goes with every generate request, never
    // with the search interaction; the assistant's route is passed on.
    void thinkingLevelOnGenerateOnly()
    {
        Json config = workerSettings();
        config["api"]["gemini_37_thinking_level"] = "high";
        // The generate request goes first and the search second; the indexes into `sent` below
        // rely on this order.
        QCOMPARE(runWorker(QList<PngImage>{small()}, plainPrompt(), config, SpecimenStage::Prepare, call()).to_json()["status"],
                 Json("ok"));
        const Json search{{"system", "S"}, {"user", "U"}, {"text_only", true}, {"google_search", true}};
        QCOMPARE(runWorker(std::nullopt, search, config, SpecimenStage::Save, call()).to_json()["status"], Json("ok"));
        const auto sent = generateRequests(true);
        QCOMPARE(sent.size(), 2);
        // The inner parentheses are needed: the preprocessor would take the commas between the
        // braces as separators of macro arguments.
        QCOMPARE(sent[0].json()["payload"]["generationConfig"], (Json{{"thinkingConfig", {{"thinkingLevel", "high"}}}}));
        QVERIFY(!sent[1].json()["payload"].contains("generationConfig"));

        // An unknown level is refused with an error before sending. The count stays at 2, the two
        // requests from above.
        config["api"]["gemini_37_thinking_level"] = "maximum";
        const Json refused = runWorker(QList<PngImage>{small()}, plainPrompt(), config, SpecimenStage::Prepare, call()).to_json();
        QCOMPARE(refused["error"], Json("AI worker exception: Invalid local Gemini thinking level"));
        QCOMPARE(generateRequests(false).size(), 2);
    }

    // The file form needs content storage: without it nothing is read or
    // written and the refusal comes on stdout; with it the result is a file.
    void fileModeNeedsStorage()
    {
        const QString dir = m_home->path(QStringLiteral("files"));
        QDir().mkpath(dir);
        const QString image = dir + QStringLiteral("/page.png");
        test::writeFile(image, small().bytes());
        test::writeFile(dir + QStringLiteral("/prompt.yaml"), "system: 시스템\nuser: 요청\n");
        test::writeFile(dir + QStringLiteral("/config.yaml"), "api:\n  model: gemini-3.7-flash\n");
        const QString output = dir + QStringLiteral("/result.json");
        // Both runs below use the same arguments. Only the storage setting changes between them,
        // so it alone accounts for the different outcome.
        const QStringList arguments{QStringLiteral("--specimen-stage"), QStringLiteral("prepare"),
                                    QStringLiteral("--image"),          image,
                                    QStringLiteral("--prompt"),         dir + QStringLiteral("/prompt.yaml"),
                                    QStringLiteral("--config"),         dir + QStringLiteral("/config.yaml"),
                                    QStringLiteral("--output"),         output};
        const ChildOutput refused = runWorkerDirectly(arguments, {});
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(json::parse(refused.out)["error_code"], Json("storage_not_allowed"));
        // The refusal must not leave a result file behind, not even one describing the error.
        QVERIFY(!QFile::exists(output));

        allowStorage(true);
        const ChildOutput done = runWorkerDirectly(arguments, {});
        QCOMPARE(done.exitCode, 0);
        // With the result in the file, standard output stays empty, so the two ways of answering
        // do not mix.
        QVERIFY(done.out.isEmpty());
        const Json result = json::parse(test::readFile(output));
        QCOMPARE(result["status"], Json("ok"));
        // Part 0 is the prompt, so the image is part 1. It must hold the bytes of page.png exactly
        // as they were written.
        QCOMPARE(str(generateRequests(true).value(0).json()["payload"]["contents"][0]["parts"][1]["inline_data"]["data"]),
                 QString::fromLatin1(small().toBase64()));
    }

    // Captures run on their own threads, each with its own worker child.
    void parallelCallsFromSeveralThreads()
    {
        const QStringList ids{QStringLiteral("11111111-1111-4111-8111-111111111111"),
                              QStringLiteral("22222222-2222-4222-8222-222222222222"),
                              QStringLiteral("33333333-3333-4333-8333-333333333333")};
        // Sized before the threads start. Each thread writes only its own element and the vector
        // never grows meanwhile, so no lock is needed.
        std::vector<Json> results(ids.size());
        std::vector<std::thread> threads;
        // `i` is captured by value because the loop goes on changing it while the threads run;
        // everything else is captured by reference and outlives them.
        for (int i = 0; i < ids.size(); ++i)
            threads.emplace_back([&, i] {
                results[i] = runWorker(QList<PngImage>{small()}, plainPrompt(), workerSettings(), SpecimenStage::Prepare,
                                           call(ids[i])).to_json();
            });
        // The threads are joined before the first check. A failed check returns from the function,
        // and destroying a thread that is not joined would end the program.
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < ids.size(); ++i) {
            QCOMPARE(results[i]["status"], Json("ok"));
            QCOMPARE(results[i]["request_id"], Json(ids[i].toStdString()));
        }
        // The order in which the requests arrive is open, so only their number is compared; the
        // ids were matched through the results above.
        QCOMPARE(generateRequests(false).size(), 3);
    }

    void textOnlyRulesOfTheWorker()
    {
        // No image for an entry that is not text-only.
        const Json result = runWorker(std::nullopt, plainPrompt(), workerSettings(), SpecimenStage::Prepare, call()).to_json();
        QCOMPARE(result["status"], Json("error"));
        // The launcher starts a child even for this call, and the refusal comes from there: hence
        // the "AI worker exception" wording and the exit code 1.
        QCOMPARE(result["error"], Json("AI worker exception: Invalid text-only worker request"));
        QCOMPARE(result["exit_code"], Json(1));
        QCOMPARE(generateRequests(false).size(), 0);
    }

    void hungRelayEndsAtTheDeadline()
    {
        // The relay would send its normal answer, but only after 60 seconds, well after the
        // deadline of this call.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 60000}});
        WorkerCall c = call();
        c.timings.graceSeconds = 6; // provider limit 1 s + 6 s: room for a slow start, far below the relay read limit
        QElapsedTimer clock;
        clock.start();
        const Json result = runWorker(QList<PngImage>{small()}, plainPrompt(), workerSettings(1), SpecimenStage::Save, c).to_json();
        // 30 seconds lies between the 7 of the deadline and the 60 of the delay. Staying below it
        // proves that the deadline ended the call and not the late answer.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result["status"], Json("error"));
        QCOMPARE(result["error_code"], Json("outcome_unknown"));
        // The 7 is the provider limit of 1 second plus the 6 seconds of grace set above.
        QCOMPARE(result["error"], Json("AI worker timed out after 7s"));
        // A child ended at the deadline has no exit code to report, so the field is null. A child
        // killed from outside gives a negative number instead, as in
        // childKilledWhileTheRequestIsWritten.
        QVERIFY(result["exit_code"].is_null());
        QCOMPARE(result["response_delayed"], Json(false));
        QCOMPARE(result["transport"]["error_code"], Json("outcome_unknown"));
        QVERIFY(result["transport"]["worker_exit_code"].is_null());
        QVERIFY(m_server->waitForRequests(1)); // the relay did get it: the outcome is unknown
    }

    void delayNoticeOnlyForTheFirstPass_data()
    {
        QTest::addColumn<SpecimenStage>("stage");
        QTest::addColumn<bool>("delayed");
        QTest::newRow("prepare") << SpecimenStage::Prepare << true;
        QTest::newRow("registration") << SpecimenStage::Registration << false;
    }
    void delayNoticeOnlyForTheFirstPass()
    {
        QFETCH(SpecimenStage, stage);
        QFETCH(bool, delayed);
        // The answer takes 2.5 seconds and the notice is due after 0.5, so the delay is long
        // enough in both rows and the stage alone decides whether the notice appears.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"default", true}, {"delay_ms", 2500}});
        std::atomic<int> shown{0};
        QString message;
        WorkerCall c = call();
        c.timings.noticeSeconds = 0.5;
        c.notifier = [&](const QString& title, const QString& text, const QString& requestId) {
            // Counted and not just flagged, so that a notice shown twice would fail the test as
            // well.
            ++shown;
            message = title + u'|' + text + u'|' + requestId;
        };
        const Json result = runWorker(QList<PngImage>{small()}, plainPrompt(), workerSettings(), stage, c).to_json();
        QCOMPARE(result["status"], Json("ok"));
        QCOMPARE(result["response_delayed"], Json(delayed));
        QCOMPARE(shown.load(), delayed ? 1 : 0);
        // The words keep saying 30 seconds although the limit is set to 0.5 here; the figure is
        // part of the text. The text shows the first eight characters of the request id, and the
        // full id comes as the third argument.
        if (delayed)
            QCOMPARE(message, QStringLiteral("Quillorbit 응답 지연 · 30초 초과|응답이 늦어지고 있습니다. 백그라운드에서 계속 "
                                             "확인합니다. 결과가 도착하면 클립보드에 복사하고 다시 알려드립니다. (요청 "
                                             "7d0c6a52)|")
                                  + kRequestId);
    }

    void childKilledWhileTheRequestIsWritten()
    {
        // Five images come to about 12.7 MB of base64. That is far more than a pipe holds, so the
        // launcher cannot have finished writing when the child dies.
        QList<PngImage> images;
        for (int i = 0; i < 5; ++i)
            images << screen(330, 100 + i);
        WorkerCall c = call();
        // The signal is sent as soon as the pid is known, in the launcher's own callback, which
        // leaves the child no time to read the request.
        c.onStarted = [](qint64 pid) { test::sendSignal(pid, SIGKILL); };
        const Json result = runWorker(images, plainPrompt(), workerSettings(), SpecimenStage::Prepare, c).to_json();
        QCOMPARE(result["status"], Json("error"));
        QCOMPARE(result["error_code"], Json("worker_error"));
        QCOMPARE(result["error"], Json("AI worker did not produce a valid response"));
        // A death by signal is reported as the negative signal number, so SIGKILL gives -9 and
        // cannot be mistaken for a status the child returned itself.
        QCOMPARE(result["exit_code"], Json(-SIGKILL));
        QCOMPARE(result["request_id"], Json(kRequestId.toStdString()));
        QCOMPARE(generateRequests(false).size(), 0);
    }

    void requestOverTheSizeLimit()
    {
        // 1080 noisy rows are about 6.2 MB of PNG, or 8.3 MB of base64; three of them make nearly
        // 25 MB and are refused. The 12.7 MB of successWithOneAndFiveScreens still pass.
        QList<PngImage> images;
        for (int i = 0; i < 3; ++i)
            images << screen(1080, 200 + i); // about 8 MB of base64 each
        const Json result = runWorker(images, plainPrompt(), workerSettings(), SpecimenStage::Prepare, call()).to_json();
        QCOMPARE(result["status"], Json("error"));
        QCOMPARE(result["error_code"], Json("request_too_large"));
        QCOMPARE(str(result["error"]), QStringLiteral("Error: 전송 크기가 너무 큽니다. 이미지 해상도나 녹음 구간을 줄여 주세요. "
                                                      "(요청 %1)")
                                           .arg(kRequestId));
        QCOMPARE(result["exit_code"], Json(1));
        QCOMPARE(generateRequests(false).size(), 0);
    }

    void launcherFailuresWithoutAWorker_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<Json>("config");
        QTest::addColumn<bool>("candidate");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("errorPrefix");
        // Null stands for no exit code, the case in which no child ran. The "child prints nothing"
        // row expects 0, since that program starts and ends normally.
        QTest::addColumn<Json>("exitCode");
        const QString missing = QStringLiteral("/nonexistent/quillorbit");
        // The executable does not exist, yet the error is about storage and not about starting.
        // This shows that the candidate is checked first.
        QTest::newRow("candidate without storage starts no child")
            << missing << workerSettings() << true << QStringLiteral("storage_not_allowed")
            << QStringLiteral("Content storage is not authorized") << Json();
        QTest::newRow("child cannot start") << missing << workerSettings() << false << QStringLiteral("worker_error")
                                            << QStringLiteral("AI worker failed: ") << Json();
        // A child that ends with status 0 but writes no answer is still a failure; the status
        // alone does not make a success.
        QTest::newRow("child prints nothing") << QStringLiteral("/bin/true") << workerSettings() << false
                                              << QStringLiteral("worker_error")
                                              << QStringLiteral("AI worker did not produce a valid response") << Json(0);
        // The worker exists here, so only the setting can be the cause: a boolean is not accepted
        // as a number of seconds. The null exit code shows that no child ran.
        QTest::newRow("invalid timeout setting")
            << test::quillorbitExe() << Json{{"api", {{"timeout_seconds", true}}}} << false
            << QStringLiteral("worker_error") << QStringLiteral("AI worker failed: Invalid API timeout") << Json();
    }
    void launcherFailuresWithoutAWorker()
    {
        QFETCH(QString, executable);
        QFETCH(Json, config);
        QFETCH(bool, candidate);
        QFETCH(QString, errorCode);
        QFETCH(QString, errorPrefix);
        QFETCH(Json, exitCode);
        WorkerCall c = call();
        c.executable = executable;
        if (candidate)
            c.verificationCandidate = Json{{"regnum", "00012345"}};
        const Json result = runWorker(QList<PngImage>{small()}, plainPrompt(), config, SpecimenStage::Save, c).to_json();
        QCOMPARE(result["status"], Json("error"));
        QCOMPARE(str(result["error_code"]), errorCode);
        // Only the beginning is compared, because the reason for a failed start follows it and
        // depends on the system.
        QVERIFY2(str(result["error"]).startsWith(errorPrefix), result.dump().c_str());
        // The default makes a missing exit_code and a null one count as the same.
        QCOMPARE(result.value("exit_code", Json()), exitCode);
        QCOMPARE(result["request_id"], Json(kRequestId.toStdString()));
        QCOMPARE(result["transport"]["error_code"], Json(errorCode.toStdString()));
        QCOMPARE(generateRequests(false).size(), 0);
    }

    // The child reads the request as any JSON text: written with escapes in
    // the base64, line breaks, its keys in another order or "images" twice
    // (the last one counts), the relay gets exactly the images meant; images
    // that follow the document come after those inside it.
    void childReadsAnyJsonForm_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("sentImages");
        // Two different images, so that the expected lists below can tell which one arrived and in
        // which place. The second has about 300 kB of base64 and is long enough to contain both
        // characters that get escaped.
        const QByteArray a = small().toBase64();
        const QByteArray b = screen(40, 3).toBase64();
        const QByteArray rest = "\"prompt\": {\"system\": \"s\", \"user\": \"u\"}, \"config\": {}";
        QByteArray escaped = b;
        // Both replacements are valid JSON spellings of the same character, so a reader that takes
        // the bytes between the quotes as they stand would deliver wrong base64.
        escaped.replace("/", "\\/").replace("+", "\\u002b");
        // Guards the row itself: if the image held neither "/" nor "+", nothing would be escaped
        // and the row would test nothing.
        QVERIFY(escaped != b);
        QTest::newRow("escapes in the base64")
            << QByteArray("{\"images\": [\"") + escaped + "\"], " + rest + "}" << QList<QByteArray>{b};
        QTest::newRow("line breaks, images last")
            << QByteArray("{\n  ") + rest + ",\n  \"images\" :\n [ \"" + a + "\" ,\n\"" + b + "\"\n ]\n}\n"
            << QList<QByteArray>{a, b};
        QTest::newRow("images twice")
            << QByteArray("{\"images\": [\"") + a + "\"], " + rest + ", \"images\": [\"" + b + "\"]}"
            << QList<QByteArray>{b};
        // image_lengths gives the base64 length of each image that follows the line feed. Here b
        // and a stand there without a separator, after the a inside the document, so the relay
        // must get a, b, a.
        QTest::newRow("one inside, two after")
            << QByteArray("{\"images\": [\"") + a + "\"], \"image_lengths\": [" + QByteArray::number(b.size()) + ", "
                   + QByteArray::number(a.size()) + "], " + rest + "}\n" + b + a
            << QList<QByteArray>{a, b, a};
    }
    void childReadsAnyJsonForm()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, sentImages);
        const ChildOutput child = runWorkerDirectly(
            {QStringLiteral("--memory"), QStringLiteral("--specimen-stage"), QStringLiteral("prepare")}, input);
        // On failure the child's own output is printed, since its error field tells the reason.
        QVERIFY2(child.exitCode == 0, child.out.constData());
        const auto sent = generateRequests(true);
        QCOMPARE(sent.size(), 1);
        const Json body = sent[0].json();
        const Json& parts = body["payload"]["contents"][0]["parts"];
        // One part more than there are images, for the prompt. The count is checked first, as the
        // loop indexes up to that last part.
        QCOMPARE(parts.size(), std::size_t(sentImages.size() + 1));
        for (qsizetype i = 0; i < sentImages.size(); ++i)
            QCOMPARE(QByteArray::fromStdString(parts[i + 1]["inline_data"]["data"].get<std::string>()), sentImages[i]);
    }

    // The child itself: whatever comes on standard input, exactly one ASCII
    // line on standard output, the failure in its fields, status 1.
    void childAnswersBadInputWithOneLine_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("errorPrefix");
        // The last byte is no valid UTF-8. Should the error text quote the input, the answer must
        // still come out as plain ASCII.
        QTest::newRow("garbage") << QByteArray("\x01 not json {{{ \xff") << QStringLiteral("AI worker exception: ");
        QTest::newRow("nothing") << QByteArray() << QStringLiteral("AI worker exception: ");
        QTest::newRow("a list") << QByteArray("[1, 2]") << QStringLiteral("AI worker exception: Invalid worker request");
        // The blank inside the text makes it invalid: the decoding is strict and does not skip
        // foreign characters. The next row has valid base64 whose bytes are not a PNG.
        QTest::newRow("image not base64")
            << QByteArray(R"({"images": ["iVBOR w0K"], "prompt": {"system": "s", "user": "u"}, "config": {}})")
            << QStringLiteral("AI worker exception: Invalid base64 image data");
        QTest::newRow("image not a PNG")
            << QByteArray(R"({"images": ["R0lGODlhAQABAAAAACw="], "prompt": {"system": "s", "user": "u"}, "config": {}})")
            << QStringLiteral("AI worker exception: ");
        // A PNG must decode to its end: a file cut short, or one whose image
        // data was changed under its checksum, is refused.
        const QByteArray png = small().bytes();
        const auto request = [](const QByteArray& file) -> QByteArray {
            return QByteArray("{\"images\": [\"") + file.toBase64()
                   + "\"], \"prompt\": {\"system\": \"s\", \"user\": \"u\"}, \"config\": {}}";
        };
        QByteArray damaged = png;
        // indexOf() finds the chunk name. Four bytes on, the data begins with the two-byte zlib
        // header, so 6 points at the first byte behind that header. The XOR with a non-zero value
        // is certain to change it, and the stored checksum stays as it was.
        const qsizetype data = damaged.indexOf("IDAT") + 6;
        damaged[data] = char(damaged[data] ^ 0x5a);
        // The closing IEND chunk takes 12 bytes, so cutting 20 removes it and also eight bytes in
        // front of it.
        QTest::newRow("PNG cut short") << request(png.left(png.size() - 20))
                                       << QStringLiteral("AI worker exception: Image data is not a readable PNG");
        QTest::newRow("PNG data damaged") << request(damaged)
                                          << QStringLiteral("AI worker exception: Image data is not a readable PNG");
        // An empty list is refused with a message of its own, which differs from the one for a
        // call without images in textOnlyRulesOfTheWorker.
        QTest::newRow("no image")
            << QByteArray(R"({"images": [], "prompt": {"system": "s", "user": "u"}, "config": {}, "text_only": false})")
            << QStringLiteral("AI worker exception: At least one image is required");
        QTest::newRow("a number among the images")
            << QByteArray("{\"images\": [\"") + small().toBase64()
                   + "\", 7], \"prompt\": {\"system\": \"s\", \"user\": \"u\"}, \"config\": {}}"
            << QStringLiteral("AI worker exception: Invalid worker request: images must be base64 texts");
        QTest::newRow("images not a list")
            << QByteArray("{\"images\": \"") + small().toBase64()
                   + "\", \"prompt\": {\"system\": \"s\", \"user\": \"u\"}, \"config\": {}}"
            << QStringLiteral("AI worker exception: Invalid worker request: images must be a list");
        // The rows below use the form in which the images follow the document: the JSON text, one
        // line feed, then the base64 texts without separators, each as long as image_lengths says.
        const QByteArray head = "\"prompt\": {\"system\": \"s\", \"user\": \"u\"}, \"config\": {}, \"image_lengths\": ";
        const QByteArray image = small().toBase64();
        const QByteArray length = QByteArray::number(image.size());
        // The second length promises 10 bytes, but only the five of "iVBOR" follow before the
        // input ends.
        QTest::newRow("images shorter than their lengths")
            << "{" + head + "[" + length + ", 10]}\n" + image + "iVBOR"
            << QStringLiteral("AI worker exception: Invalid worker request: the request ends inside its images");
        // The lengths must account for the input to its last byte; even a single line feed after
        // the last image is refused.
        QTest::newRow("bytes after the images")
            << "{" + head + "[" + length + "]}\n" + image + "\n"
            << QStringLiteral("AI worker exception: Invalid worker request: bytes after the images");
        QTest::newRow("no line feed before the images")
            << "{" + head + "[" + length + "]}" + image
            << QStringLiteral("AI worker exception: Invalid worker request: no line feed before the images");
        QTest::newRow("a length that is no count")
            << "{" + head + "[-1]}\n" << QStringLiteral("AI worker exception: Invalid worker request: image_lengths");
        // The list of lengths is empty, so nothing may follow the document, yet a second one does.
        QTest::newRow("text after the document") << "{" + head + "[]} {}"
                                                 << QStringLiteral("AI worker exception: invalid JSON: text after");
        // A reader that calls itself for each level could use up its stack on this input. The
        // expected answer is an ordinary error about the depth, not a crash.
        QTest::newRow("nested 100,000 deep")
            << QByteArray("{\"images\": ") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"
            << QStringLiteral("AI worker exception: invalid JSON: nested deeper than");
    }
    void childAnswersBadInputWithOneLine()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, errorPrefix);
        const ChildOutput child = runWorkerDirectly({QStringLiteral("--memory"), QStringLiteral("--specimen-stage"),
                                                     QStringLiteral("prepare"), QStringLiteral("--request-id"),
                                                     kRequestId.toUpper()},
                                                    input);
        QCOMPARE(child.exitCode, 1);
        // Exactly one line feed, and at the very end: the answer is a single complete line, even
        // when the error text came from input with line breaks.
        QVERIFY2(child.out.endsWith('\n') && child.out.count('\n') == 1, child.out.constData());
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // would pass the comparison unnoticed.
        for (const char ch : child.out)
            QVERIFY(static_cast<unsigned char>(ch) < 0x80);
        const Json line = json::parse(child.out);
        QCOMPARE(line["status"], Json("error"));
        QCOMPARE(line["text"], Json(""));
        QVERIFY2(str(line["error"]).startsWith(errorPrefix), child.out.constData());
        QCOMPARE(line["request_id"], Json(kRequestId.toStdString())); // normalised
        // A bad request is refused as a whole: also in the rows whose first image is good, nothing
        // reaches the relay.
        QCOMPARE(generateRequests(false).size(), 0);
    }
};

// Runs under a QCoreApplication without a display, which is enough because QImage needs no window
// system. The moc include below belongs to the Q_OBJECT class defined in this .cpp file.
QTEST_GUILESS_MAIN(TestAiWorker)
#include "test_ai_worker.moc"
