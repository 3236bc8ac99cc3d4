#pragma once
// A test library loaded into a child before every other one (LD_PRELOAD).

#include <QProcessEnvironment>
#include <QString>

namespace qo::test {

// A sanitizer build wants its runtime first in the library list; the
// preloaded library comes before it here, which the runtime is told to allow
// (the option means nothing to a build without it).
inline void preloadLibrary(QProcessEnvironment& environment, const QString& library)
{
    environment.insert(QStringLiteral("LD_PRELOAD"), library);
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
}

} // namespace qo::test
