#include "core/assistant/prompt_assistant.h"

#include <QtTest>

using qo::Json;
using qo::assistant::PromptAssistantError;
using qo::assistant::check_prompt_result_error;

Q_DECLARE_METATYPE(qo::Json)

class TestPromptAssistant : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keptCaptureModels_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("kept");
        QTest::newRow("seoul") << "hospital/gemini-2.5-flash-seoul" << true;
        QTest::newRow("any hospital id") << "hospital/future-model" << true;
        QTest::newRow("bizrouter deepseek") << "bizrouter/deepseek-v4.1-flash" << true;
        QTest::newRow("bizrouter qwen") << "bizrouter/qwen-3.8-27b" << true;
        QTest::newRow("other bizrouter id") << "bizrouter/other" << false;
        QTest::newRow("openrouter deepseek") << "deepseek/deepseek-v4.1-flash" << false;
        QTest::newRow("default") << "gemini-3.7-flash" << false;
        QTest::newRow("prefix only in the middle") << "x/hospital/qwen" << false;
    }
    void keptCaptureModels()
    {
        QFETCH(QString, model);
        QFETCH(bool, kept);
        QCOMPARE(qo::assistant::keeps_capture_model(model), kept);
        QCOMPARE(QString::fromLatin1(qo::assistant::ASSISTANT_MODEL), QString("gemini-3.8-flash"));
    }

    void usableResultsPass_data()
    {
        QTest::addColumn<Json>("result");
        QTest::newRow("ok") << Json{{"status", "ok"}, {"text", "answer"}, {"function_call", nullptr}};
        QTest::newRow("empty code") << Json{{"status", "ok"}, {"error_code", ""}};
        QTest::newRow("null code") << Json{{"status", "error"}, {"error_code", nullptr}, {"text", ""}};
        QTest::newRow("null result") << Json();
    }
    void usableResultsPass()
    {
        QFETCH(Json, result);
        check_prompt_result_error(result);
    }

    void failuresRaise_data()
    {
        QTest::addColumn<Json>("result");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("requestId");
        QTest::newRow("failure text") << Json("Error: connection reset") << "Error: connection reset" << "" << "";
        QTest::newRow("own text wins, trimmed")
            << Json{{"status", "error"}, {"text", "  요청을 처리하지 못했습니다.\n"}, {"error_code", "worker_error"},
                    {"request_id", "r-1"}}
            << QString::fromUtf8("요청을 처리하지 못했습니다.") << "worker_error" << "r-1";
        QTest::newRow("relay message for the code")
            << Json{{"status", "error"}, {"text", ""}, {"error", "Error: 429"}, {"error_code", "provider_busy"}}
            << QString::fromUtf8("AI 제공자의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요.") << "provider_busy" << "";
        QTest::newRow("transient provider status")
            << Json{{"error_code", "provider_http_503"}, {"request_id", nullptr}}
            << QString::fromUtf8("AI 제공자에 일시 오류가 발생했습니다. 잠시 후 다시 시도하세요.") << "provider_http_503" << "";
        QTest::newRow("other provider status")
            << Json{{"error_code", "provider_http_429"}}
            << QString::fromUtf8("AI 제공자가 요청을 처리하지 못했습니다. 관리자에게 문의하세요.") << "provider_http_429" << "";
        QTest::newRow("unknown code")
            << Json{{"error_code", "storage_not_allowed"}, {"text", " "}}
            << QString::fromUtf8("중앙 API 서버에 연결하지 못했거나 응답이 올바르지 않습니다.") << "storage_not_allowed" << "";
    }
    void failuresRaise()
    {
        QFETCH(Json, result);
        QFETCH(QString, message);
        QFETCH(QString, code);
        QFETCH(QString, requestId);
        try {
            check_prompt_result_error(result);
            QFAIL("passed");
        } catch (const PromptAssistantError& e) {
            QCOMPARE(e.message(), message);
            QCOMPARE(e.error_code(), code);
            QCOMPARE(e.request_id(), requestId);
        }
    }
};

QTEST_GUILESS_MAIN(TestPromptAssistant)
#include "test_prompt_assistant.moc"
