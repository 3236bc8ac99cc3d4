// Loaded with LD_PRELOAD: stands in for a kernel that has no TCP handler for
// socket lookups (sock_diag), as where the module is not built or may not be
// loaded. Every such lookup is sent naming a protocol no handler serves, so
// the kernel answers "no such socket" as it then does for everything. Says
// so on standard error the first time, so a test can tell it was in effect.
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t toLength)
{
    using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendto"));
    constexpr size_t lookupSize = sizeof(nlmsghdr) + sizeof(inet_diag_req_v2);
    if (to && to->sa_family == AF_NETLINK && length == lookupSize) {
        char copy[lookupSize];
        std::memcpy(copy, buffer, lookupSize);
        reinterpret_cast<inet_diag_req_v2*>(copy + sizeof(nlmsghdr))->sdiag_protocol = 200;
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            static const char note[] = "no-tcp-diag: socket lookups go to a protocol without a handler\n";
            (void)::write(STDERR_FILENO, note, sizeof note - 1);
        }
        return real(fd, copy, lookupSize, flags, to, toLength);
    }
    return real(fd, buffer, length, flags, to, toLength);
}
