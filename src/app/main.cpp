// The executable's entry: the first argument chooses the role.

#include "app/role_dispatch.h"

#include <csignal>

int main(int argc, char* argv[])
{
    // A file-size limit must make a write fail with an error the caller
    // reports, not end the process; every role writes files.
    std::signal(SIGXFSZ, SIG_IGN);
    return qo::app::dispatch(argc, argv);
}
