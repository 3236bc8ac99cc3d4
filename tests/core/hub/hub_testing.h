#pragma once
// Small helpers shared by the hub tests: a raw socket client for input the
// real client refuses to send, descriptor counts and the peer helper process.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QProcess>
#include <QString>
#include <QFile>
#include <cstring>
#include <functional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qo::test {

#ifdef QO_HUB_TEST_PEER
inline QString hubPeerExe() { return QStringLiteral(QO_HUB_TEST_PEER); }
#endif

inline int openDescriptors() { return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).count()) - 2; }

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

struct RawReply {
    bool connected = false;
    QByteArray answer; // what came back before the server closed
    bool closed = false;
};

// Sends `data` as is; `halfClose` marks the end; `closeEarly` leaves without reading.
// Reads until the server closes; the limit is a deadline for a loaded machine.
inline RawReply rawExchange(const QString& path, const QByteArray& data, bool halfClose = true,
                            int readTimeoutMs = 60000, bool closeEarly = false)
{
    RawReply reply;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return reply;
    }
    reply.connected = true;
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, static_cast<std::size_t>(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    if (closeEarly) {
        ::close(fd);
        return reply;
    }
    QElapsedTimer clock;
    clock.start();
    char buffer[4096];
    while (clock.elapsed() < readTimeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        reply.answer.append(buffer, static_cast<qsizetype>(n));
    }
    ::close(fd);
    return reply;
}

} // namespace qo::test
