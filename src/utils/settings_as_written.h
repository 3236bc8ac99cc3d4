#pragma once
// Readings of the settings for the one reader that refuses a value it cannot
// use instead of taking the default: the AI client, which fails on a
// thinking level that is written but not exactly low, medium or high
// (the rest of the program reads it through Settings, which drops it).

#include "utils/settings_model.h"

namespace qo::settings {

// Gemini37ThinkingLevel or Gemini38ThinkingLevel as written in the api
// block (Absent for another key or when the block is no mapping).
WrittenText thinking_level_as_written(const Settings& settings, Key key);

} // namespace qo::settings
