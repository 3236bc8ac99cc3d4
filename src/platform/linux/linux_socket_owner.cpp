#include "platform/socket_owner.h"

#include <QFile>
#include <QList>

#include <cstring>

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qo::platform {

namespace {

std::optional<quint32> hexWord(const QByteArray& text)
{
    bool ok = false;
    const quint32 value = text.toUInt(&ok, 16);
    return ok ? std::optional<quint32>(value) : std::nullopt;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it is in memory, so
// copying the number back into memory restores the address bytes.
std::optional<TcpEnd> parseEnd(const QByteArray& text)
{
    const qsizetype colon = text.indexOf(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    TcpEnd end;
    const std::optional<quint32> port = hexWord(text.mid(colon + 1));
    if (!port || *port > 0xffff)
        return std::nullopt;
    end.port = quint16(*port);
    if (colon == 8) {
        const std::optional<quint32> word = hexWord(text.left(8));
        if (!word)
            return std::nullopt;
        end.address[10] = 0xff;
        end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, &*word, 4);
        return end;
    }
    for (int i = 0; i < 4; ++i) {
        const std::optional<quint32> word = hexWord(text.mid(i * 8, 8));
        if (!word)
            return std::nullopt;
        std::memcpy(end.address.data() + i * 4, &*word, 4);
    }
    return end;
}

std::optional<TcpEnd> endOf(const sockaddr_storage& address)
{
    TcpEnd end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.address[10] = 0xff;
        end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.address.data(), &v6.sin6_addr, 16);
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

// The owner of the row in one table file, read a line at a time (the file
// can be long on a busy computer; the row is usually met early).
std::optional<uint> ownerInFile(const char* path, const TcpEnd& local, const TcpEnd& remote)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The table's files report no size, so the end is where a read brings nothing.
    for (;;) {
        const QByteArray row = file.readLine(4096);
        if (row.isEmpty())
            return std::nullopt;
        if (const std::optional<uint> owner = tcp_table_owner(row, local, remote))
            return owner;
    }
}

// What the kernel's socket lookup answered.
struct Lookup {
    enum Answer { Unavailable, Missing, Found };
    Answer answer = Unavailable;
    // Found: the owner, when the answer is the very socket asked for and a
    // program still holds it.
    std::optional<uint> owner;
};

// The kernel's own lookup of one TCP socket by its two ends (sock_diag): one
// exact answer, where reading the whole table can miss a row that moves
// while it is read.
Lookup ownerByLookup(const TcpEnd& local, const TcpEnd& remote)
{
    Lookup result;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return result;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = message.request;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(local.port);
    request.id.idiag_dport = htons(remote.port);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    static const quint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool v4 = std::memcmp(local.address.data(), mapped, 12) == 0 && std::memcmp(remote.address.data(), mapped, 12) == 0;
    // An IPv6 socket reaching an IPv4 address is found by the IPv4 lookup too.
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    std::memcpy(request.id.idiag_src, local.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    std::memcpy(request.id.idiag_dst, remote.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof message)) {
        ::close(fd);
        return result;
    }
    alignas(nlmsghdr) char answer[8192];
    pollfd waiting{fd, POLLIN, 0};
    const ssize_t size = ::poll(&waiting, 1, 1000) == 1 ? ::recv(fd, answer, sizeof answer, 0) : -1;
    ::close(fd);
    if (size < ssize_t(sizeof(nlmsghdr)))
        return result;
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(reply, size_t(size)))
        return result;
    if (reply->nlmsg_type == NLMSG_ERROR) {
        // ENOENT: no such socket, or no handler for the lookup at all (the
        // caller tells them apart); anything else: not to be had.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        if (reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
            result.answer = Lookup::Missing;
        return result;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return result;
    result.answer = Lookup::Found;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // Without the exact socket the kernel answers with a listener of that
    // address; a socket its program has closed (time-wait, orphaned) has no
    // file and reports root as its owner. Neither tells who connected.
    // (An IPv6 socket reaching an IPv4 address reports its ends mapped.)
    const auto endIn = [found](const __be32* address, __be16 port) {
        TcpEnd end;
        if (found->idiag_family == AF_INET) {
            end.address[10] = end.address[11] = 0xff;
            std::memcpy(end.address.data() + 12, address, 4);
        } else {
            std::memcpy(end.address.data(), address, 16);
        }
        end.port = ntohs(port);
        return end;
    };
    const bool asked = endIn(found->id.idiag_src, found->id.idiag_sport) == local &&
                       endIn(found->id.idiag_dst, found->id.idiag_dport) == remote;
    if (asked && found->idiag_state != TCP_LISTEN && found->idiag_state != TCP_TIME_WAIT && found->idiag_inode != 0)
        result.owner = found->idiag_uid;
    return result;
}

} // namespace

std::optional<uint> tcp_table_owner(const QByteArray& table, const TcpEnd& local, const TcpEnd& remote)
{
    for (const QByteArray& line : table.split('\n')) {
        // sl local_address rem_address st queues timer retransmits uid timeout inode ...
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10 || !fields[0].endsWith(':'))
            continue;
        const std::optional<TcpEnd> own = parseEnd(fields[1]);
        const std::optional<TcpEnd> other = parseEnd(fields[2]);
        if (!own || !other || *own != local || *other != remote)
            continue;
        // A socket its program has closed (time-wait, orphaned) has no file
        // (inode 0) and is listed as root's: no owner to be had.
        const std::optional<quint32> state = hexWord(fields[3]);
        if (!state || *state == TCP_LISTEN || *state == TCP_TIME_WAIT || fields[9] == "0")
            return std::nullopt;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            return uid;
    }
    return std::nullopt;
}

bool tcp_peer_is_this_user(int descriptor)
{
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursSize = sizeof ours;
    socklen_t theirsSize = sizeof theirs;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0)
        return false;
    const std::optional<TcpEnd> server = endOf(ours);
    const std::optional<TcpEnd> client = endOf(theirs);
    if (!server || !client)
        return false;
    // The client's socket is the one seen from its side: its end first.
    Lookup lookup = ownerByLookup(*client, *server);
    // A kernel without the TCP handler for the lookup (not built, or a
    // module it may not load) answers "no such socket" to everything; our
    // own end of this connection is there for certain, so asking for it
    // tells the two apart.
    if (lookup.answer == Lookup::Missing && ownerByLookup(*server, *client).answer == Lookup::Missing)
        lookup.answer = Lookup::Unavailable;
    if (lookup.answer != Lookup::Unavailable)
        return lookup.owner && *lookup.owner == ::geteuid();
    // Without the kernel's lookup, the tables; an IPv6 socket reaching an
    // IPv4 address is listed in tcp6, mapped.
    std::optional<uint> owner = ownerInFile("/proc/net/tcp", *client, *server);
    if (!owner)
        owner = ownerInFile("/proc/net/tcp6", *client, *server);
    return owner && *owner == ::geteuid();
}

} // namespace qo::platform
