// Whitelisting, failure classification, detail-pane lines and the log line of
// transport diagnostics.
#include "core/relay/transport_diagnostics.h"
#include "temp_home.h"
#include "utils/logging.h"

#include <QDir>
#include <QtTest>

#include <cerrno>

using namespace qo;
using namespace qo::relay;

namespace {

// Follows transport diagnostics from raw data to what a user or a log reader sees.
// safe_diagnostic() filters JSON down to known fields and values, and exception_detail() builds a
// category and a chain from a TransportFailure. diagnostic_lines() turns a diagnostic into display
// text, and log_diagnostic() writes the filtered form to the log files. Most of the tests compare
// plain values; the log test also needs a temporary home and a running logger, which it shuts down
// before reading the files.
Json j(const char* text) { return Json::parse(text); }

// Builds one link of a failure chain. The optional numbers go by position as errno, Windows error
// and certificate verify code, so item("OSError", {}, 10061) sets the Windows error alone.
FailureItem item(const char* type, std::optional<int> err = {}, std::optional<int> win = {},
                 std::optional<int> verify = {})
{
    return FailureItem{QString::fromLatin1(type), err, win, verify};
}

} // namespace

// The QList<FailureItem> test column is stored through QMetaType. The macro has to stand at global
// scope, outside the namespace above.
Q_DECLARE_METATYPE(qo::relay::FailureItem)

class TestTransportDiagnostics : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void safeDiagnostic_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("not a mapping") << QByteArray("[1, 2]") << QByteArray("{}");
        QTest::newRow("boolean status dropped")
            << QByteArray(R"({"http_status": true, "elapsed_ms": 12})") << QByteArray(R"({"elapsed_ms": 12})");
        // Numbers have to be JSON integers: 200.0 is dropped although it is whole, and "12" is not
        // converted.
        QTest::newRow("float and text numbers dropped")
            << QByteArray(R"({"http_status": 200.0, "elapsed_ms": "12", "worker_exit_code": 3})")
            << QByteArray(R"({"worker_exit_code": 3})");
        // An unlisted error code is replaced, not dropped, so the record still says that something
        // failed without repeating the text. An empty code means no error and is dropped, as a
        // later row shows.
        QTest::newRow("unknown error code")
            << QByteArray(R"({"error_code": "Bearer abc123"})") << QByteArray(R"({"error_code": "unknown_error"})");
        QTest::newRow("non-text error code") << QByteArray(R"({"error_code": 5})")
                                             << QByteArray(R"({"error_code": "unknown_error"})");
        QTest::newRow("empty error code dropped") << QByteArray(R"({"error_code": ""})") << QByteArray("{}");
        QTest::newRow("provider codes kept")
            << QByteArray(R"({"error_code": "provider_http_503_image"})")
            << QByteArray(R"({"error_code": "provider_http_503_image"})");
        // The code has the right form, but 603 lies outside the accepted status numbers, so it is
        // treated like any unknown code.
        QTest::newRow("provider code out of range")
            << QByteArray(R"({"error_code": "provider_http_603"})") << QByteArray(R"({"error_code": "unknown_error"})");
        QTest::newRow("ids and enumerations")
            << QByteArray(R"({"request_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "edge_trace_id": "8a3b2c1d4e5f6a7b-ICN",)"
                          R"( "stage": "save", "category": "dns", "exception": "ReadTimeout", "connection_recovery": "failed"})")
            << QByteArray(R"({"request_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "edge_trace_id": "8a3b2c1d4e5f6a7b-ICN",)"
                          R"( "stage": "save", "category": "dns", "exception": "ReadTimeout", "connection_recovery": "failed"})");
        // Each field is tested against its own form or list, and a value that does not fit takes
        // its key with it. Keys that are not listed, here message and token, go whatever they
        // hold.
        QTest::newRow("free text removed")
            << QByteArray(R"({"request_id": "patient Kim", "edge_trace_id": "short", "stage": "환자", "category": "x",)"
                          R"( "exception": "SecretError", "connection_recovery": "maybe", "message": "환자 이름", "token": "t"})")
            << QByteArray("{}");
        // Three entries become two. The plain string is dropped, MyError becomes the neutral label
        // Exception, and the unlisted detail and the boolean verify_code are removed from their
        // entries.
        QTest::newRow("chain items")
            << QByteArray(R"({"exception_chain": [{"type": "ConnectionError", "errno": 111, "detail": "x"},)"
                          R"( "not a mapping", {"type": "MyError", "winerror": 10061, "verify_code": true}]})")
            << QByteArray(R"({"exception_chain": [{"type": "ConnectionError", "errno": 111}, {"type": "Exception", "winerror": 10061}]})");
        // Attempts are kept from the front, so the third one is lost. An attempt may not hold
        // attempts of its own, which keeps the result one level deep.
        QTest::newRow("three attempts cut to two, no nesting")
            << QByteArray(R"({"connection_attempts": [{"elapsed_ms": 1, "connection_attempts": [{}]}, {"elapsed_ms": 2}, {"elapsed_ms": 3}]})")
            << QByteArray(R"({"connection_attempts": [{"elapsed_ms": 1}, {"elapsed_ms": 2}]})");
    }
    void safeDiagnostic()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Both sides are parsed and dumped again, so spacing in the rows does not matter.
        // Comparing text also tells 1 from 1.0, which JSON equality would take as the same.
        QCOMPARE(QByteArray::fromStdString(safe_diagnostic(Json::parse(input.toStdString())).dump()),
                 QByteArray::fromStdString(Json::parse(expected.toStdString()).dump()));
    }

    void chainCutToTwelve()
    {
        Json chain = Json::array();
        for (int i = 0; i < 20; ++i)
            chain.push_back({{"type", "OSError"}, {"errno", i}});
        QCOMPARE(safe_diagnostic({{"exception_chain", chain}})["exception_chain"].size(), size_t(12));

        TransportFailure failure;
        for (int i = 0; i < 20; ++i)
            failure.chain << item("OSError", i);
        // The limit of twelve holds on both routes: for a chain that arrives as JSON, checked
        // above, and for one built from a TransportFailure, checked here.
        QCOMPARE(exception_detail(failure)["exception_chain"].size(), size_t(12));
    }

    void exceptionDetail_data()
    {
        QTest::addColumn<QList<FailureItem>>("chain");
        QTest::addColumn<QString>("category");
        // The whole chain is searched: the outer ConnectionError alone would give "connection",
        // but the number on the inner link makes it more exact.
        QTest::newRow("refused by windows number")
            << QList<FailureItem>{item("ConnectionError"), item("OSError", {}, 10061)} << "connection_refused";
        QTest::newRow("refused by errno") << QList<FailureItem>{item("OSError", ECONNREFUSED)} << "connection_refused";
        // The kind of failure decides, not its place in the chain. The reset comes first here, yet
        // the certificate problem is reported.
        QTest::newRow("certificate wins over reset")
            << QList<FailureItem>{item("ConnectionResetError", ECONNRESET), item("SSLCertVerificationError", {}, {}, 20)}
            << "tls_certificate";
        // A verify code is enough to turn a plain SSLError, which gives "tls" in a later row, into
        // a certificate failure.
        QTest::newRow("verify code alone") << QList<FailureItem>{item("SSLError", {}, {}, 18)} << "tls_certificate";
        QTest::newRow("dns") << QList<FailureItem>{item("ConnectionError"), item("NameResolutionError")} << "dns";
        QTest::newRow("proxy") << QList<FailureItem>{item("ProxyError")} << "proxy_connection";
        QTest::newRow("peer closed") << QList<FailureItem>{item("ConnectionError"), item("RemoteDisconnected")}
                                     << "connection_reset";
        QTest::newRow("broken pipe errno") << QList<FailureItem>{item("OSError", EPIPE)} << "connection_reset";
        QTest::newRow("aborted") << QList<FailureItem>{item("OSError", {}, 10053)} << "connection_aborted";
        QTest::newRow("connect timeout") << QList<FailureItem>{item("ConnectTimeout")} << "connect_timeout";
        QTest::newRow("read timeout") << QList<FailureItem>{item("ReadTimeout")} << "read_timeout";
        // The two named timeouts above say which phase ran out; a bare ETIMEDOUT does not, so it
        // gets the general category.
        QTest::newRow("other timeout") << QList<FailureItem>{item("OSError", ETIMEDOUT)} << "timeout";
        QTest::newRow("tls") << QList<FailureItem>{item("SSLError")} << "tls";
        QTest::newRow("connection") << QList<FailureItem>{item("ConnectionError")} << "connection";
        // Failures while reading or decoding a reply have no category of their own and end in the
        // fallback "transport".
        QTest::newRow("broken body") << QList<FailureItem>{item("ChunkedEncodingError"), item("IncompleteRead")}
                                     << "transport";
        QTest::newRow("not json") << QList<FailureItem>{item("JSONDecodeError")} << "transport";
    }
    void exceptionDetail()
    {
        QFETCH(QList<FailureItem>, chain);
        QFETCH(QString, category);
        TransportFailure failure;
        failure.chain = chain;
        const Json detail = exception_detail(failure);
        QCOMPARE(QString::fromStdString(detail["category"].get<std::string>()), category);
        // The rows stay below the limit of twelve, so each link has to come through, unknown types
        // included.
        QCOMPARE(detail["exception_chain"].size(), size_t(chain.size()));
    }

    void unknownTypeLabel()
    {
        TransportFailure failure;
        failure.chain = {item("PatientNameLeak")};
        QCOMPARE(exception_detail(failure)["exception_chain"][0]["type"], Json("Exception"));
        // The list of labels is pinned by its size, so adding or removing a label means changing
        // this number too.
        QCOMPARE(failure_type_labels().size(), 28);
    }

    void detailLines_data()
    {
        QTest::addColumn<QByteArray>("diagnostic");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("reply received")
            << QByteArray(R"({"http_status": 200, "elapsed_ms": 812})") << QStringList{"통신 1: 응답 수신 · HTTP 200 · 812ms"};
        // Zero is read differently in the two fields: status 0 means no HTTP reply and shows as a
        // dash, while 0 ms is a real measurement and is printed. With no category, the error code
        // serves as the label.
        QTest::newRow("zero status and zero elapsed")
            << QByteArray(R"({"http_status": 0, "elapsed_ms": 0, "error_code": "outcome_unknown"})")
            << QStringList{"통신 1: outcome_unknown · HTTP - · 0ms"};
        // Without a category or an error code the line reads as a received reply, even when
        // nothing else is known.
        QTest::newRow("nothing known") << QByteArray("{}") << QStringList{"통신 1: 응답 수신 · HTTP - · -ms"};
        // Attempts are numbered from 1, each followed by its own cause or trace line, and the
        // recovery result comes last. The first attempt has both a category and an error code, and
        // the category supplies the label.
        QTest::newRow("recovered")
            << QByteArray(R"({"connection_recovery": "succeeded", "connection_attempts": [)"
                          R"({"category": "connection_refused", "elapsed_ms": 3, "error_code": "transport_network_error",)"
                          R"( "exception_chain": [{"type": "ConnectionError"}, {"type": "ConnectionRefusedError", "errno": 111, "winerror": 10061}]},)"
                          R"({"http_status": 200, "elapsed_ms": 40, "edge_trace_id": "8a3b2c1d4e5f6a7b-ICN"}]})")
            << QStringList{"통신 1: 연결 거부 · HTTP - · 3ms",
                           "원인: ConnectionError → ConnectionRefusedError (errno=111, winerror=10061)",
                           "통신 2: 응답 수신 · HTTP 200 · 40ms", "엣지 네트워크 추적 ID: 8a3b2c1d4e5f6a7b-ICN",
                           "동일 요청 연결 복구: 성공"};
        QTest::newRow("deadline")
            << QByteArray(R"({"connection_recovery": "deadline_exhausted", "connection_attempts": [{"category": "read_timeout", "elapsed_ms": 5}]})")
            << QStringList{"통신 1: 응답 대기 시간 초과 · HTTP - · 5ms", "동일 요청 연결 복구: 남은 시간 부족"};
    }
    void detailLines()
    {
        QFETCH(QByteArray, diagnostic);
        QFETCH(QStringList, lines);
        QCOMPARE(diagnostic_lines(Json::parse(diagnostic.toStdString())), lines);
    }

    void logLineIsWhitelistedWhileStorageIsOff()
    {
        // The temporary home has to exist before the logger is set up, since the log files are
        // read from beneath it.
        test::TempHome home;
        log::setup_logger();
        log_diagnostic(j(R"({"request_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "http_status": 502,)"
                         R"( "error_code": "provider_http_502", "patient": "홍길동", "stage": "capture"})"));
        log_diagnostic(j(R"({"http_status": 200, "elapsed_ms": 7})"));
        // Shutting the logger down first ensures that both lines are in the files before they are
        // read.
        log::shutdown_logger();
        const QByteArray main = test::readFile(home.baseDir() + "/logs/quillorbit.log");
        const QByteArray errors = test::readFile(home.baseDir() + "/logs/error.log");
        // Keys are written in a fixed order, not in the order given: request_id came first in the
        // input but follows http_status here.
        const QByteArray first = "Relay diagnostic: {\"http_status\": 502, \"request_id\": "
                                 "\"0f8fad5b-d9cb-469f-a165-70867728950e\", \"stage\": \"capture\", \"error_code\": "
                                 "\"provider_http_502\"}";
        QVERIFY2(main.contains(first), main.constData());
        QVERIFY(main.contains("Relay diagnostic: {\"http_status\": 200, \"elapsed_ms\": 7}"));
        QVERIFY(errors.contains(first)); // an error code makes it an ERROR line
        QVERIFY(!errors.contains("\"elapsed_ms\": 7"));
        QVERIFY(!main.contains("patient") && !main.contains("홍길동"));
        // The message text is filtered by diagnostic_message() itself, so x is gone even when no
        // logger is involved.
        QCOMPARE(diagnostic_message(j(R"({"http_status": 200, "x": 1})")), QString("Relay diagnostic: {\"http_status\": 200}"));
    }
};

QTEST_GUILESS_MAIN(TestTransportDiagnostics)
#include "test_transport_diagnostics.moc"
