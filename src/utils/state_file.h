#pragma once
// The program's own JSON state files, each read with the cap its writer
// keeps to: a damaged or hostile file can neither block the reader nor
// make it hold far more than the program ever writes there.

#include "utils/json.h"

#include <QString>
#include <optional>

namespace qo::json {

// Bindings, notices, journals and preferences: a few kilobytes each. This
// is the cap readObjectFile(path) applies.
inline constexpr qint64 SMALL_STATE_FILE_BYTES = 1024 * 1024;

// Files that grow with use (review feedback rules, the medication research cache).
inline constexpr qint64 GROWING_STATE_FILE_BYTES = 64LL * 1024 * 1024;

// The JSON object a file holds; nothing when the file cannot be read, does
// not parse or holds anything but an object (with a log line, except for a
// missing file). At most SMALL_STATE_FILE_BYTES are read.
std::optional<Json> readObjectFile(const QString& path);

// readObjectFile with its own cap: a larger file, or one that is not a
// regular file, is taken as absent with a log line.
std::optional<Json> readObjectFile(const QString& path, qint64 maxBytes);

} // namespace qo::json
