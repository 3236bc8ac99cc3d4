// The executable's entry: the first argument chooses the role. The AI worker
// runs here; every other start runs in the desktop library beside the
// executable, so that the worker's process never loads the windowing and
// desktop libraries.

#include "app/entry_roles.h"
#include "app/program_libraries.h"

#include <csignal>

int main(int argc, char* argv[])
{
    // A file-size limit must make a write fail with an error the caller
    // reports, not end the process; every role writes files.
    std::signal(SIGXFSZ, SIG_IGN);
    if (const std::optional<int> status = qo::app::run_entry_role(argc, argv))
        return *status;
    return qo::app::run_desktop_library(argc, argv);
}
