#pragma once
// Constants of the entry module that other areas read.

#include "base/build_config.h"

#include <array>
#include <utility>

namespace qo::app {

// The application version (PID file, settings migration, update check, prompt
// synchronisation, hub state). Set by the project version in CMakeLists.txt.
inline constexpr const char* APP_VERSION = QUILLORBIT_VERSION;

// macOS virtual key codes of F1..F20 → the Windows virtual-key codes 112..131,
// so that hotkey matching sees one code per function key on every system.
inline constexpr std::array<std::pair<int, int>, 20> MAC_FKEY_VK_TO_WIN = {{
    {122, 112}, {120, 113}, {99, 114},  {118, 115}, {96, 116},  {97, 117},  {98, 118},
    {100, 119}, {101, 120}, {109, 121}, {103, 122}, {111, 123}, {105, 124}, {107, 125},
    {113, 126}, {106, 127}, {64, 128},  {79, 129},  {80, 130},  {90, 131},
}};

} // namespace qo::app
