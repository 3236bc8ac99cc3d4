#pragma once
// A loopback TCP client in a child process of its own, run as another
// account when the test runs as root: for servers that must tell their own
// user's connections from everyone else's.

#include <QByteArray>
#include <QtGlobal>

#include <optional>

#include <sys/types.h>

namespace qo::test {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// This process's own account.
Account thisAccount();
// The account 'nobody' when this test runs as root and the system has one.
std::optional<Account> nobodyWhenRoot();

class LoopbackClientProcess {
public:
    enum class After { Reading, Leaving };
    enum class Outcome { Done, CannotBecomeAccount, Failed };

    // Forks a child that becomes `account` (unless it is this process's
    // already), connects to 127.0.0.1:<port> (from an IPv6 socket when
    // `ipv6`) and sends `request`. Reading: it then passes back whatever
    // comes until the server closes (10 s at most). Leaving: it closes its
    // socket and ends at once.
    LoopbackClientProcess(const Account& account, quint16 port, const QByteArray& request,
                          After after = After::Reading, bool ipv6 = false);
    ~LoopbackClientProcess();
    LoopbackClientProcess(const LoopbackClientProcess&) = delete;
    LoopbackClientProcess& operator=(const LoopbackClientProcess&) = delete;

    // Waits for the child to end; answer() then holds what came back.
    Outcome finish();
    QByteArray answer() const { return m_answer; }

private:
    pid_t m_child = -1;
    int m_channel = -1;
    std::optional<Outcome> m_outcome;
    QByteArray m_answer;
};

} // namespace qo::test
