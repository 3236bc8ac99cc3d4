#pragma once
// A loopback HTTP/1.1 server that stands in for the relay, account, release,
// administrator and prompt services. Every request outside /__control/ is
// logged and answered by the first matching scripted answer, else by the
// default routes. See tests/support/test_server_process.h for the control API.

#include "default_routes.h"
#include "http_message.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace qo::testserver {

class TestServer : public QObject {
    Q_OBJECT
public:
    explicit TestServer(QObject* parent = nullptr);
    ~TestServer() override;
    // Serve TLS with this certificate and key (before listen()); plain http otherwise.
    bool useTls(const QString& certificatePath, const QString& keyPath);
    bool listen(const QHostAddress& address, quint16 port);
    QString baseUrl() const;

    // Handles one complete request; the answer is sent by the connection.
    HttpAnswer handle(const HttpRequest& request);

    // A realtime handshake: the 101 answer and the endpoint that takes the
    // connection over, or (refused by the script) nullptr and the answer.
    class RealtimeEndpoint* openRealtime(const HttpRequest& request, QTcpSocket* socket, QObject* owner,
                                         HttpAnswer& refusal);

private:
    struct Scripted {
        QByteArray method;
        QByteArray path;
        QByteArray pathPrefix;
        int times = 1; // 0 = unlimited
        Json spec;
    };

    void onNewConnection();
    HttpAnswer control(const HttpRequest& request);
    HttpAnswer fromScript(const Json& spec, const HttpRequest& request);
    void logRequest(const HttpRequest& request, const char* answeredBy);
    static Scripted parseScripted(const Json& spec);

    std::unique_ptr<QTcpServer> m_server;
    std::set<class QThread*> m_threads; // each plain connection's own thread
    bool m_tls = false;
    QElapsedTimer m_clock;
    DefaultRoutes m_routes;
    std::deque<Scripted> m_script;
    Json m_log = Json::array();
    // Each logged request's body, base64-encoded only when the log is read.
    std::vector<QByteArray> m_bodies;
    Json m_realtimeSpec = Json::object();
    std::vector<std::shared_ptr<Json>> m_realtimeLog;
    qint64 m_seq = 0;
};

} // namespace qo::testserver
