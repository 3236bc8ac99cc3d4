#pragma once

#include <QString>

namespace qo::platform::linux_backend {

// A base directory of the XDG rule: $variable when it holds an absolute path,
// else <home>/<fallback> (".local/share" for XDG_DATA_HOME, ".config" for
// XDG_CONFIG_HOME). A relative value is ignored, as the rule asks.
QString xdg_base_dir(const char* variable, const char* fallback, const QString& home);

} // namespace qo::platform::linux_backend
