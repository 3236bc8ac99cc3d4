#pragma once
// The entry's dispatch: the first argument (a few flags: any argument)
// chooses the role; no argument is the tray.

#include "app/roles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <vector>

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

// Decides the role of a command line (program path first) against a role
// table without running it; the second form takes the desktop library's
// table (every role of this build).
Resolution resolve_role(const QStringList& commandLine, const std::vector<RoleSpec>& table);
Resolution resolve_role(const QStringList& commandLine);

// The one JSON line a refused start prints on standard output:
// {"status": "error", "error_code": ..., "error": <Korean message>, "role": ...}
QByteArray error_line(const QString& errorCode, const QString& message, const QString& role);

// Writes the line (with its own newline) and flushes the stream.
void print_line(FILE* stream, const QByteArray& line);

// A refused start (usage error, bad --owner-fd): prints what it prints and
// returns the exit status.
int refuse_start(const Resolution& resolution);

// A role flag this build has no entry for: the role_unavailable line.
int role_unavailable(const QString& flag);

// Runs a role's entry; what escapes it is reported on stderr (and in the log
// when it is set up) and ends the process with status 1.
int run_role(const RoleSpec& spec, RoleContext& context);

// Runs the role that argv selects and returns the process exit status.
int dispatch(int argc, char* argv[]);

} // namespace qo::app
