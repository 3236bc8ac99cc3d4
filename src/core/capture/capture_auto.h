#pragma once
// Pinning the Auto of a capture: the prompt store's snapshot of the Auto in
// use, read once per capture (or once per batch) and kept for the whole run.

#include "utils/json.h"

#include <functional>
#include <optional>

namespace qo::capture {

// The Auto snapshot of a capture ({key, name, prompts, identity, fallback}),
// or nothing after telling the user why none could be pinned. `read`, when
// given, stands in for reading the snapshot (one already read, say).
std::optional<Json> resolve_capture_auto(const std::function<Json()>& read = {});
// The raw snapshot; throws what the prompt store throws.
Json capture_auto_setup();

} // namespace qo::capture
