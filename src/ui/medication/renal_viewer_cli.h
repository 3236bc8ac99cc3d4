#pragma once
// The dose viewer process (--internal-renal-dose-viewer): checks its options,
// builds the window and runs it until it closes.

#include <QString>

namespace qo::ui::medication {

struct RenalViewerOptions {
    bool resident = false;
    long long parentPid = 0;
    QString ipcToken;
    QString readyFile;          // one-shot: "ready" is written here once the window is up
    bool hasOwnerFd = false;
    int ownerFd = -1;
    bool hasControlSuffix = false;
    QString controlSuffix;
};

// 0 once the window closed (or after the load error box), 2 with the usage on
// stderr for options that do not go together, 1 for a mode this build cannot run.
int run_renal_viewer_from_cli(const RenalViewerOptions& options, int& argc, char** argv);

} // namespace qo::ui::medication
