/*
 * Forks a child that makes one TCP connection to the loopback address and hands the reply back
 * through a pipe. The constructor starts the child and keeps the pipe's read end; the child
 * reports how it went only by its exit status. finish() drains the pipe, reaps the child and turns
 * that status into an outcome, so the answer is complete only after it has run.
 */
#include "loopback_client_process.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qo::test {

Account thisAccount() { return Account{::geteuid(), ::getegid()}; }

std::optional<Account> nobodyWhenRoot()
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        return std::nullopt;
    return Account{nobody->pw_uid, nobody->pw_gid};
}

namespace {

// Exit statuses of the child.
constexpr int kNotThatAccount = 3;
constexpr int kNoConnection = 4;

int connectFrom(bool ipv6, quint16 port)
{
    // The IPv4-mapped address lets an AF_INET6 socket reach a listener on 127.0.0.1.
    if (ipv6) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

} // namespace

LoopbackClientProcess::LoopbackClientProcess(const Account& account, quint16 port, const QByteArray& request,
                                             After after, bool ipv6)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        m_outcome = Outcome::Failed;
        return;
    }
    m_child = ::fork();
    if (m_child == 0) {
        // Only system calls from here: the parent has threads.
        ::close(channel[0]);
        // Groups go first and the uid last: once root is given up, setgroups and setgid would be
        // refused.
        if (account.uid != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0))
            ::_exit(kNotThatAccount);
        const int fd = connectFrom(ipv6, port);
        if (fd < 0)
            ::_exit(kNoConnection);
        // The time-out applies to each recv, so it starts anew whenever data arrives.
        const timeval patience{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (!request.isEmpty())
            (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        if (after == After::Reading) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                (void)::write(channel[1], buffer, size_t(n));
        }
        ::close(fd);
        ::_exit(0);
    }
    ::close(channel[1]);
    if (m_child < 0) {
        ::close(channel[0]);
        m_outcome = Outcome::Failed;
        return;
    }
    m_channel = channel[0];
}

LoopbackClientProcess::~LoopbackClientProcess()
{
    // Killing first keeps the destructor from waiting on a server that holds the connection open;
    // finish() then reaps the child.
    if (!m_outcome && m_child > 0)
        ::kill(m_child, SIGKILL);
    finish();
}

LoopbackClientProcess::Outcome LoopbackClientProcess::finish()
{
    // A stored outcome means there is nothing left to read or reap, so repeated calls are
    // harmless, also after a failed pipe or fork.
    if (m_outcome)
        return *m_outcome;
    char buffer[4096];
    ssize_t n;
    // Read to the end before waitpid: a child blocked on a full pipe would never exit. The end
    // comes once the child's write end closes.
    while ((n = ::read(m_channel, buffer, sizeof buffer)) > 0)
        m_answer.append(buffer, n);
    ::close(m_channel);
    int status = 0;
    ::waitpid(m_child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        m_outcome = Outcome::Done;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == kNotThatAccount)
        m_outcome = Outcome::CannotBecomeAccount;
    else
        m_outcome = Outcome::Failed;
    return *m_outcome;
}

} // namespace qo::test
