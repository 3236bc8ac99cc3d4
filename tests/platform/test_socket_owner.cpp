// Who owns the other end of a loopback TCP connection: rows of the system's
// TCP tables as Linux prints them, and real connections (of another user
// when the test runs as root).
#include "platform/socket_owner.h"

#include <QtTest>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qo;
using platform::TcpEnd;

namespace {

TcpEnd end(const char* address, quint16 port)
{
    TcpEnd out;
    out.port = port;
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, address, &v4) == 1) {
        out.address[10] = out.address[11] = 0xff;
        std::memcpy(out.address.data() + 12, &v4, 4);
    } else if (::inet_pton(AF_INET6, address, &v6) == 1) {
        std::memcpy(out.address.data(), &v6, 16);
    }
    return out;
}

const QByteArray kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A listening server socket and one connection accepted on it.
struct Accepted {
    int listener = -1;
    int server = -1;
    quint16 port = 0;
    ~Accepted()
    {
        if (server >= 0)
            ::close(server);
        if (listener >= 0)
            ::close(listener);
    }
};

bool listenOnLoopback(Accepted& accepted)
{
    accepted.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(accepted.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(accepted.listener, 4) != 0 ||
        ::getsockname(accepted.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    accepted.port = ntohs(address.sin_port);
    return true;
}

} // namespace

class TestSocketOwner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The row seen from the client's side (its own end first) gives the
    // owner; the server's own row of the same connection, a listener, or a
    // connection of another port never does.
    void tableRows_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QString>("local");
        QTest::addColumn<int>("localPort");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<int>("remotePort");
        QTest::addColumn<int>("owner"); // -1: none
        const QByteArray v4 =
            kHeader +
            "   0: 0100007F:9CE7 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 69167 1 0 100 0 0 10 0\n"
            "   1: 0100007F:9CE7 0100007F:C43E 01 00000000:00000000 00:00000000 00000000     0        0 69169 1 0 20 0 0 10 -1\n"
            "   2: 0100007F:C43E 0100007F:9CE7 01 00000000:00000000 00:00000000 00000000  1000        0 69170 1 0 20 0 0 10 -1\n"
            "   3: 0100007F:C43F 0100007F:9CE7 01 00000000:00000000 00:00000000 00000000  1001        0 69171 1 0 20 0 0 10 -1\n";
        QTest::newRow("client's row") << v4 << "127.0.0.1" << 0xC43E << "127.0.0.1" << 0x9CE7 << 1000;
        QTest::newRow("another client port") << v4 << "127.0.0.1" << 0xC43F << "127.0.0.1" << 0x9CE7 << 1001;
        QTest::newRow("server's own row") << v4 << "127.0.0.1" << 0x9CE7 << "127.0.0.1" << 0xC43E << 0;
        QTest::newRow("no such connection") << v4 << "127.0.0.1" << 0xC440 << "127.0.0.1" << 0x9CE7 << -1;
        QTest::newRow("other address") << v4 << "127.0.0.2" << 0xC43E << "127.0.0.1" << 0x9CE7 << -1;
        const QByteArray v6 =
            kHeader +
            "   0: 0000000000000000FFFF00000100007F:C43E 0000000000000000FFFF00000100007F:9CE7 01 00000000:00000000 "
            "00:00000000 00000000  1002        0 69168 2 0 20 0 0 10 -1\n"
            "   1: 00000000000000000000000001000000:A000 00000000000000000000000001000000:9CE7 01 00000000:00000000 "
            "00:00000000 00000000  1003        0 69172 2 0 20 0 0 10 -1\n";
        QTest::newRow("IPv6 socket reaching IPv4") << v6 << "127.0.0.1" << 0xC43E << "127.0.0.1" << 0x9CE7 << 1002;
        QTest::newRow("IPv6 loopback") << v6 << "::1" << 0xA000 << "::1" << 0x9CE7 << 1003;
        QTest::newRow("damaged rows") << kHeader + "   0: 0100007F 0100007F:9CE7 01\n"
                                                   "   1: 0100007F:C43E 0100007F:9CE7 01 0 0 0 uid\n"
                                                   "garbage\n"
                                      << "127.0.0.1" << 0xC43E << "127.0.0.1" << 0x9CE7 << -1;
    }
    void tableRows()
    {
        QFETCH(QByteArray, table);
        QFETCH(QString, local);
        QFETCH(int, localPort);
        QFETCH(QString, remote);
        QFETCH(int, remotePort);
        QFETCH(int, owner);
        const std::optional<uint> found = platform::tcp_table_owner(
            table, end(local.toLatin1().constData(), quint16(localPort)), end(remote.toLatin1().constData(), quint16(remotePort)));
        QCOMPARE(found ? int(*found) : -1, owner);
    }

    // Real connections: our own client (IPv4 and an IPv6 socket reaching the
    // IPv4 address) is ours; as root, a client started as 'nobody' is not.
    void realConnections_data()
    {
        QTest::addColumn<bool>("ipv6Client");
        QTest::addColumn<bool>("asNobody");
        QTest::newRow("own, IPv4") << false << false;
        QTest::newRow("own, IPv6 socket") << true << false;
        QTest::newRow("nobody") << false << true;
    }
    void realConnections()
    {
        QFETCH(bool, ipv6Client);
        QFETCH(bool, asNobody);
        const passwd* nobody = ::getpwnam("nobody");
        if (asNobody && (::geteuid() != 0 || !nobody))
            QSKIP("Needs root to connect as 'nobody'");
        Accepted accepted;
        QVERIFY(listenOnLoopback(accepted));
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // System calls only: the parent may have threads.
            if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
                ::_exit(3);
            int fd;
            int rc;
            if (ipv6Client) {
                fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                sockaddr_in6 address{};
                address.sin6_family = AF_INET6;
                address.sin6_port = htons(accepted.port);
                ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            } else {
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(accepted.port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            if (rc != 0)
                ::_exit(4);
            // Stays connected until the parent has looked.
            char byte;
            (void)::read(ready[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[0]);
        pollfd waiting{accepted.listener, POLLIN, 0};
        QVERIFY(::poll(&waiting, 1, 10000) == 1);
        accepted.server = ::accept(accepted.listener, nullptr, nullptr);
        QVERIFY(accepted.server >= 0);
        const bool ours = platform::tcp_peer_is_this_user(accepted.server);
        (void)::write(ready[1], "x", 1);
        ::close(ready[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(ours, !asNobody);
    }
};

QTEST_GUILESS_MAIN(TestSocketOwner)
#include "test_socket_owner.moc"
