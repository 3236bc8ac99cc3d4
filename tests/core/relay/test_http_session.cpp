// The kept connection of one session: a second request reuses it, and closing
// the session ends it, whichever thread made it and whichever closes it.

#include "core/relay/relay_http.h"
#include "wait_deadline.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace qo;

namespace {

// A keep-alive HTTP/1.1 server on a thread of its own (the session's calls
// block the thread they run on): answers every request with "ok" and counts
// the connections it accepted and those the client closed.
class KeepAliveServer {
public:
    KeepAliveServer()
    {
        m_thread.start();
        QMetaObject::invokeMethod(
            m_server.get(),
            [this] {
                QObject::connect(m_server.get(), &QTcpServer::newConnection, m_server.get(), [this] { accept(); });
                m_server->listen(QHostAddress::LocalHost);
                m_port = m_server->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~KeepAliveServer()
    {
        QMetaObject::invokeMethod(m_server.get(), [this] { m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/ping").arg(m_port)); }
    int accepted() const { return m_accepted; }
    int closed() const { return m_closed; }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            ++m_accepted;
            auto pending = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, pending] {
                *pending += socket->readAll();
                qsizetype end;
                while ((end = pending->indexOf("\r\n\r\n")) >= 0) {
                    pending->remove(0, end + 4);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok");
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                ++m_closed;
                socket->deleteLater();
            });
        }
    }

    QThread m_thread;
    std::unique_ptr<QTcpServer> m_server = [this] {
        auto server = std::make_unique<QTcpServer>();
        server->moveToThread(&m_thread);
        return server;
    }();
    quint16 m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_closed{0};
};

bool answeredOk(relay::HttpSession& session, const QUrl& url)
{
    const relay::HttpOutcome outcome = session.send("GET", url, {}, std::nullopt, 5000, 5000);
    return outcome.reply && outcome.reply->status == 200 && outcome.reply->body == "ok";
}

} // namespace

class TestHttpSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keptConnection_data()
    {
        QTest::addColumn<bool>("onWorker"); // requests sent from a plain thread without an event loop
        QTest::newRow("main thread") << false;
        QTest::newRow("worker thread") << true;
    }
    void keptConnection()
    {
        QFETCH(bool, onWorker);
        KeepAliveServer server;
        auto session = std::make_unique<relay::HttpSession>();
        const auto twoRequests = [&] { return answeredOk(*session, server.url()) && answeredOk(*session, server.url()); };
        bool answered = false;
        if (onWorker) {
            // The worker ends before the session is closed: nothing of it is
            // left to delete the connection it made.
            std::thread worker([&] { answered = twoRequests(); });
            worker.join();
        } else {
            answered = twoRequests();
        }
        QVERIFY(answered);
        QCOMPARE(server.accepted(), 1);
        QCOMPARE(server.closed(), 0);

        // Closed from the main thread: the server sees the connection end.
        session.reset();
        QTRY_COMPARE_WITH_TIMEOUT(server.closed(), 1, qo::test::kWaitDeadlineMs);
        QCOMPARE(server.accepted(), 1);
    }
};

QTEST_GUILESS_MAIN(TestHttpSession)
#include "test_http_session.moc"
