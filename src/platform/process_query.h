#pragma once
// Questions about other processes of this user: which executable a process
// runs, and asking one to end. Linux reads /proc/<pid>/exe and sends SIGTERM
// (the tray turns it into its normal shutdown).

#include <QString>
#include <optional>

namespace qo::platform {

// The absolute path of the executable image of `pid`; nullopt when the
// process does not exist or its image cannot be read (another user's).
std::optional<QString> process_executable_path(qint64 pid);

// The executable of this process, resolved the same way.
QString current_executable_path();

// Asks `pid` to end; true when the request was delivered.
bool request_process_exit(qint64 pid);

} // namespace qo::platform
