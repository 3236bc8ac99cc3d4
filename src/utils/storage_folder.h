#pragma once
// The storage folder a settings reading names, and whether it can hold
// content: below the settings reader, which tells with a config problem
// whether records are still kept.

#include "utils/settings_model.h"

namespace qo::storage {

// The mapping's storage folder is set (as text, trimmed, not empty).
bool storage_enabled(const settings::Settings& config);
// The mapping's storage folder is set, absolute and an existing folder.
bool valid_storage_root(const settings::Settings& config);

} // namespace qo::storage
