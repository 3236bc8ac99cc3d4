// The records the children's lines become in the tray: the AI worker's
// answer, read once and written back exactly as it came, and a captured
// page that keeps the overlay's PNG and decodes it once.

#include "core/child_io/captured_image.h"
#include "core/child_io/memory_transport.h"
#include "core/child_io/worker_answer.h"

#include <QTest>

#include <future>

using namespace qo;

// Feeds JSON lines through the answer record and an encoded picture through the page record, then
// checks both what the getters report and what can be written back. For answers, a data table
// pairs each line with its expected readings, and a separate test changes a parsed answer through
// its setters and compares the resulting bytes. For pages, the PNG text must survive unchanged
// while the pixels come from a decode that copies share. Byte comparisons make member order and
// spacing part of what is tested.
class TestChildRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void workerAnswerReadsItsLine_data()
    {
        // QFETCH and QTEST find these columns by name, so a renamed column must be renamed in the
        // test body too. Each row streams its values in this order.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("requestId");
        QTest::addColumn<bool>("namesRequest");
        QTest::addColumn<int>("exitCode"); // -1: none
        QTest::addColumn<bool>("delayed");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<QString>("callName");

        // The Korean text stands unescaped in the line and must be written back that way. Spacing
        // after commas and colons also has to match the writer's.
        QTest::newRow("answer with a call")
            << QByteArray(R"({"status": "ok", "text": "결과", "error": "", "request_id": "r-1", "prompt_identity": {"mode": "default"}, )"
                          R"("truncated": true, "function_call": {"name": "save_specimen", "args": {}}, "function_calls": [], )"
                          R"("grounding_sources": [], "diagnostics": {"model": "m"}, "exit_code": 0, "response_delayed": false})")
            << true << "결과" << "" << "" << "r-1" << true << 0 << false << true << "save_specimen";
        // A null exit_code reads as no value, hence -1, and the missing function_call yields an
        // empty name.
        QTest::newRow("failure")
            << QByteArray(R"({"status": "error", "text": "", "error": "AI worker timed out after 150s", "error_code": "outcome_unknown", )"
                          R"("exit_code": null, "request_id": "r-2", "response_delayed": true})")
            << false << "" << "AI worker timed out after 150s" << "outcome_unknown" << "r-2" << true << -1
            << true << false << "";
        // Members of the wrong type read as absent; a request id that is
        // there but not text still names a request.
        QTest::newRow("wrong types")
            << QByteArray(R"({"status": 1, "text": null, "error_code": 7, "request_id": 42, "exit_code": "0", "truncated": 1, )"
                          R"("function_call": "save_specimen"})")
            << false << "" << "" << "" << "" << true << -1 << false << false << "";
        // An empty id counts as naming no request, unlike the number 42 in the row above. The
        // members left out read as empty, false or no value.
        QTest::newRow("empty request id") << QByteArray(R"({"status": "ok", "request_id": ""})") << true << "" << ""
                                          << "" << "" << false << -1 << false << false << "";
    }

    void workerAnswerReadsItsLine()
    {
        QFETCH(QByteArray, line);
        const ai::WorkerAnswer answer = ai::WorkerAnswer::from_json(json::parse(line));
        QTEST(answer.ok(), "ok");
        QTEST(answer.text(), "text");
        QTEST(answer.error(), "error");
        QTEST(answer.error_code(), "errorCode");
        QTEST(answer.request_id(), "requestId");
        QTEST(answer.has_request_id(), "namesRequest");
        // Folding "no value" into -1 works only while no row uses -1 as a real exit code.
        QTEST(answer.exit_code().value_or(-1), "exitCode");
        QTEST(answer.response_delayed(), "delayed");
        QTEST(answer.truncated(), "truncated");
        QTEST(json::stringValue(answer.function_call(), "name"), "callName");
        // The record is the line, byte for byte.
        QCOMPARE(json::dumpsBytes(answer.to_json(), json::DumpOptions{false}), line);
    }

    // What the tray adds goes after the line's own members, and a member the
    // line already had keeps its place.
    void workerAnswerAdditionsKeepTheLinesOrder()
    {
        ai::WorkerAnswer answer = ai::WorkerAnswer::from_json(
            json::parse(QByteArray(R"({"status": "ok", "text": "t", "request_id": null, "transport": {}})")));
        // The calls run exit_code, request_id, response_delayed, transport, yet request_id and
        // transport are written first because the line already had them, even as null and {}. Only
        // the other two are appended, in call order.
        answer.set_exit_code(0);
        answer.set_request_id(QStringLiteral("r-9"));
        answer.set_response_delayed(true);
        answer.set_transport(Json{{"stage", "prepare"}});
        QCOMPARE(json::dumpsBytes(answer.to_json()),
                 QByteArray(R"({"status": "ok", "text": "t", "request_id": "r-9", "transport": {"stage": "prepare"}, )"
                            R"("exit_code": 0, "response_delayed": true})"));
        // The getters must report the values just set, not those read when the line was parsed.
        QCOMPARE(answer.request_id(), QStringLiteral("r-9"));
        QCOMPARE(answer.exit_code().value_or(-1), 0);
        QVERIFY(answer.response_delayed());
        QVERIFY(answer.transport() == (Json{{"stage", "prepare"}}));

        // A failure made in the tray has just these four members: no request id and no exit code
        // is invented.
        const ai::WorkerAnswer failed = ai::WorkerAnswer::failure(QStringLiteral("AI worker failed: x"), "worker_error");
        QCOMPARE(json::dumpsBytes(failed.to_json()),
                 QByteArray(R"({"status": "error", "text": "", "error": "AI worker failed: x", "error_code": "worker_error"})"));
        QVERIFY(!failed.ok());
        QCOMPARE(failed.error_code(), QStringLiteral("worker_error"));
    }

    void capturedImageKeepsItsPngAndDecodesOnce()
    {
        // RGB32 has no alpha and PNG is lossless, so the decoded page can be compared exactly once
        // converted back to this format.
        QImage picture(30, 20, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const QByteArray base64 = child_io::encode_image_base64(picture);
        const capture::CapturedImage page = capture::CapturedImage::from_png_base64(base64);
        QVERIFY(!page.isNull());
        QCOMPARE(page.png_base64(), base64);
        QCOMPARE(page.png_file(), QByteArray::fromBase64(base64));

        // Decoded on another thread, read here: one decode serves every copy.
        const capture::CapturedImage copy = page;
        // The lambda holds its own copy, and get() waits for the decode to end before this thread
        // reads the pixels.
        std::async(std::launch::async, [copy] { return copy.pixels(); }).get();
        QCOMPARE(page.pixels().convertToFormat(QImage::Format_RGB32), picture);
        // Two separate decodes would have equal pixels but different cache keys, so only this
        // comparison shows that the image data is shared.
        QCOMPARE(page.pixels().cacheKey(), copy.pixels().cacheKey());

        // A page built from pixels has no PNG text, and none is encoded on request.
        const capture::CapturedImage known(picture);
        QVERIFY(known.png_base64().isEmpty());
        QCOMPARE(known.pixels(), picture);

        // Having PNG text is enough to make a page non-null, even when it cannot be decoded. Code
        // that needs a picture must therefore check pixels() as well.
        const capture::CapturedImage broken = capture::CapturedImage::from_png_base64("bm90IGEgcG5n");
        QVERIFY(!broken.isNull());
        QVERIFY(broken.pixels().isNull());
        QVERIFY(capture::CapturedImage().isNull());
        QVERIFY(capture::CapturedImage(QImage()).isNull());
    }
};

// QImage works without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestChildRecords)
#include "test_child_records.moc"
