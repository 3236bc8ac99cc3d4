#pragma once
// How the HTTP session and the proxy tunnel name a failure: the chain of
// failure types the transport diagnostic categorises. Internal to the relay
// area.

#include "core/relay/transport_diagnostics.h"

#include <QAbstractSocket>
#include <optional>

namespace qo::relay {

FailureItem failure_item(const char* type, std::optional<int> err = std::nullopt);

TransportFailure transport_failure(QList<FailureItem> chain, bool connectionLost, bool timeout = false);

// A failure while connecting or during the TLS handshake.
TransportFailure connect_failure(QAbstractSocket& socket, bool handshake);

// A failure before the proxy let us through: refused or unknown proxy, no
// answer, a refused tunnel, a 407 that could not be answered. Always the
// proxy's category, whatever the socket layer's own code says (a proxy's 404
// comes back as "host not found", its 503 as "connection refused").
TransportFailure proxy_failure(QAbstractSocket::SocketError e);

} // namespace qo::relay
