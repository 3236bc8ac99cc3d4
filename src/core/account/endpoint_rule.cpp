/*
 * Supplies server base URLs, two of them replaceable through environment variables, and validates
 * a base URL. The getters return their value unchecked; require_https_endpoint normalises it, then
 * judges the scheme before the rest, so that the two failures stay distinct.
 */
#include "core/account/endpoint_rule.h"

#include "base/build_config.h"
#include "base/errors.h"

#include <QUrl>

namespace qo::account {

namespace {

QString serverName(Server server)
{
    switch (server) {
    case Server::Relay: return QStringLiteral("중앙 API 서버");
    case Server::Account: return QStringLiteral("인증 서버");
    // Leaves the switch for the shared return, which also serves a value outside the enum.
    case Server::Update: break;
    }
    return QStringLiteral("업데이트 서버");
}

QString fromEnvironment(const char* name, const char* builtin)
{
    const QString value = qEnvironmentVariable(name).trimmed();
    return value.isEmpty() ? QString::fromUtf8(builtin) : value;
}

} // namespace

QString require_https_endpoint(const QString& url, Server server)
{
    QString value = url.trimmed();
    while (value.endsWith(u'/'))
        value.chop(1);

    const QUrl parsed(value, QUrl::StrictMode);
    // The scheme is read from the text itself so that an unparsable URL is
    // still judged by its scheme first.
    const qsizetype colon = value.indexOf(u':');
    // Without a colon, or with one at index 0, the scheme is empty and the URL fails as not HTTPS.
    const QString scheme = colon > 0 ? value.left(colon).toLower() : QString();
    const QString host = parsed.isValid() ? parsed.host().toLower() : QString();
    // An unparsable URL has an empty host here, so plain http cannot pass as loopback through it.
    const bool loopback = host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
    if (scheme != u"https" && !(scheme == u"http" && loopback))
        throw InvalidValueError(serverName(server) + QStringLiteral(" 주소는 HTTPS여야 합니다."));
    if (!parsed.isValid() || host.isEmpty() || !parsed.userName().isEmpty() || !parsed.password().isEmpty() ||
        !parsed.query().isEmpty() || !parsed.fragment().isEmpty())
        throw InvalidValueError(serverName(server) + QStringLiteral(" 주소 형식이 올바르지 않습니다."));
    return value;
}

QString relay_base_url() { return fromEnvironment("QUILLORBIT_RELAY_ENDPOINT", QUILLORBIT_RELAY_BASE_URL); }

QString account_base_url() { return fromEnvironment("QUILLORBIT_ACCOUNT_ENDPOINT", QUILLORBIT_ACCOUNT_BASE_URL); }

QString builtin_update_base_url() { return QString::fromUtf8(QUILLORBIT_UPDATE_BASE_URL); }

} // namespace qo::account
