/*
 * Runs the test server as a child process and steers it over its own HTTP control routes. The
 * constructor starts the executable and blocks until it has printed its address, from which the
 * port is taken. Every later operation goes through call(), which opens a new connection, sends
 * one request and returns the parsed JSON reply. Failures to start or to complete a control call
 * are thrown as std::runtime_error, so a test stops at the cause.
 */
#include "test_server_process.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>

namespace qo::test {

namespace {

// Never returns, so callers carry on after their check without an else branch.
[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(QString(QStringLiteral("test server: ") + what).toStdString());
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

Json RecordedRequest::json() const
{
    auto parsed = json::tryParse(body);
    // A body that is not JSON gives a null value instead of an error.
    return parsed ? *parsed : Json();
}

QString TestServerProcess::executable() { return QStringLiteral(QO_TEST_SERVER_EXE); }

TestServerProcess::TestServerProcess(Mode mode) : m_mode(mode)
{
    // Keeps the server's error output away from the address line read from standard output; it is
    // used for the message when startup fails.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    // Large transparent pages for the server's heap: a fresh 4 KB page costs
    // tens of microseconds on a virtual machine, which made a few megabytes
    // of uploads the server's time rather than the client's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString tunables = environment.value(QStringLiteral("GLIBC_TUNABLES"));
    // The variable is a colon-separated list, so settings already present are kept and this one is
    // appended.
    environment.insert(QStringLiteral("GLIBC_TUNABLES"),
                       (tunables.isEmpty() ? QString() : tunables + u':') + QStringLiteral("glibc.malloc.hugetlb=1"));
    m_process.setProcessEnvironment(environment);
    // Port 0 lets the system pick a free port, so servers can run side by side. The last flag ties
    // the server's life to this process's end of the pipe, which stop() relies on.
    QStringList arguments = {"--port", "0", "--exit-on-stdin-eof"};
    if (mode == Tls)
        arguments << "--tls";
    m_process.start(executable(), arguments);
    if (!m_process.waitForStarted(20000))
        fail("could not start " + executable());
    QDeadlineTimer deadline(30000);
    // Waits for a complete line, as part of the address may arrive first. Looking at the process
    // state as well ends the wait early if the server dies, without using up the 30 seconds.
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            fail("no address printed: " + QString::fromUtf8(m_process.readAllStandardError()));
        m_process.waitForReadyRead(200);
    }
    m_baseUrl = QString::fromUtf8(m_process.readLine()).trimmed();
    m_port = quint16(m_baseUrl.section(':', -1).toUInt());
    if (m_port == 0)
        fail("unexpected address line " + m_baseUrl);
}

TestServerProcess::~TestServerProcess() { stop(); }

// May be called more than once; the destructor calls it again. Closing standard input asks the
// server to exit by itself, and kill() follows only if that takes over 5 seconds.
void TestServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

quint16 TestServerProcess::unusedPort()
{
    // Bind, note the port, release it: nothing else listens there right after.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        fail("cannot find a free port");
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Blocks the calling thread and needs no event loop, because it uses the socket's waitFor
// functions. Anything but a 200 status with a JSON body is thrown as a failure, so callers can use
// the result unchecked.
Json TestServerProcess::call(const QByteArray& method, const QByteArray& target, const Json& body)
{
    QSslSocket socket;
    if (m_mode == Tls) {
        socket.setPeerVerifyMode(QSslSocket::VerifyNone); // the server's own self-signed certificate
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        if (!socket.waitForEncrypted(10000))
            fail("control connection failed: " + socket.errorString());
    } else {
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(10000))
            fail("control connection failed: " + socket.errorString());
    }
    const QByteArray payload = body.is_null() ? QByteArray() : json::dumpsBytes(body, json::compact(false));
    // Asking for close makes the end of the connection mark the end of the reply, so the length
    // header need not be parsed.
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    request += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
    socket.write(request);
    QByteArray reply;
    QDeadlineTimer deadline(60000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket.waitForReadyRead(200))
            reply += socket.readAll();
    }
    // Picks up bytes that arrived together with the disconnect, after which the loop no longer
    // runs.
    reply += socket.readAll();
    const qsizetype split = reply.indexOf("\r\n\r\n");
    if (split < 0)
        fail("no control reply for " + QString::fromUtf8(target));
    const QByteArray statusLine = reply.left(reply.indexOf("\r\n"));
    auto parsed = json::tryParse(reply.mid(split + 4));
    if (!statusLine.contains(" 200 ") || !parsed)
        fail("control call " + QString::fromUtf8(target) + " failed: " + QString::fromUtf8(reply.left(300)));
    return *parsed;
}

// Adds to the queue; answers already waiting stay ahead of these.
void TestServerProcess::script(const Json& answers) { call("POST", "/__control/script", {{"answers", answers}}); }

void TestServerProcess::clearScript() { call("DELETE", "/__control/script"); }

int TestServerProcess::pendingAnswers() { return call("GET", "/__control/pending").value("pending", 0); }

Json TestServerProcess::state() { return call("GET", "/__control/state"); }

// Keys missing from the patch keep their values; a null removes its key.
void TestServerProcess::patchState(const Json& mergePatch) { call("POST", "/__control/state", mergePatch); }

void TestServerProcess::reset(bool keepState) { call("POST", "/__control/reset", {{"keep_state", keepState}}); }

// The server accepts only an object here; anything else is refused with 400 and thrown by call().
void TestServerProcess::setRealtime(const Json& spec)
{
    call("POST", "/__control/realtime", spec);
}

Json TestServerProcess::realtimeSessions()
{
    return call("GET", "/__control/realtime").value("sessions", Json::array());
}

QList<RecordedRequest> TestServerProcess::requests(bool withBodies)
{
    // Leaving the bodies out keeps the reply small after large uploads; bodySize is still filled
    // in from the log.
    const Json reply = call("GET", withBodies ? "/__control/requests" : "/__control/requests?bodies=0");
    QList<RecordedRequest> out;
    for (const Json& e : reply.value("requests", Json::array())) {
        RecordedRequest r;
        r.seq = e.value("seq", qint64(0));
        r.timeMs = e.value("time_ms", qint64(0));
        r.method = QByteArray::fromStdString(e.value("method", std::string()));
        r.target = QByteArray::fromStdString(e.value("target", std::string()));
        r.path = QByteArray::fromStdString(e.value("path", std::string()));
        r.query = QByteArray::fromStdString(e.value("query", std::string()));
        r.answeredBy = QByteArray::fromStdString(e.value("answered_by", std::string()));
        r.bodySize = e.value("body_size", qint64(0));
        // Headers travel as a list of name and value pairs, which keeps their order and any
        // repeated names.
        for (const Json& h : e.value("headers", Json::array()))
            r.headers.append({QByteArray::fromStdString(h[0].get<std::string>()),
                              QByteArray::fromStdString(h[1].get<std::string>())});
        r.body = QByteArray::fromBase64(QByteArray::fromStdString(e.value("body_base64", std::string())));
        out.append(std::move(r));
    }
    return out;
}

// True once at least this many requests are in the log, counted since the last reset. The polling
// itself is not logged, so it cannot satisfy the wait.
bool TestServerProcess::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Checked before the deadline, so even a timeout of 0 looks once. Each look is a full
        // control call, which can throw and can outlast the timeout.
        if (requests(false).size() >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20); // the poll step of this condition wait: the server is another process
    }
}

} // namespace qo::test
