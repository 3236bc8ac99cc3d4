#pragma once
// Questions about other processes of this user: which executable a process
// runs, and asking one to end. Linux reads /proc/<pid>/exe and sends SIGTERM
// (the tray turns it into its normal shutdown).

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::platform {

// The absolute path of the executable image of `pid`; nullopt when the
// process does not exist or its image cannot be read (another user's).
std::optional<QString> process_executable_path(qint64 pid);

// The executable of this process, resolved the same way.
QString current_executable_path();

// A running process of this user: its id, executable image and arguments.
struct UserProcess {
    qint64 pid = 0;
    QString executable;   // as process_executable_path gives it
    QStringList arguments; // the command line, program first
};

// Every process whose real user is this process's user and whose image can
// be read; processes of other users are never listed.
QList<UserProcess> list_user_processes();

// Asks `pid` to end; true when the request was delivered.
bool request_process_exit(qint64 pid);

} // namespace qo::platform
