#pragma once
// The entry's dispatch: the first argument (a few flags: any argument)
// chooses the role; no argument is the tray.

#include "app/roles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qo::app {

// Exit statuses of the dispatch's own refusals.
inline constexpr int EXIT_ROLE_UNAVAILABLE = 1;
inline constexpr int EXIT_BAD_OWNER_FD = 1;
inline constexpr int EXIT_USAGE = 2;

struct Resolution {
    enum class Kind {
        Role,       // `role` with its context
        Url,        // a quillorbit:// start
        Tray,       // no role flag, no argument
        UsageError, // unknown argument or bad options: `errorCode`, `message`
        BadOwnerFd, // --owner-fd that is no open descriptor
    };
    Kind kind = Kind::Tray;
    const RoleSpec* role = nullptr;
    RoleContext context;
    QString errorCode;
    QString message;
};

// Decides the role of a command line (program path first) without running it.
Resolution resolve_role(const QStringList& commandLine);

// The one JSON line a refused start prints on standard output:
// {"status": "error", "error_code": ..., "error": <Korean message>, "role": ...}
QByteArray error_line(const QString& errorCode, const QString& message, const QString& role);

// Runs the role that argv selects and returns the process exit status.
int dispatch(int argc, char* argv[]);

} // namespace qo::app
