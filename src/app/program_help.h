#pragma once
// The answers to --help and --version, in plain text on standard output.
// Only a command line of that one argument gets them: anywhere else the
// argument is a usage error of the role dispatch, as any unknown argument.

#include <optional>

namespace qo::app {

// Prints the usage or the version and returns 0 when argv is exactly
// `quillorbit --help` or `quillorbit --version`; nullopt for any other start.
std::optional<int> answer_help_or_version(int argc, char* argv[]);

} // namespace qo::app
