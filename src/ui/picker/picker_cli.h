#pragma once
// The document-picker child (--internal-document-picker):
//   --result PATH       one-shot: write the chosen key and a line break there
//                       (else to standard output); nothing when closed
//   --order-file PATH   the saved order (default order without it)
//   --resident          kept by the tray between shows; needs --parent-pid
//   --parent-pid PID    the tray's process id
// Exit status 2 with the usage on standard error for a bad combination, else 0.

namespace qo::ui::picker {

inline constexpr char PICKER_USAGE_ERROR[] = "--resident requires --parent-pid and cannot use --result";

// argv is the program path followed by the options.
int run_picker_from_cli(int argc, char** argv);

} // namespace qo::ui::picker
