// Speech transcription through the relay, against the test server.
#include "core/relay/relay_transcriber.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QtTest>

using namespace qo;
using namespace qo::relay;
using qo::test::TestServerProcess;

namespace {
const QString kToken = "relay-token-0123456789abcdef";
const QString kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
const QString kMalformed = "중앙 서버의 음성 전사 결과를 읽지 못했습니다.";
} // namespace

class TestRelayTranscriber : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<test::TempHome> m_home;

    std::unique_ptr<RelayTranscriber> transcriber(const QString& provider, const TranscriptionOptions& settings = {})
    {
        return std::make_unique<RelayTranscriber>(settings, provider, "scribe-model",
                                                  std::make_unique<RelayClient>(kToken, kDevice, m_server->baseUrl()));
    }

    // The message of the SpeechError a call throws, or "no failure".
    template <class F>
    static QString speechFailure(F&& call)
    {
        try {
            call();
        } catch (const SpeechError& e) {
            return e.message();
        }
        return "no failure";
    }

    // The text a short recording gives, or the SpeechError's message.
    QString transcriptOrFailure(const QString& provider)
    {
        try {
            return transcriber(provider)->transcribe("RIFF");
        } catch (const SpeechError& e) {
            return e.message();
        }
    }

private Q_SLOTS:
    void initTestCase() { m_server = std::make_unique<TestServerProcess>(); }
    void cleanupTestCase() { m_server.reset(); }
    void init()
    {
        m_server->reset();
        m_home = std::make_unique<test::TempHome>();
    }
    void cleanup() { m_home.reset(); }

    void bodyAndTimeLimit_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QByteArray>("timeout");
        QTest::newRow("30 seconds of audio") << 960044 << QByteArray("65");
        QTest::newRow("one byte more") << 960045 << QByteArray("180");
        QTest::newRow("tiny") << 44 << QByteArray("65");
    }
    void bodyAndTimeLimit()
    {
        QFETCH(int, bytes);
        QFETCH(QByteArray, timeout);
        QByteArray wav(bytes, '\0');
        wav.replace(0, 4, "RIFF");
        QCOMPARE(transcriber("elevenlabs")->transcribe(wav), QString("테스트 전사입니다."));
        const auto r = m_server->requests().last();
        QCOMPARE(r.path, QByteArray("/v1/speech/transcribe"));
        QCOMPARE(r.header("X-Quillorbit-Timeout"), timeout);
        const Json body = r.json();
        QCOMPARE(body["provider"], Json("elevenlabs"));
        QCOMPARE(body["model"], Json("scribe-model"));
        QCOMPARE(QByteArray::fromStdString(body["audio"].get<std::string>()), wav.toBase64());
        QCOMPARE(body["language"], Json("auto"));
        QCOMPARE(body["allow_logging"], Json(true));
    }

    void preferencesTravel()
    {
        transcriber("openrouter", {QStringLiteral("ko"), false})->transcribe("RIFF");
        const Json body = m_server->requests().last().json();
        QCOMPARE(body["language"], Json("ko"));
        QCOMPARE(body["allow_logging"], Json(false));
    }

    void unsupportedProvider()
    {
        QCOMPARE(speechFailure([&] { transcriber("whisper-local"); }), QString("지원하지 않는 음성 연결입니다."));
    }

    void geminiReplies_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("expected"); // the text, or the malformed message
        QTest::newRow("silence") << QByteArray(R"({"candidates": [{"finishReason": "STOP"}]})") << "";
        QTest::newRow("blocked silence")
            << QByteArray(R"({"candidates": [{"finishReason": "STOP"}], "promptFeedback": {"blockReason": "SAFETY"}})") << kMalformed;
        QTest::newRow("thoughts skipped, parts joined")
            << QByteArray(R"({"candidates": [{"finishReason": "STOP", "content": {"parts": [{"text": "생각", "thought": true},)"
                          R"( {"text": " 안녕 "}, {"audioTranscription": {"text": "하세요 "}}]}}]})")
            << "안녕 하세요";
        QTest::newRow("no finish reason") << QByteArray(R"({"candidates": [{"content": {"parts": [{"text": "네"}]}}]})") << "네";
        QTest::newRow("other finish reason with text")
            << QByteArray(R"({"candidates": [{"finishReason": "MAX_TOKENS", "content": {"parts": [{"text": "일부"}]}}]})") << kMalformed;
        QTest::newRow("only thoughts")
            << QByteArray(R"({"candidates": [{"content": {"parts": [{"text": "x", "thought": true}]}}]})") << kMalformed;
        QTest::newRow("part without text") << QByteArray(R"({"candidates": [{"content": {"parts": [{"inlineData": 1}]}}]})") << "";
        QTest::newRow("text not text") << QByteArray(R"({"candidates": [{"content": {"parts": [{"text": 5}]}}]})") << kMalformed;
        QTest::newRow("no candidates") << QByteArray(R"({"candidates": []})") << kMalformed;
        QTest::newRow("not a mapping") << QByteArray(R"(["text"])") << kMalformed;
    }
    void geminiReplies()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, expected);
        m_server->script({{"path", "/v1/speech/transcribe"}, {"json", {{"data", Json::parse(data.toStdString())}}}});
        QCOMPARE(transcriptOrFailure("google_cloud"), expected);
    }

    void plainReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected");
        QTest::newRow("trimmed") << QByteArray(R"({"data": {"text": "  안녕하세요 "}})") << "안녕하세요";
        QTest::newRow("text not text") << QByteArray(R"({"data": {"text": null}})") << kMalformed;
        QTest::newRow("no data") << QByteArray(R"({"text": "x"})") << kMalformed;
    }
    void plainReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        m_server->script({{"path", "/v1/speech/transcribe"}, {"json", Json::parse(reply.toStdString())}});
        QCOMPARE(transcriptOrFailure("elevenlabs"), expected);
    }

    void relayFailuresBecomeSpeechErrors_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("busy") << QByteArray(R"({"status": 429, "json": {"error": "too_many_requests"}})") << "too_many_requests"
                              << "동시 작업이 많습니다. 진행 중인 작업이 끝난 뒤 다시 시도하세요.";
        QTest::newRow("dropped") << QByteArray(R"({"drop": "before_response"})") << "outcome_unknown"
                                 << "서버 처리 결과를 확인할 수 없습니다. 추가 자동 시도는 중단했습니다. 상태를 확인하거나 새 시도를 시작하세요.";
    }
    void relayFailuresBecomeSpeechErrors()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, code);
        QFETCH(QString, message);
        Json spec = Json::parse(answer.toStdString());
        spec["path"] = "/v1/speech/transcribe";
        m_server->script(spec);
        auto t = transcriber("elevenlabs");
        try {
            t->transcribe("RIFF");
            QFAIL("no failure");
        } catch (const SpeechError& e) {
            const QString id = QString::fromLatin1(m_server->requests().last().header("X-Quillorbit-Request-ID"));
            QCOMPARE(e.message(), message + " (요청 " + id + ")");
            QCOMPARE(e.code(), std::optional<QString>(code));
            QCOMPARE(e.requestId(), std::optional<QString>(id));
        }
        QCOMPARE(m_server->requests(false).size(), 1); // a transcription is never sent twice
    }
};

QTEST_GUILESS_MAIN(TestRelayTranscriber)
#include "test_relay_transcriber.moc"
