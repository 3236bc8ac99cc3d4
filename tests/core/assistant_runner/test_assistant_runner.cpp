// The prompt assistant's calls as a window makes them: in this process,
// through the AI client, to the loopback relay. Checked are the requests the
// relay received, the result the caller gets, the attempt events and the run
// trace on disk.

#include "assistant_test_support.h"
#include "core/assistant_runner/assistant_runner.h"
#include "core/assistant_runner/auto_assessment.h"
#include "core/assistant_runner/prompt_improvement.h"
#include "core/assistant_runner/revision_call.h"
#include "core/relay/relay_client.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QFileInfo>
#include <QSet>
#include <QtTest>

using namespace qo;
using namespace qo::assistant;
using qo::test::TestServerProcess;

namespace {

// Scripts the replies of a local test server, makes a call through assistant_call, assess_auto or
// request_prompt_revision, and then compares what each side saw. A reply is queued before the call
// that should meet it; afterwards the server's request list, the recorded pauses, the watcher's
// events and the trace records are read back. The server, the home and the runner environment are
// shared by all rows, and init clears the server and the pauses and picks a new trace root, so
// counts refer to a single row. Failures mostly come back as a result with an error_code, which
// check_prompt_result_error turns into an exception, while assess_auto and request_prompt_revision
// throw on their own.
const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");

// The default model is one with pinned routes: at the revision stage its plan is vertex, vertex,
// developer.
settings::Settings modelSettings(const char* model = "gemini-3.7-flash")
{
    return settings::parse(Json{{"api", {{"model", model}}}});
}

// Builds a successful reply for one generate request: the model's answer sits under "data", with
// the text in the first part of the first candidate.
Json answer(const std::string& text)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text}}})}}}}})}}}}}};
}

// Builds a failed reply. The code in "error" decides what the runner does next, and the HTTP
// status goes along with it.
Json failure(int status, const char* code)
{
    return Json{{"path", "/v1/ai/generate"}, {"status", status}, {"json", {{"error", code}}}};
}

// Reads the text from either shape of result, a bare string or an object with a "text" string.
// Other values give an empty string, which then fails the caller's comparison instead of throwing.
QString text(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_object() && value.contains("text") && value["text"].is_string())
        return QString::fromStdString(value["text"].get<std::string>());
    return {};
}

// The lengths matter: contentRuleAndFileModes expects 3 characters for the system text and 5 for
// the user text, the space included.
Json revisionPrompt() { return Json{{"system", "지시문"}, {"user", "요청 본문"}, {"text_only", true}}; }

} // namespace

class TestAssistantRunner : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<TestServerProcess> m_server;
    QString m_traceRoot;
    // m_runner appends to this list through a reference, and init clears it, so its size is the
    // number of retry pauses in the current row.
    QList<double> m_pauses;
    // Records each retry pause instead of sleeping.
    struct RecordedPauses : RunnerEnvironment {
        QList<double>& pauses;
        explicit RecordedPauses(QList<double>& pauses) : pauses(pauses) {}
        // Returns at once, so the retry chains run without waiting while the requested lengths can
        // still be checked.
        void pause(double seconds) override { pauses << seconds; }
    } m_runner{m_pauses};
    bool m_keepContent = true;

    // Leaves out requests to other paths, so the counts below cover generate calls alone.
    QList<test::RecordedRequest> generateRequests()
    {
        QList<test::RecordedRequest> out;
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }

    // An empty list means that there was not exactly one run folder, so a call that opened a
    // second run fails the comparison of its records.
    QList<Json> onlyRun()
    {
        const QStringList runs = test::runFolders(m_traceRoot);
        if (runs.size() != 1)
            return {};
        return test::traceRecords(QDir(m_traceRoot).filePath(runs.first()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        // The address is known only once the server object exists, so the server is made first and
        // the variable is set before the first call.
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        install_runner_environment(&m_runner);
        trace::set_content_test([this] { return m_keepContent; });
    }

    void cleanupTestCase()
    {
        // The runner environment is a member and the content test captures this object; both are
        // uninstalled while the object is still alive.
        install_runner_environment(nullptr);
        trace::set_content_test({});
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        qunsetenv(trace::TRACE_DIR_ENV);
        m_server.reset();
        m_home.reset();
    }

    void init()
    {
        // The arrow matters: this clears the server's state and keeps it running, whereas
        // m_server.reset() in cleanupTestCase destroys it.
        m_server->reset();
        m_pauses.clear();
        m_keepContent = true;
        // A root for each function and row lets onlyRun insist on a single run folder. As nothing
        // creates it here, unwritableTraceRoot can put a file in its place.
        m_traceRoot = m_home->path(QStringLiteral("traces/") + QString::fromLatin1(QTest::currentTestFunction())
                                   + QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag()));
        qputenv(trace::TRACE_DIR_ENV, m_traceRoot.toUtf8());
    }

    // A connection that drops after each request went out: every entry of
    // the route plan reaches the relay once, under its own request id; only
    // the last entry, with no planned attempt after it, is sent once more
    // under the same id (the relay client's reconnect would have sent each
    // one twice).
    void droppedConnectionsSendEachPlannedAttemptOnce_data()
    {
        QTest::addColumn<QString>("drop");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("stage");
        // Lists the routes in the order sent, the final resend included; an empty entry stands for
        // a request without a route.
        QTest::addColumn<QStringList>("routes");
        QTest::newRow("closed without answer") << "before_response" << "gemini-3.7-flash" << "revision"
                                               << QStringList{"vertex", "vertex", "developer", "developer"};
        QTest::newRow("reset") << "reset" << "gemini-3.7-flash" << "revision"
                               << QStringList{"vertex", "vertex", "developer", "developer"};
        QTest::newRow("one-attempt plan") << "before_response" << "gemini-3.8-flash" << "auto_storage_compatibility"
                                          << QStringList{"", ""};
    }
    void droppedConnectionsSendEachPlannedAttemptOnce()
    {
        QFETCH(QString, drop);
        QFETCH(QString, model);
        QFETCH(QString, stage);
        QFETCH(QStringList, routes);
        // With "times" 0 the drop applies to every request until clearScript, so the whole plan is
        // used up.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"drop", drop.toStdString()}, {"times", 0}});
        const Json result = assistant_call(modelSettings(model.toUtf8().constData()), {}, revisionPrompt(), stage);
        m_server->clearScript();
        const auto sent = generateRequests();
        QStringList sentRoutes, ids;
        for (const auto& r : sent) {
            // A request without a route reads as an empty string here, which is what the
            // one-attempt row expects.
            sentRoutes << QString::fromStdString(r.json().value("route", std::string()));
            ids << QString::fromLatin1(r.header("X-Quillorbit-Request-ID"));
        }
        QCOMPARE(sentRoutes, routes);
        // Four requests carry three ids, and the one-attempt plan's two carry one: planned
        // attempts have their own ids, and the resend adds none.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), routes.size() - 1);
        // Places the shared id at the end, on the last attempt and its resend, and not between two
        // planned attempts.
        QCOMPARE(ids.last(), ids[ids.size() - 2]);
        // The request had gone out when the connection broke, so the client cannot tell whether it
        // was carried out.
        QCOMPARE(result["error_code"], Json("outcome_unknown"));
        // The text counts attempts, not transmissions: four requests are still reported as three
        // failures. The one-attempt plan gives no such count.
        QCOMPARE(text(result).contains(QStringLiteral("3번 모두 실패")), routes.size() == 4);

        // One that drops once: the next entry of the plan, or the resend, answers.
        m_server->reset();
        // Without "times" the drop is used up by the first request, and the answer queued next
        // meets the second.
        m_server->script(Json{{"path", "/v1/ai/generate"}, {"drop", drop.toStdString()}});
        m_server->script(answer("수정안"));
        QCOMPARE(text(assistant_call(modelSettings(model.toUtf8().constData()), {}, revisionPrompt(), stage)),
                 QStringLiteral("수정안"));
        // Two requests in every row, though for different reasons: the routed plan moves on to its
        // next attempt, and the one-attempt plan resends.
        QCOMPARE(generateRequests().size(), 2);
    }

    // Three transient failures of a routed model: vertex, vertex, developer,
    // two pauses, the exhausted result, and one trace holding all of it.
    void transientFailuresWalkTheRoutes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        // The opening sentence of the final message. The first two rows take it from the relay's
        // table of messages, while an invalid response has a sentence of its own.
        QTest::addColumn<QString>("base");
        QTest::newRow("provider busy") << 429 << "provider_busy" << relay::message_for_code("provider_busy");
        QTest::newRow("provider 500") << 502 << "provider_http_500" << relay::message_for_code("provider_http_500");
        QTest::newRow("invalid response") << 502 << "invalid_response"
                                          << "AI가 빈 응답을 보냈거나 응답 형식이 올바르지 않았습니다.";
    }
    void transientFailuresWalkTheRoutes()
    {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(QString, base);
        // One failure for each of the three planned attempts; the chain has to stop by itself
        // after the third.
        for (int i = 0; i < 3; ++i)
            m_server->script(failure(status, code.toUtf8().constData()));

        CallLog log;
        QStringList retries;
        Json result;
        trace::trace_run(QStringLiteral("improvement"), [&](trace::PromptTrace&) {
            struct Watcher : AssistantWatcher {
                QStringList& retries;
                CallLog& log;
                Watcher(QStringList& retries, CallLog& log) : retries(retries), log(log) {}
                void retrying(const QString& t) override { retries << t; }
                void attempt(const AttemptEvent& e) override { log.add(e); }
            } watcher(retries, log);
            // Makes the watcher the one that assistant_call reports to for as long as the scope
            // lives. It is declared after the watcher and so ends before it.
            AssistantScope scope(watcher);
            relay::OperationScope stage(QStringLiteral("revision"));
            result = assistant_call(modelSettings(), {}, revisionPrompt(), QStringLiteral("revision"),
                                    Json{{"temperature", 0.1}});
        });

        const auto sent = generateRequests();
        QCOMPARE(sent.size(), 3);
        const QStringList routes{"vertex", "vertex", "developer"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(sent[i].json()["route"], Json(routes[i].toStdString()));
            QCOMPARE(sent[i].header("X-Quillorbit-Stage"), QByteArray("revision"));
            QCOMPARE(sent[i].header("X-Quillorbit-Timeout"), QByteArray("180"));
            // The temperature passed as an extra option has to survive every retry, not just the
            // first request.
            QCOMPARE(sent[i].json()["payload"]["generationConfig"]["temperature"], Json(0.1));
        }
        // Pauses lie between attempts, so three attempts make two, with none after the last
        // failure.
        QCOMPARE(m_pauses, (QList<double>{1.0, 1.0}));
        // Every attempt has its own id, and the message quotes the last one, so that is the
        // request a user can refer to.
        const QString lastId = QString::fromUtf8(sent[2].header("X-Quillorbit-Request-ID"));
        QCOMPARE(text(result), QStringLiteral("Error: ") + base + QStringLiteral(" 자동 재시도까지 3번 모두 실패했습니다. (요청 ")
                                   + lastId + QLatin1Char(')'));
        QCOMPARE(result["error_code"], Json(code.toStdString()));
        // The notice carries the number of the attempt about to start, hence 2/3 and 3/3 and never
        // 1/3.
        QCOMPARE(retries, (QStringList{"AI 응답 오류 · 자동 재시도 2/3…", "AI 응답 오류 · 자동 재시도 3/3…"}));
        QCOMPARE(log.size(), 3);
        for (const AttemptEvent& event : log.events()) {
            // The total is the length of the plan and is the same in every event, including those
            // sent before the later attempts took place.
            QCOMPARE(event.total, 3);
            QCOMPARE(event.stage, QStringLiteral("revision"));
            QCOMPARE(event.error_code.value_or(""), code);
        }
        QCOMPARE(log.events()[2].route.value_or(""), QStringLiteral("developer"));

        const QList<Json> records = onlyRun();
        // A retry record stands between a failed response and the next request. Three request and
        // response pairs, two retries and the two run records make ten lines.
        QCOMPARE(test::kinds(records),
                 (QStringList{"run_start", "request", "response", "retry", "request", "response", "retry", "request",
                              "response", "run_end"}));
        const auto requests = test::ofKind(records, "request");
        for (int i = 0; i < 3; ++i) {
            // The call number comes from the run and the attempt number from the chain. They agree
            // here because the run holds a single chain.
            QCOMPARE(requests[i]["call"], Json(i + 1));
            QCOMPARE(requests[i]["attempt"], Json(i + 1));
            QCOMPARE(requests[i]["route"], Json(routes[i].toStdString()));
            QCOMPARE(requests[i]["stage"], Json("revision"));
            QCOMPARE(requests[i]["timeout"], Json(180));
            QCOMPARE(requests[i]["user"], Json("요청 본문"));
        }
        QCOMPARE(test::ofKind(records, "response")[2]["error_code"], Json(code.toStdString()));
        // The second retry is where the plan changes route, so the record names both the route
        // left and the one taken.
        QCOMPARE(test::ofKind(records, "retry")[1]["previous_route"], Json("vertex"));
        QCOMPARE(test::ofKind(records, "retry")[1]["route"], Json("developer"));
        QCOMPARE(records.last()["calls"], Json(3));
        // The run counts as completed although the call failed: the failure came back as a value,
        // and no exception left the body.
        QCOMPARE(records.last()["outcome"], Json("completed"));
        // Numbers start at 1 and have no gaps, so the lines on disk can be checked for loss and
        // order.
        for (int i = 0; i < records.size(); ++i)
            QCOMPARE(records[i]["seq"], Json(i + 1));
        // Secrets stay out of the trace.
        QVERIFY(!test::readFile(QDir(m_traceRoot).filePath(test::runFolders(m_traceRoot).first() + "/trace.jsonl"))
                     .contains(kToken.toUtf8()));
    }

    // A 200 the relay client cannot read (JSON cut off, an empty body) was
    // answered, and may have been charged: it goes out once, whichever
    // attempt of the plan meets it, and the caller gets the client's own
    // words for it (the relay's), which no one takes for a time-out; the
    // call log names it for what it is.
    void unreadableRepliesAreNotSentAgain_data()
    {
        QTest::addColumn<Json>("before"); // answers ahead of the unreadable one
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("sent");
        // A whole answer cut off in its middle.
        const std::string whole = answer("revised rule")["json"].dump();
        const QString cut = QString::fromStdString(whole.substr(0, whole.size() / 2));
        QTest::newRow("cut-off JSON") << Json::array() << cut << 1;
        QTest::newRow("empty body") << Json::array() << QString() << 1;
        // The coded failure is retried as usual and the unreadable reply then ends the chain: two
        // requests, although the plan still had a third.
        QTest::newRow("after a transient failure") << Json::array({failure(502, "provider_busy")}) << cut << 2;
    }
    void unreadableRepliesAreNotSentAgain()
    {
        QFETCH(Json, before);
        QFETCH(QString, body);
        QFETCH(int, sent);
        // The empty array stands for no earlier answers and is not queued.
        if (!before.empty())
            m_server->script(before);
        // The body is sent as raw text labelled as JSON. It repeats without limit, so a wrong
        // extra request would meet the same reply and show up in the count.
        m_server->script(Json{{"path", "/v1/ai/generate"},
                              {"headers", {{"Content-Type", "application/json"}}},
                              {"body", body.toStdString()},
                              {"times", 0}});
        CallLog log;
        Json result;
        trace::trace_run(QStringLiteral("improvement"), [&](trace::PromptTrace&) {
            struct Watcher : AssistantWatcher {
                CallLog& log;
                explicit Watcher(CallLog& log) : log(log) {}
                void attempt(const AttemptEvent& e) override { log.add(e); }
            } watcher(log);
            AssistantScope scope(watcher);
            result = assistant_call(modelSettings(), {}, revisionPrompt(), QStringLiteral("revision"));
        });
        m_server->clearScript();

        const auto requests = generateRequests();
        QCOMPARE(requests.size(), sent);
        // Shows that the replies came from the script and not from the server's own handling of
        // the path.
        for (const auto& request : requests)
            QCOMPARE(request.answeredBy, QByteArray("script"));
        // Pauses belong to the retried failure alone: none when the first reply is unreadable, one
        // when a transient failure came before it.
        QCOMPARE(m_pauses.size(), sent - 1);
        // The same code as for a dropped connection, since in both cases the request may have been
        // carried out.
        QCOMPARE(result["error_code"], Json("outcome_unknown"));
        const QString lastId = QString::fromLatin1(requests.last().header("X-Quillorbit-Request-ID"));
        try {
            check_prompt_result_error(result);
            QFAIL("an unreadable reply passed as a result");
        } catch (const PromptAssistantError& error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     relay::message_for_code("outcome_unknown") + QStringLiteral(" (요청 ") + lastId + u')');
            // Callers tell a time-out from other failures with this function, and an unreadable
            // reply must not end up on that side even though its outcome is unknown.
            QVERIFY(!is_timeout_error(error));
        }
        QCOMPARE(log.size(), sent);
        // The flag is what separates this event from a dropped connection, as the error code is
        // the same for both.
        QVERIFY(log.events().last().unreadable_reply);
        QVERIFY2(describe(log.events().last()).endsWith(QStringLiteral("실패: 받은 응답이 잘렸거나 손상되어 읽지 못함")),
                 qPrintable(describe(log.events().last())));
    }

    // Route codes skip the second vertex attempt; final codes stop at once.
    void routeAndFinalCodes_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QStringList>("routes");
        // A positive number is the count named in the exhausted message, and -1 marks a chain that
        // ends in success.
        QTest::addColumn<int>("attempts"); // 0: the attempt's own result comes back
        // The first code rules out the whole vertex route, so the second planned vertex attempt is
        // skipped. The developer attempt then fails too, and the message speaks of 2 attempts, not
        // 3.
        QTest::newRow("auth then permission") << Json::array({failure(502, "provider_auth"), failure(502, "provider_permission")})
                                              << QStringList{"vertex", "developer"} << 2;
        QTest::newRow("region code is a route code")
            << Json::array({failure(400, "provider_http_400_region"), answer("좋아요")}) << QStringList{"vertex", "developer"}
            << -1;
        // A final code on the first attempt ends the chain before any retry, so the result is the
        // client's own and mentions no retries.
        QTest::newRow("404 on the first") << Json::array({failure(502, "provider_http_404")}) << QStringList{"vertex"} << 0;
        QTest::newRow("service disabled") << Json::array({failure(503, "service_disabled")}) << QStringList{"vertex"} << 0;
        // A final code also ends a chain that has already retried, but then the exhausted message
        // comes back with the 2 attempts made.
        QTest::newRow("transient then 404")
            << Json::array({failure(502, "provider_busy"), failure(502, "provider_http_404")})
            << QStringList{"vertex", "vertex"} << 2;
        // The route code arrives on the second vertex attempt, where nothing is left to skip, so
        // the developer attempt follows as planned.
        QTest::newRow("transient then route code then success")
            << Json::array({failure(502, "provider_busy"), failure(502, "provider_auth"), answer("좋아요")})
            << QStringList{"vertex", "vertex", "developer"} << -1;
    }
    void routeAndFinalCodes()
    {
        QFETCH(Json, script);
        QFETCH(QStringList, routes);
        QFETCH(int, attempts);
        // An array queues its replies in order, one for each request.
        m_server->script(script);
        const Json result = assistant_call(modelSettings("gemini-3.8-flash"), {}, revisionPrompt(), QStringLiteral("analysis"));
        const auto sent = generateRequests();
        QCOMPARE(sent.size(), routes.size());
        for (int i = 0; i < routes.size(); ++i)
            QCOMPARE(sent[i].json()["route"], Json(routes[i].toStdString()));
        if (attempts < 0) {
            QCOMPARE(text(result), QStringLiteral("좋아요"));
        } else if (attempts == 0) {
            QVERIFY(text(result).startsWith("Error"));
            // With a single attempt made there was no retry, so the text must not claim one.
            QVERIFY(!text(result).contains("자동 재시도"));
            // The client's own text, raised with the attempt's code.
            const QString code = QString::fromStdString(script[0]["json"]["error"].get<std::string>());
            // The returned result still holds the attempt's own code, and turning it into an
            // exception must not lose it.
            try {
                check_prompt_result_error(result);
                QFAIL("a failed attempt passed as a result");
            } catch (const PromptAssistantError& error) {
                QCOMPARE(error.error_code(), code);
                // The relay's Korean message, without the wire's "Error:".
                QCOMPARE(QString::fromUtf8(error.what()),
                         relay::message_for_code(code) + QStringLiteral(" (요청 ")
                             + QString::fromLatin1(sent.last().header("X-Quillorbit-Request-ID")) + u')');
            }
        } else {
            // The number is that of attempts made, which is below the plan's three in these rows.
            QVERIFY(text(result).contains(QStringLiteral("자동 재시도까지 %1번 모두 실패했습니다. (요청 ").arg(attempts)));
        }
        // A standalone run of the call's own stage.
        const QList<Json> records = onlyRun();
        // No trace_run surrounds the call here, so it opens a run itself, named after its stage
        // and marked standalone.
        QCOMPARE(records.first()["run_kind"], Json("analysis"));
        QCOMPARE(records.first()["standalone"], Json(true));
        QCOMPARE(records.last()["calls"], Json(int(routes.size())));
    }

    // Models without pinned routes: two unpinned attempts at an assistant
    // stage, one at any other stage.
    void unroutedModels_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("attempts");
        QTest::newRow("hospital revision") << "hospital/gemini-2.5-flash-seoul" << "revision" << 2;
        QTest::newRow("other model revision") << "gemini-2.5-pro" << "revision" << 2;
        // The model has pinned routes at the assistant stages, as the analysis rows above show;
        // here the stage alone takes them away.
        QTest::newRow("routed model, other stage") << "gemini-3.8-flash" << "auto_storage_compatibility" << 1;
    }
    void unroutedModels()
    {
        QFETCH(QString, model);
        QFETCH(QString, stage);
        QFETCH(int, attempts);
        // One failure more than the longest plan needs, so an attempt too many would meet a
        // scripted reply and show up in the count.
        for (int i = 0; i < 3; ++i)
            m_server->script(failure(502, "provider_busy"));
        const Json result = assistant_call(settings::parse(Json{{"api", {{"model", model.toStdString()}}}}), {}, revisionPrompt(),
                                           stage);
        const auto sent = generateRequests();
        QCOMPARE(sent.size(), attempts);
        for (const auto& request : sent)
            QVERIFY(!request.json().contains("route"));
        QCOMPARE(m_pauses.size(), attempts - 1);
        // Two failures: the exhausted result; one: the attempt's own.
        QCOMPARE(text(result).contains("자동 재시도까지"), attempts > 1);
    }

    void attemptFailureCodes_data()
    {
        QTest::addColumn<Json>("result");
        // The code the relay client reported for the attempt, empty when it reported none.
        QTest::addColumn<QString>("clientCode");
        QTest::addColumn<QString>("code");
        // A code inside the result decides, even though the record also has text.
        QTest::newRow("coded record") << Json{{"text", "x"}, {"error_code", "provider_busy"}} << "" << "provider_busy";
        QTest::newRow("text answer") << Json{{"text", "답"}} << "" << "";
        // A function call is an answer in its own right, so the empty text beside it is no
        // failure.
        QTest::newRow("function call, empty text") << Json{{"text", ""}, {"function_call", {{"name", "f"}}}} << "" << "";
        // Blank text counts as none, and a null function_call as no call, which leaves nothing to
        // use.
        QTest::newRow("neither") << Json{{"text", " "}, {"function_call", nullptr}} << "" << "empty_response";
        // The failure text names no code itself, so the client's code is taken over.
        QTest::newRow("failure text with relay code") << Json("Error: 실패") << "outcome_unknown" << "outcome_unknown";
        QTest::newRow("unexpected format") << Json("Error: Unexpected response format") << "" << "empty_response";
        // An error text with neither a client code nor a known wording is put down to this side,
        // before or outside the relay's answer.
        QTest::newRow("other text") << Json("Error: Request timeout must be an integer") << "" << "local_error";
        // A value that is neither text nor a record holds no answer, so it is treated like an
        // empty one.
        QTest::newRow("other value") << Json(3) << "" << "empty_response";
    }
    void attemptFailureCodes()
    {
        QFETCH(Json, result);
        QFETCH(QString, clientCode);
        QFETCH(QString, code);
        QCOMPARE(attempt_failure_code(result, clientCode), code);
    }

    void failureKinds()
    {
        // "route" gives up the current route, "final" ends the chain and "transient" allows the
        // next planned attempt.
        QCOMPARE(failure_kind("provider_http_400_location"), QStringLiteral("route"));
        QCOMPARE(failure_kind("provider_http_404"), QStringLiteral("final"));
        QCOMPARE(failure_kind("hospital_context_too_large"), QStringLiteral("final"));
        QCOMPARE(failure_kind("model_not_allowed"), QStringLiteral("final"));
        QCOMPARE(failure_kind("invalid_generation_config"), QStringLiteral("final"));
        // Sharing the provider_http_ prefix decides nothing: 503 may be tried again, while 404
        // above is final.
        QCOMPARE(failure_kind("provider_http_503"), QStringLiteral("transient"));
        QCOMPARE(failure_kind("too_many_requests"), QStringLiteral("transient"));
    }

    // Stopping while an attempt runs: that attempt ends, nothing more is sent.
    void cancelStopsTheChain()
    {
        m_server->script(failure(502, "provider_busy"));
        // Must stay unused: it would turn the result into a success if the chain went on after the
        // stop.
        m_server->script(answer("두 번째"));
        bool stop = false;
        Json result;
        trace::trace_run(QStringLiteral("improvement"), [&](trace::PromptTrace&) {
            // The first attempt's report stops the run.
            struct Watcher : AssistantWatcher {
                // A reference to the test's variable, written by attempt() and read by
                // cancelled(), so the stop takes effect right after the first report.
                bool& stop;
                explicit Watcher(bool& stop) : stop(stop) {}
                bool cancelled() override { return stop; }
                void attempt(const AttemptEvent&) override { stop = true; }
            } watcher(stop);
            AssistantScope scope(watcher);
            result = assistant_call(modelSettings(), {}, revisionPrompt(), QStringLiteral("revision"));
        });
        // The failure was transient and would normally be retried, so a single request shows that
        // the stop was noticed.
        QCOMPARE(generateRequests().size(), 1);
        QVERIFY(text(result).startsWith("Error"));
        // The stop is seen before a retry is recorded or waited for, not just before it is sent.
        QVERIFY(test::ofKind(onlyRun(), "retry").isEmpty());
        QVERIFY(m_pauses.isEmpty());
    }

    // Storage off and not an administrator: sizes stay, texts are null.
    void contentRuleAndFileModes()
    {
        m_keepContent = false;
        m_server->script(answer("답변 본문"));
        assistant_call(modelSettings(), {}, revisionPrompt(), QStringLiteral("revision"));
        const QList<Json> records = onlyRun();
        QCOMPARE(records.first()["full_content"], Json(false));
        const Json request = test::ofKind(records, "request").first();
        // Sizes are measured on the real texts, 3 and 5 characters, although the texts themselves
        // are null in the record.
        QCOMPARE(request["system_chars"], Json(3));
        QCOMPARE(request["user_chars"], Json(5));
        QVERIFY(request["system"].is_null());
        QVERIFY(request["user"].is_null());
        const Json response = test::ofKind(records, "response").first();
        QCOMPARE(response["text_chars"], Json(5));
        QVERIFY(response["text"].is_null());
        QCOMPARE(response["result_type"], Json("dict"));

        const QString folder = QDir(m_traceRoot).filePath(test::runFolders(m_traceRoot).first());
        // In Qt's permission bits the last two hex digits are group and others, so 0x0077 covers
        // both, and none of those bits may be set.
        QCOMPARE(QFileInfo(folder).permissions() & QFileDevice::Permissions(0x0077), QFileDevice::Permissions(0));
        // Qt reports the owner's rights twice, as Owner and as User for the calling user, so rwx
        // for the owner alone shows up as these six flags.
        QCOMPARE(QFileInfo(folder).permissions() & ~QFileDevice::Permissions(0x0077),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser | QFileDevice::ExeUser);
        // Compared without a mask, so a single right for group or others would fail here as well.
        // The file has no execute right, unlike the folder.
        QCOMPARE(QFileInfo(folder + "/trace.jsonl").permissions(),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    }

    // A trace root that cannot be made changes nothing about the call.
    void unwritableTraceRoot()
    {
        // The file takes the root's path, so no folder can be made there, yet the call still has
        // to return its answer.
        test::writeFile(m_traceRoot, "a file, not a folder");
        m_server->script(answer("그대로"));
        const Json result = assistant_call(modelSettings(), {}, revisionPrompt(), QStringLiteral("revision"));
        QCOMPARE(text(result), QStringLiteral("그대로"));
        QVERIFY(QFileInfo(m_traceRoot).isFile());
    }

    // The custom Auto check: one unpinned request at temperature 0 with the
    // JSON type and the schema, on the caller's own model, traced alone.
    void autoAssessmentRequest()
    {
        const std::string reply = R"({"status":"adjusted","system":"출력 규칙","user":"Output only yes.","reason":"앱이 자동 저장합니다.","change":"저장 문장을 뺐습니다."})";
        m_server->script(answer(reply));
        // The empty request and the final false select the check of existing texts; with true, as
        // in the later tests, the prompt is written from the request.
        const Json verdict = assess_auto(settings::parse(Json{{"api", {{"model", "gemini-3.8-flash"}}}, {"save_specimen", true}}),
                                         QString(), "출력 규칙", "Output only yes. 화면 등록번호로 저장하세요.", false);
        QCOMPARE(verdict["status"], Json("adjusted"));
        QCOMPARE(verdict["user"], Json("Output only yes."));

        const auto sent = generateRequests();
        QCOMPARE(sent.size(), 1);
        const Json body = sent[0].json();
        // The model would have a pinned route at the analysis stage, but this stage sends none.
        QVERIFY(!body.contains("route"));
        // The caller's model is kept, unlike in a revision, which replaces it.
        QCOMPARE(body["model"], Json("gemini-3.8-flash"));
        QCOMPARE(sent[0].header("X-Quillorbit-Timeout"), QByteArray("180"));
        const Json& generation = body["payload"]["generationConfig"];
        QCOMPARE(generation["temperature"], Json(0));
        QCOMPARE(generation["responseMimeType"], Json("application/json"));
        QCOMPARE(generation["responseSchema"], prompts::assessment_schema());
        QCOMPARE(generation["responseSchema"]["type"], Json("OBJECT"));
        const QString sentText = QString::fromStdString(body["payload"].dump());
        QVERIFY(sentText.contains("OPERATION"));
        // The operation is JSON carried inside a text field, so dumping the payload escapes its
        // quotes, and the search needs the backslash before each quote.
        QVERIFY(sentText.contains("\\\"check\\\""));

        const QList<Json> records = onlyRun();
        QCOMPARE(records.first()["run_kind"], Json("auto_storage_compatibility"));
        QCOMPARE(records.first()["standalone"], Json(true));
        QVERIFY(!test::ofKind(records, "request").first().contains("route"));
    }

    // What the model answers, and what the check makes of it.
    void autoAssessmentReplies_data()
    {
        QTest::addColumn<bool>("generate");
        QTest::addColumn<QString>("reply");
        // One column serves both endings: the leading "!" separates an expected error from an
        // expected text.
        QTest::addColumn<QString>("expected"); // the user text kept, or "!" + the error
        const QString own = QStringLiteral("Output only yes.\n");
        // The model changed the system text and lost the line break at the end of the user text.
        // For a compatible verdict the caller's own texts come back, so that line break is still
        // there.
        QTest::newRow("compatible check keeps the input")
            << false << R"({"status":"compatible","system":"  바뀐 시스템","user":"Output only yes.","reason":"","change":""})"
            << own;
        // The code fence has to be taken off first. The empty system text in this reply is filled
        // with the default one, which is checked at the end of the test.
        QTest::newRow("fenced JSON")
            << true << "```json\n{\"status\":\"adjusted\",\"system\":\"\",\"user\":\"새 본문\",\"reason\":\"r\",\"change\":\"c\"}\n```"
            << "새 본문";
        // Words before and after the object are dropped, and the object between them is used.
        QTest::newRow("junk around the object")
            << true << "결과: {\"status\":\"compatible\",\"system\":\"s\",\"user\":\"본문\",\"reason\":\"\",\"change\":\"\"} 끝"
            << "본문";
        QTest::newRow("unknown status") << true << R"({"status":"maybe","system":"s","user":"u","reason":"","change":""})"
                                        << "!Auto 작성 응답 형식이 올바르지 않습니다.";
        // An array in place of the user text gives the same error as an unknown status; it is not
        // converted to text.
        QTest::newRow("wrong type") << true << R"({"status":"adjusted","system":"s","user":["u"],"reason":"","change":""})"
                                    << "!Auto 작성 응답 형식이 올바르지 않습니다.";
        // Spaces alone count as empty for a status that promises a usable prompt.
        QTest::newRow("blank user") << true << R"({"status":"adjusted","system":"s","user":"  ","reason":"","change":""})"
                                    << "!생성된 Auto 프롬프트가 비어 있습니다.";
        // A word from the editing instructions inside the user text rejects the whole reply, so it
        // cannot end up in a saved prompt.
        QTest::newRow("editor marker") << true
                                       << R"({"status":"adjusted","system":"s","user":"INTERNAL_CONTEXT 참고","reason":"","change":""})"
                                       << "!편집용 지시가 프롬프트에 섞였습니다. 다시 작성하세요.";
        QTest::newRow("no JSON") << true << "죄송합니다" << "!AI 응답에서 JSON 수정안을 찾지 못했습니다.";
        // An unsupported request has no prompt to deliver, so the empty text that fails for
        // "adjusted" is accepted here.
        QTest::newRow("unsupported may be empty")
            << true << R"({"status":"unsupported","system":"","user":"","reason":"가짜 번호는 안 됩니다","change":"화면 번호 사용"})"
            << "";
    }
    void autoAssessmentReplies()
    {
        QFETCH(bool, generate);
        QFETCH(QString, reply);
        QFETCH(QString, expected);
        m_server->script(answer(reply.toStdString()));
        QString outcome;
        Json verdict;
        try {
            verdict = assess_auto(modelSettings(), "예만 출력", "시스템", "Output only yes.\n", generate);
            outcome = text(verdict["user"]);
        } catch (const PromptAssistantError& e) {
            // Turns the exception into the same marked form as the expected column, so a single
            // comparison covers both endings.
            outcome = QLatin1Char('!') + e.message();
        }
        QCOMPARE(outcome, expected);
        // This row's reply left the system text empty, and the default must have taken its place.
        if (expected == QLatin1String("새 본문"))
            QCOMPARE(verdict["system"], Json(prompts::default_system().toStdString()));
        if (!generate)
            QCOMPARE(verdict["system"], Json("시스템"));
    }

    void autoAssessmentServiceFailures_data()
    {
        QTest::addColumn<Json>("script");
        QTest::addColumn<QString>("code");
        QTest::newRow("provider busy") << failure(429, "provider_busy") << "provider_busy";
        QTest::newRow("registration required") << failure(401, "registration_required") << "registration_required";
        // The empty code leaves out the check of the wording: for a dropped connection the message
        // just has to be there.
        QTest::newRow("dropped connection")
            << Json{{"path", "/v1/ai/generate"}, {"drop", "before_response"}, {"times", 0}} << "";
    }
    void autoAssessmentServiceFailures()
    {
        QFETCH(Json, script);
        QFETCH(QString, code);
        m_server->script(script);
        try {
            // The prompt texts are empty, which is fine when a prompt is written from the request;
            // the failure has to come from the service.
            assess_auto(modelSettings(), "예만 출력", "", "", true);
            QFAIL("no error");
        } catch (const PromptAssistantError& e) {
            QVERIFY(!e.message().isEmpty());
            if (!code.isEmpty())
                QVERIFY2(e.message().contains(relay::message_for_code(code)), qPrintable(e.message()));
        }
        m_server->clearScript();
        // One call, sent once: a dropped connection is not sent again.
        QSet<QByteArray> ids;
        // A set of ids counts attempts: a second attempt would bring a new id, while a repeat
        // under the same id would not change the count.
        for (const auto& r : generateRequests())
            ids.insert(r.header("X-Quillorbit-Request-ID"));
        QCOMPARE(ids.size(), 1);
    }

    void inputLimits_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("promptChars");
        QTest::addColumn<QString>("message");
        QTest::newRow("blank wish") << "   " << 0 << "원하는 방식이나 프롬프트를 입력하세요.";
        // One character over the limit of 120,000, with a valid request, so the length alone is at
        // fault.
        QTest::newRow("too long") << "요청" << 120001 << "프롬프트는 120,000자 이내로 입력하세요.";
    }
    void inputLimits()
    {
        QFETCH(QString, request);
        QFETCH(int, promptChars);
        QFETCH(QString, message);
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, assess_auto(modelSettings(), request, QString(promptChars, u'가'), "", true));
        // The macro above checks the type but does not hand over the exception, so the call is
        // made again to read its message.
        try {
            assess_auto(modelSettings(), request, QString(promptChars, u'가'), "", true);
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), message);
        }
        // Both calls were refused before anything was sent, so bad input costs no request.
        QVERIFY(generateRequests().isEmpty());
    }

    // A revision request end to end: the assistant model, the sections reply
    // put back together, and the stage recorded as its own run.
    void revisionThroughTheRelay()
    {
        // The reply holds just the one section that may be edited, and its text has no line break
        // at the end.
        const std::string reply = R"({"response_type":"revision","mode_id":"lab","sections":{"user:### CASE 2: 소변":"### CASE 2: 소변\n단백뇨를 먼저 쓰세요."},"change_summary":["단백뇨 우선"],"warnings":[],"assumptions":[]})";
        m_server->script(answer(reply));
        RevisionInput input;
        input.mode_id = "lab";
        input.current_system = "검사 요약";
        input.current_user = "공통\n\n### CASE 1: 혈액\n혈액 규칙\n\n### CASE 2: 소변\n소변 규칙\n";
        input.user_request = "소변은 단백뇨부터";
        // Names the part of the user text that may change, by field and heading; the reply uses
        // the same key.
        input.editable_sections = QStringList{"user:### CASE 2: 소변"};
        const RevisionReply result = request_prompt_revision(modelSettings("gemini-2.5-pro"), input);
        // The reply type is a variant, and get_if gives null if it holds something other than a
        // revision.
        const auto* revision = std::get_if<PromptRevision>(&result);
        QVERIFY(revision);
        // CASE 1 and the opening lines come from the input unchanged, and the line break after the
        // replaced section is put back.
        QCOMPARE(revision->user, QStringLiteral("공통\n\n### CASE 1: 혈액\n혈액 규칙\n\n### CASE 2: 소변\n단백뇨를 먼저 쓰세요.\n"));
        QCOMPARE(revision->change_summary, QStringList{"단백뇨 우선"});

        const auto sent = generateRequests();
        QCOMPARE(sent.size(), 1);
        // The settings ask for gemini-2.5-pro, but a revision runs on the assistant's own model,
        // and with it comes the pinned vertex route.
        QCOMPARE(sent[0].json()["model"], Json("gemini-3.8-flash"));
        QCOMPARE(sent[0].json()["route"], Json("vertex"));
        const QList<Json> records = onlyRun();
        QCOMPARE(records.first()["run_kind"], Json("revision"));
        // The partial_revision record follows the response because the sections are put together
        // after the call has returned, within the same run.
        QCOMPARE(test::kinds(records), (QStringList{"run_start", "request", "response", "partial_revision", "run_end"}));
    }

    // An unusable reply is recorded once, as a parse failure, and the run ends in error.
    void revisionParseFailureRecordedOnce()
    {
        // Well-formed JSON for a mode other than the "lab" asked for, so the reply is rejected for
        // its content and not its syntax.
        m_server->script(answer(R"({"response_type":"revision","mode_id":"other","sections":{"system":"x"}})"));
        RevisionInput input;
        input.mode_id = "lab";
        input.current_system = "검사 요약";
        input.current_user = "본문";
        input.user_request = "짧게";
        QVERIFY_THROWS_EXCEPTION(PromptAssistantError, request_prompt_revision(modelSettings(), input));
        const QList<Json> records = onlyRun();
        const auto errors = test::ofKind(records, "error");
        // The exception also passes the end of the run, which would note it under the phase "run"
        // had the parse step not recorded it already.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first()["phase"], Json("parse"));
        QCOMPARE(errors.first()["message"], Json("Gemini가 다른 모드(other)를 반환했습니다. 적용하지 않았습니다."));
        // Unlike a failed call that returns a value, the exception leaves the run here, so it ends
        // in error and not as completed.
        QCOMPARE(records.last()["outcome"], Json("error"));
        QCOMPARE(records.last()["error_type"], Json("PromptAssistantError"));
    }
};

QTEST_GUILESS_MAIN(TestAssistantRunner)
#include "test_assistant_runner.moc"
