#pragma once
// What the relay tests share: the stand-in credentials and ids, and a clean
// proxy environment.

#include <QString>
#include <QtGlobal>

namespace qo::test::relay {

inline const QString kToken = QStringLiteral("relay-token-0123456789abcdef");
inline const QString kDevice = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const QString kModel = QStringLiteral("gemini-3.7-flash");
inline const QString kRequestId = QStringLiteral("4b1f6f2c-3c1e-4b7a-9a51-8f0a2d6c9e11");

inline constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

inline void clearProxyEnvironment()
{
    for (const char* name : kProxyVariables)
        qunsetenv(name);
}

} // namespace qo::test::relay
