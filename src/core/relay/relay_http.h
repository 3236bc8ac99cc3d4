#pragma once
// One persistent HTTP session (a keep-alive connection pool) used
// synchronously: send() runs a local event loop until the reply is complete
// or a limit passes. Internal to the relay area.

#include "core/relay/transport_diagnostics.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QThread;

namespace qo::relay {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpReply {
    int status = 0;
    HeaderList headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// Exactly one of the two is set.
struct HttpOutcome {
    std::optional<HttpReply> reply;
    std::optional<TransportFailure> failure;
};

class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one request. connectMs limits the time until the connection is
    // established; readMs the time without any progress after that. A
    // redirect is never followed: a 3xx reply is returned like any other.
    HttpOutcome send(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                     const std::optional<QByteArray>& body, int connectMs, qint64 readMs);

    // Drops the pooled connections.
    void close();

private:
    QNetworkAccessManager* manager();

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QThread* m_managerThread = nullptr;
};

} // namespace qo::relay
