#pragma once

namespace qo::app {

// Runs the role that argv selects and returns the process exit status.
int dispatch(int argc, char* argv[]);

} // namespace qo::app
