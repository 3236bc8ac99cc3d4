/*
 * Reads a JSON state file under a size cap and hands back its object, folding each read or parse
 * failure into an empty optional so that callers handle one "absent" case.
 */
#include "utils/state_file.h"

#include "base/durable_file.h"
#include "utils/logging.h"

#include <cerrno>

namespace qo::json {

std::optional<Json> readObjectFile(const QString& path) { return readObjectFile(path, SMALL_STATE_FILE_BYTES); }

std::optional<Json> readObjectFile(const QString& path, qint64 maxBytes)
{
    QByteArray bytes;
    try {
        // Only a regular file: a FIFO would block, a link to /dev/zero never end.
        bytes = durable::read_regular_file(path, maxBytes);
    } catch (const durable::ReadError& e) {
        // A missing file is an ordinary state and stays silent; other read errors are logged.
        if (e.errnoValue() != ENOENT)
            QO_LOG_WARNING(QStringLiteral("State file not read, taken as absent: %1 (%2)").arg(path, e.message()));
        return std::nullopt;
    }
    auto parsed = tryParse(bytes);
    // Valid JSON is not enough: a file holding [1, 2] parses but is refused here.
    if (!parsed || !parsed->is_object()) {
        QO_LOG_WARNING(QStringLiteral("State file damaged (no JSON object), taken as absent: ") + path);
        return std::nullopt;
    }
    return parsed;
}

} // namespace qo::json
