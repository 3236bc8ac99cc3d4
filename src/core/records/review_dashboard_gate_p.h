#pragma once
// The review dashboard's listener: at most a few connections at once, each
// behind a gate that checks its requests' heads (size, Host, token, body
// length) before the request reader gets the connection. Only the
// dashboard's server uses it.

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>

namespace qo::records::review {

inline constexpr const char* SERVER_NAME = "QuillorbitReview/1";
inline constexpr const char* SESSION_PATH = "/api/session";

// Same length and every byte compared, so the time taken tells nothing.
bool same_secret(const QByteArray& given, const QByteArray& expected);

// Accepts no more than CONNECTION_LIMIT connections at once and puts a gate
// in front of each; the request reader gets a connection once its gate lets
// it through.
class GatedListener final : public QTcpServer {
public:
    explicit GatedListener(QByteArray token) : m_token(std::move(token)) {}
    ~GatedListener() override
    {
        for (const qintptr descriptor : m_waiting)
            ::close(int(descriptor));
    }

    void handOver(QTcpSocket* socket)
    {
        addPendingConnection(socket);
        Q_EMIT newConnection();
    }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void serve(qintptr descriptor);
    void slotFreed();

    QByteArray m_token;
    int m_open = 0;
    // Accepted beyond the limit: served in order as slots free up.
    std::deque<qintptr> m_waiting;
    bool m_toldForeign = false;
};

} // namespace qo::records::review
