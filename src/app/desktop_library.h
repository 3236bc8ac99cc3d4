#pragma once
// Every start the executable does not run itself (the tray, windows, URL
// starts, installer steps, refused starts) runs in the desktop library,
// which holds the windows and the desktop services. Keeping them out of the
// executable lets the AI worker start without loading them.

namespace qo::app {

// The library's entry point: the whole dispatch, as the executable once ran it.
inline constexpr char DESKTOP_MAIN_SYMBOL[] = "quillorbit_desktop_main";
using DesktopMain = int (*)(int argc, char* argv[]);

// Loads the library that sits beside the executable and hands it the start;
// returns the process exit status (1 with a note on stderr when the library
// cannot be loaded).
int run_desktop_library(int argc, char* argv[]);

} // namespace qo::app
