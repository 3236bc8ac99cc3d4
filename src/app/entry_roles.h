#pragma once
// The roles the executable runs itself, without loading the desktop library:
// the AI worker, started for every request, which needs neither windows nor
// the desktop services (and loads the worker library only to run a request).

#include <optional>

namespace qo::app {

// Runs the start when it selects a role this image holds (with valid
// options) and returns its exit status; nullopt when the desktop library
// must take the start (any other role, the tray, a URL, a refused start).
std::optional<int> run_entry_role(int argc, char* argv[]);

} // namespace qo::app
