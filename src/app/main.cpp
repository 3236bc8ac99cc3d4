// The executable's entry: the first argument chooses the role. The AI worker
// runs here; every other start runs in the desktop library of the
// executable, so that the worker's process never loads the windowing and
// desktop libraries.

#include "app/entry_roles.h"
#include "app/program_help.h"
#include "app/program_libraries.h"
#include "platform/display.h"

#include <csignal>

int main(int argc, char* argv[])
{
    // A file-size limit must make a write fail with an error the caller
    // reports, not end the process; every role writes files.
    std::signal(SIGXFSZ, SIG_IGN);
    if (const std::optional<int> status = qo::app::answer_help_or_version(argc, argv))
        return *status;
    // Before any role makes its application object.
    qo::platform::select_x11_under_wayland();
    if (const std::optional<int> status = qo::app::run_entry_role(argc, argv))
        return *status;
    return qo::app::run_desktop_library(argc, argv);
}
