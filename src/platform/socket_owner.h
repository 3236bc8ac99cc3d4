#pragma once
// Who is at the other end of a TCP connection this process accepted from
// its own computer. A loopback port can be reached by every local account;
// a server meant for one user asks this before it reads a byte.

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <optional>

namespace qo::platform {

// True when the socket at the other end of the accepted connection
// `descriptor` belongs to this process's user. False when it belongs to
// anyone else, when its program has closed it already, or when its owner
// cannot be found. Linux asks the kernel for that one socket (sock_diag) and
// reads /proc/net/tcp and tcp6 only where that lookup is not available.
bool tcp_peer_is_this_user(int descriptor);

// One end of a TCP connection: the address in its 16-byte IPv6 form (an
// IPv4 address mapped, ::ffff:a.b.c.d) and the port.
struct TcpEnd {
    std::array<quint8, 16> address{};
    quint16 port = 0;
    bool operator==(const TcpEnd&) const = default;
};

// The user id the system's TCP table (the text of Linux's /proc/net/tcp or
// /proc/net/tcp6) gives for the socket whose own end is `local` and whose
// other end is `remote`; nullopt when no row has that pair, or when that
// socket is no longer held by a program (listed as root's then).
std::optional<uint> tcp_table_owner(const QByteArray& table, const TcpEnd& local, const TcpEnd& remote);

} // namespace qo::platform
