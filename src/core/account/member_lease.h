#pragma once
// The per-user credential transaction lock: sign-in, sign-out and the
// installer's reset hold it around their credential writes, so two
// processes of the same user never interleave them.
//
//   { qo::account::LeaseLock lease; ... write tokens ... }
//
// Re-entrant within the process (a thread already holding it may take it
// again). Across processes it is a lock file in the user data directory.

#include <QString>

namespace qo::account {

class LeaseLock {
public:
    // Waits at most timeoutMs for another process; then throws
    // TimeoutError("Member authorization is already being refreshed").
    explicit LeaseLock(int timeoutMs = 30000);
    ~LeaseLock();
    LeaseLock(const LeaseLock&) = delete;
    LeaseLock& operator=(const LeaseLock&) = delete;

    // The lock file's path.
    static QString path();
};

// The scope form: `auto lease = qo::account::lease_lock();`
inline LeaseLock lease_lock(int timeoutMs = 30000) { return LeaseLock(timeoutMs); }

} // namespace qo::account
