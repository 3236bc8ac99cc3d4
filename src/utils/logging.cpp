// Interim logger: standard error only. Replaced by the rotating, content-safe
// file logger.
#include "utils/logging.h"

#include <cstdio>

namespace qo::log {

void write(Level, const char*, int, const QString&, const QString&) {}

void runtime_event(const char*, int, const Json&) {}

void transport_diagnostic(Level, const char*, int, const Json&) {}

} // namespace qo::log
