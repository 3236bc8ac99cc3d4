#pragma once
// Starts the loopback test server (qo_test_server) as a child process on a
// free port and drives it. Link `qo_test_server_process`.
//
//   qo::test::TestServerProcess server;            // started, or the test fails
//   RelayClient client(token, deviceId, server.baseUrl());
//   server.script({{"path", "/v1/ai/generate"}, {"status", 503},
//                  {"json", {{"error", "provider_busy"}}}});
//   ... call the client ...
//   auto sent = server.requests();                   // what the server received
//   QCOMPARE(sent.last().header("X-Quillorbit-Stage"), "capture");
//
// Scripted answers (script()) are queued; each request outside /__control/
// takes the first queued answer whose filters match, else the default
// routes answer it. Members of one scripted answer (all optional):
//   match:   "method" ("POST"), "path" (exact), "path_prefix";
//            "times" how many requests it answers (default 1, 0 = every one)
//   answer:  "status" (default 200), "headers" {name: value},
//            one body of "json" (any value, sent compact as application/json),
//            "body" (text), "body_base64", or "body_size" N with "body_fill"
//            (N bytes repeating the fill, default "x");
//            "default": true starts from the default route's answer (then the
//            fields above override it), e.g. a delayed but normal reply
//   faults:  "delay_ms" before anything is sent; "after_headers_delay_ms"
//            between headers and body; "mid_body_delay_ms" after half the
//            body; "drop": "before_response" (close without answering),
//            "reset" (RST instead of FIN), "after_headers", "mid_body";
//            "content_length" N announces N bytes whatever is sent (a larger
//            N truncates the body and closes); "chunked": true;
//            "raw" text sent verbatim instead of an HTTP response, then close
//   relay:   "request_status" (text) is what GET /v1/requests/<id> answers
//            afterwards for the answered request's X-Quillorbit-Request-ID
//            (a default-route generation records "completed"; an unknown
//            id answers 404 not_found; script /v1/requests/ itself for
//            wrong shapes or delays)
//
// Default routes (state in default_routes.cpp, changed with patchState()):
//   relay   /v1/ai/generate, /v1/capabilities, /v1/requests/<id>,
//           /v1/speech/transcribe, /v1/medications/query: need a bearer
//           token (any, or one of state.relay.tokens); answers {"data": ...}
//           in the shapes the client reads (Gemini candidates, search steps).
//           A permit query answers {"data": {operation, params, body: {items}}}
//           with state.relay.medication_rows.item_name[<name>] or
//           .item_seq[<number>] when scripted, else state.relay.medications.
//   account /v1/account/login|logout|me|public with state.account.users.
//   admin   /admin/accounts/self-access, /admin/prompts/changes with
//           state.admin.token.
//   release /v1/releases/latest?channel= (state.releases.latest[channel],
//           else 404 release_not_found) and asset paths from
//           state.releases.assets[path] (base64) or, for large ones, the
//           file named by state.releases.asset_files[path]; need an update token.
//   prompts /v2/prompts/... a small in-memory personal/official store with
//           member-token checks and 409 conflicts: state.prompts holds the
//           head (`personal`), every stored revision (`versions`), the
//           deletion/restore `generation` with its `events`, the `trash`
//           rows (with the deleted entry), the answered management
//           `operations` (a repeated operation_id gets the same answer) and,
//           when given, the review's `modes` rows as `review_modes`.
//
// Realtime speech (/v1/speech/realtime, a WebSocket upgrade): setRealtime(spec)
// scripts every following stream, realtimeSessions() lists each handshake
// (target, query, headers in order, "accepted") with its "messages" (each
// {time_ms, message} or {time_ms, raw}; audio messages carry "audio_size"
// and "silent" in place of the audio unless "keep_audio"). Spec members:
//   "status" N (refuse the handshake with this HTTP answer, script fields apply),
//   "ready": "auto" | "never" | "twice", "ready_delay_ms",
//   "before_ready" / "after_ready": text frames (strings sent verbatim,
//   other JSON compact), "oversized_chars" N (a partial of N characters),
//   "partial_every" / "final_every" N audio messages, "on_finish": "done" |
//   "close" | "error" | "ignore" ("done_delay_ms", "error_code"),
//   "close_after_ms".
//
// Connection refused: point a client at http://127.0.0.1:<unusedPort()>.
// TLS failures: TestServerProcess(TestServerProcess::Tls) serves https with a
// self-signed certificate (a certificate failure for every client); and a
// plain server spoken to with "https://" closes the connection at the
// handshake.

#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>

namespace qo::test {

struct RecordedRequest {
    qint64 seq = 0;
    qint64 timeMs = 0; // when the server read it, from server start
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path;
    QByteArray query;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order sent
    QByteArray body;       // empty when fetched without bodies
    qint64 bodySize = 0;   // always the size received
    QByteArray answeredBy; // "script" or "default"

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when missing
    bool hasHeader(const QByteArray& name) const;
    Json json() const; // the body parsed; null when it is not JSON
};

class TestServerProcess {
public:
    enum Mode { Plain, Tls };
    // Starts the server; a server that does not start fails the test with a
    // thrown std::runtime_error.
    explicit TestServerProcess(Mode mode = Plain);
    ~TestServerProcess();
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    QString baseUrl() const { return m_baseUrl; } // "http://127.0.0.1:<port>" ("https://" in Tls mode)
    quint16 port() const { return m_port; }

    // Queues one scripted answer, or each element of a JSON array.
    void script(const Json& answers);
    void clearScript();
    int pendingAnswers();

    Json state();
    void patchState(const Json& mergePatch); // JSON merge patch of the default-route state
    // Forgets the script and the request log; also the state unless keepState.
    void reset(bool keepState = false);

    // Requests received since the last reset (with bodies unless told not to).
    QList<RecordedRequest> requests(bool withBodies = true);
    // Waits until at least `count` requests were received; false on time-out
    // (a deadline for a loaded machine: it costs nothing when they come early).
    bool waitForRequests(int count, int timeoutMs = 60000);

    void setRealtime(const Json& spec);
    Json realtimeSessions();

    void stop();

    // A loopback port nobody listens on (for refused connections).
    static quint16 unusedPort();
    static QString executable();

private:
    Json call(const QByteArray& method, const QByteArray& target, const Json& body = Json());

    QProcess m_process;
    Mode m_mode = Plain;
    QString m_baseUrl;
    quint16 m_port = 0;
};

} // namespace qo::test
