#pragma once
// The HTTP session's way through a proxy: the tunnel to the relay (our own
// CONNECT handshake, or the one Qt's socket layer does for SOCKS5 and for
// NTLM or Negotiate challenges) and the Basic credentials of a proxy URL.
// The system's proxy decision per URL is in relay_http.h. Internal to the
// relay area.

#include "core/relay/transport_diagnostics.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QUrl>
#include <optional>

class QElapsedTimer;
class QSslSocket;

namespace qo::relay {

// "Basic <base64>" of the proxy URL's user and password, as UTF-8.
QByteArray basic_credentials(const QNetworkProxy& proxy);

enum class Tunnel { Open, Failed, NeedsChallengeAuth };

// Asks the HTTP proxy for a tunnel to the relay on a plain connection of
// `socket`, Basic credentials from the proxy URL sent with the request, all
// within `connectMs` of `clock`. Only a proxy that answers 407 with NTLM or
// Negotiate is left to Qt's socket layer (NeedsChallengeAuth), which answers
// those challenges through QAuthenticator. Failed: `failed` says why.
Tunnel open_tunnel(QSslSocket& socket, const QNetworkProxy& proxy, const QUrl& url, int connectMs,
                   const QElapsedTimer& clock, TransportFailure& failed);

// Waits up to `waitMs` for the tunnel Qt's socket layer opens through a proxy
// (SOCKS5, or an HTTP proxy that asked for NTLM or Negotiate:
// `challengeAuth`). Nothing when it is open; the failure (the socket
// aborted) when the proxy refused, failed or did not answer in time.
std::optional<TransportFailure> await_proxied_tunnel(QSslSocket& ssl, bool challengeAuth, int waitMs);

} // namespace qo::relay
