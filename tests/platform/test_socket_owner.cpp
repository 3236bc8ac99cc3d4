// Who owns the other end of a loopback TCP connection: rows of the system's
// TCP tables as Linux prints them, and real connections (of another user
// when the test runs as root), also on a kernel without the TCP handler for
// socket lookups (a preloaded stand-in).
#include "platform/socket_owner.h"
#include "loopback_client_process.h"
#include "preload.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
        // Closed by its program: listed as root's, with no file.
        const QByteArray closed =
            kHeader +
            "   0: 0100007F:C43E 0100007F:9CE7 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0000000000000000\n"
            "   1: 0100007F:C43F 0100007F:9CE7 04 00000000:00000001 01:00000014 00000000     0        0 0 1 0000000000000000 20 4 0 10 -1\n";
        QTest::newRow("time-wait") << closed << "127.0.0.1" << 0xC43E << "127.0.0.1" << 0x9CE7 << -1;
        QTest::newRow("orphaned") << closed << "127.0.0.1" << 0xC43F << "127.0.0.1" << 0x9CE7 << -1;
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
    // A client that has already closed its socket is no one's: the system
    // lists such a socket as root's. The tables give the same owner.
    void realConnections_data()
    {
        QTest::addColumn<bool>("ipv6Client");
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<bool>("closed");
        QTest::newRow("own, IPv4") << false << false << false;
        QTest::newRow("own, IPv6 socket") << true << false << false;
        QTest::newRow("nobody") << false << true << false;
        QTest::newRow("own, closed") << false << false << true;
        QTest::newRow("nobody, closed") << false << true << true;
    }
    void realConnections()
    {
        QFETCH(bool, ipv6Client);
        QFETCH(bool, asNobody);
        QFETCH(bool, closed);
        const std::optional<test::Account> nobody = test::nobodyWhenRoot();
        if (asNobody && !nobody)
            QSKIP("Needs root to connect as 'nobody'");
        const test::Account account = asNobody ? *nobody : test::thisAccount();
        Accepted accepted;
        QVERIFY(listenOnLoopback(accepted));
        using Client = test::LoopbackClientProcess;
        Client client(account, accepted.port, "GET / HTTP/1.1\r\n\r\n", closed ? Client::After::Leaving : Client::After::Reading,
                      ipv6Client);
        if (closed)
            QCOMPARE(client.finish(), Client::Outcome::Done);
        pollfd waiting{accepted.listener, POLLIN, 0};
        QVERIFY(::poll(&waiting, 1, 10000) == 1);
        accepted.server = ::accept(accepted.listener, nullptr, nullptr);
        QVERIFY(accepted.server >= 0);
        const bool ours = platform::tcp_peer_is_this_user(accepted.server);
        const std::optional<uint> listed = tableOwner(accepted.server);
        ::close(std::exchange(accepted.server, -1));
        const Client::Outcome outcome = client.finish();
        if (outcome == Client::Outcome::CannotBecomeAccount)
            QSKIP("'nobody' cannot be taken on here");
        QCOMPARE(outcome, Client::Outcome::Done);
        QCOMPARE(ours, !asNobody && !closed);
        QCOMPARE(listed, closed ? std::nullopt : std::optional<uint>(account.uid));
    }

    // Where the kernel has no TCP handler for its socket lookup, it answers
    // "no such socket" to every one; the owner then comes from the tables.
    void withoutTheKernelsLookup()
    {
        if (qEnvironmentVariableIsSet("LD_PRELOAD"))
            QSKIP("Already run with a preloaded library");
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        qo::test::preloadLibrary(environment, QStringLiteral(QO_NO_TCP_DIAG_PRELOAD));
        run.setProcessEnvironment(environment);
        run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("realConnections")});
        QVERIFY(run.waitForFinished(120000));
        const QByteArray output = run.readAllStandardOutput();
        const QByteArray errors = run.readAllStandardError();
        QVERIFY2(errors.contains("no-tcp-diag:"), errors.constData());
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, QByteArray(output + errors).constData());
    }

private:
    // The owner the TCP tables list for the client's end of an accepted connection.
    static std::optional<uint> tableOwner(int server)
    {
        sockaddr_in ours{};
        sockaddr_in theirs{};
        socklen_t size = sizeof ours;
        if (::getsockname(server, reinterpret_cast<sockaddr*>(&ours), &size) != 0)
            return std::nullopt;
        size = sizeof theirs;
        if (::getpeername(server, reinterpret_cast<sockaddr*>(&theirs), &size) != 0)
            return std::nullopt;
        const TcpEnd local = end("127.0.0.1", ntohs(theirs.sin_port));
        const TcpEnd remote = end("127.0.0.1", ntohs(ours.sin_port));
        for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            QFile table(QString::fromLatin1(path));
            if (table.open(QIODevice::ReadOnly))
                if (const std::optional<uint> owner = platform::tcp_table_owner(table.readAll(), local, remote))
                    return owner;
        }
        return std::nullopt;
    }
};

QTEST_GUILESS_MAIN(TestSocketOwner)
#include "test_socket_owner.moc"
