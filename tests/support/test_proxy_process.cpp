/*
 * Runs the proxy as a child process and turns its standard output into values for tests. The
 * constructor blocks until the first line, the address, has arrived; the lines after it are JSON
 * log entries that requests collects. The child's lifetime hangs on its standard input, which the
 * destructor closes to end it.
 */
#include "test_proxy_process.h"

#include "utils/json.h"

#include <QDeadlineTimer>

#include <stdexcept>

namespace qo::test {

namespace {

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(QString(QStringLiteral("test proxy: ") + what).toStdString());
}

} // namespace

QString TestProxyProcess::executable() { return QStringLiteral(QO_TEST_PROXY_EXE); }

TestProxyProcess::TestProxyProcess(Mode mode, const QString& credentials)
{
    // Error output goes straight to the test's own, which keeps the output channel for the address
    // and the log.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setReadChannel(QProcess::StandardOutput);
    QStringList arguments = {"--port", "0", "--exit-on-stdin-eof"};
    if (mode == Refuse)
        arguments << "--refuse";
    else if (mode == Drop)
        arguments << "--drop";
    else if (mode == RequireBasic)
        arguments << "--require-basic" << credentials;
    else if (mode == RequireNtlm)
        arguments << "--require-ntlm" << credentials;
    m_process.start(executable(), arguments);
    if (!m_process.waitForStarted(20000))
        fail("could not start " + executable());
    QDeadlineTimer deadline(30000);
    while (!m_process.canReadLine()) {
        // A child that exits early ends the wait at once instead of using up the 30 seconds.
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            fail("no address printed");
        m_process.waitForReadyRead(200);
    }
    m_url = QString::fromUtf8(m_process.readLine()).trimmed();
    m_port = quint16(m_url.section(':', -1).toUInt());
    // Text without a number after its last colon gives port 0 and is rejected.
    if (m_port == 0)
        fail("unexpected address line " + m_url);
}

TestProxyProcess::~TestProxyProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel();
    // Killed only if it hasn't ended five seconds after its input closed.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QList<ProxyRequest> TestProxyProcess::requests()
{
    // The proxy logs a request before it answers it, so by the time a client
    // call returned its line is written; a short wait collects it.
    m_process.waitForReadyRead(200);
    while (m_process.canReadLine()) {
        const auto parsed = json::tryParse(m_process.readLine().trimmed());
        if (!parsed || !parsed->is_object())
            continue;
        ProxyRequest r;
        r.line = QByteArray::fromStdString(parsed->value("line", std::string()));
        r.proxyAuthorization = QByteArray::fromStdString(parsed->value("proxy_authorization", std::string()));
        r.answer = QByteArray::fromStdString(parsed->value("answer", std::string()));
        // Lines can be read from the process once, so entries are kept and each call returns the
        // full list since the start.
        m_seen << r;
        if (!m_process.canReadLine())
            m_process.waitForReadyRead(50);
    }
    return m_seen;
}

} // namespace qo::test
