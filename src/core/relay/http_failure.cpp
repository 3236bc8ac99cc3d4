/*
 * Turns a Qt socket error into a chain of failure types, the broad category first and the closest
 * cause last. connect_failure reads the error, and during a handshake the certificate errors, from
 * the socket itself, so the socket must still hold them; proxy_failure works from an error code
 * alone and starts each chain with ProxyError. Both build their links with failure_item and wrap
 * them with transport_failure, marking the connection as lost in every case and setting the
 * timeout flag only for timeouts.
 */
#include "core/relay/http_failure.h"

#include <QSslSocket>

#include <cerrno>

namespace qo::relay {

FailureItem failure_item(const char* type, std::optional<int> err)
{
    FailureItem i;
    i.type = QString::fromLatin1(type);
    i.errnoValue = err;
    return i;
}

TransportFailure transport_failure(QList<FailureItem> chain, bool connectionLost, bool timeout)
{
    TransportFailure f;
    f.chain = std::move(chain);
    f.connectionLost = connectionLost;
    f.timeout = timeout;
    return f;
}

namespace {

// OpenSSL's X509_V_ERR numbers for the certificate errors Qt reports.
std::optional<int> verifyCode(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate: return 2;
    case QSslError::UnableToDecryptCertificateSignature: return 4;
    case QSslError::UnableToDecodeIssuerPublicKey: return 6;
    case QSslError::CertificateSignatureFailed: return 7;
    case QSslError::CertificateNotYetValid: return 9;
    case QSslError::CertificateExpired: return 10;
    case QSslError::InvalidNotBeforeField: return 13;
    case QSslError::InvalidNotAfterField: return 14;
    case QSslError::SelfSignedCertificate: return 18;
    case QSslError::SelfSignedCertificateInChain: return 19;
    case QSslError::UnableToGetLocalIssuerCertificate: return 20;
    case QSslError::UnableToVerifyFirstCertificate: return 21;
    case QSslError::CertificateRevoked: return 23;
    case QSslError::InvalidCaCertificate: return 24;
    case QSslError::PathLengthExceeded: return 25;
    case QSslError::InvalidPurpose: return 26;
    case QSslError::CertificateUntrusted: return 27;
    case QSslError::CertificateRejected: return 28;
    case QSslError::HostNameMismatch: return 62;
    // An error outside the table leaves the number unset; the caller still reports a certificate
    // failure, just without a code.
    default: return std::nullopt;
    }
}

bool isProxyError(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError: return true;
    default: return false;
    }
}

} // namespace

TransportFailure connect_failure(QAbstractSocket& socket, bool handshake)
{
    // The order of the tests matters: a timeout or a proxy error is named as such even when it
    // happens during the handshake, and only what remains is put down to TLS or to the plain
    // connection.
    const QAbstractSocket::SocketError e = socket.error();
    if (e == QAbstractSocket::SocketTimeoutError)
        return transport_failure({failure_item("ConnectTimeout")}, true, true);
    if (isProxyError(e))
        return transport_failure({failure_item("ProxyError")}, true);
    if (handshake) {
        // The cast gives null for a socket without TLS, which then falls through to the general
        // SSLError. Only the first certificate error is kept: an expired certificate gives
        // SSLError, then SSLCertVerificationError with verifyCode 10.
        if (auto* ssl = qobject_cast<QSslSocket*>(&socket); ssl && !ssl->sslHandshakeErrors().isEmpty()) {
            FailureItem cert = failure_item("SSLCertVerificationError");
            cert.verifyCode = verifyCode(ssl->sslHandshakeErrors().first().error());
            return transport_failure({failure_item("SSLError"), cert}, true);
        }
        // A peer that hangs up in mid-handshake is an unexpected end of the TLS stream; the same
        // socket error outside the handshake becomes ConnectionResetError below.
        if (e == QAbstractSocket::RemoteHostClosedError)
            return transport_failure({failure_item("SSLError"), failure_item("SSLEOFError")}, true);
        return transport_failure({failure_item("SSLError")}, true);
    }
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
        // The errno comes from the constant for this case, not from the system's errno, which may
        // have changed since the socket failed.
        return transport_failure({failure_item("ConnectionError"), failure_item("NewConnectionError"),
                                  failure_item("ConnectionRefusedError", ECONNREFUSED)},
                                 true);
    case QAbstractSocket::HostNotFoundError:
        return transport_failure({failure_item("ConnectionError"), failure_item("NameResolutionError")}, true);
    case QAbstractSocket::RemoteHostClosedError:
        return transport_failure({failure_item("ConnectionError"), failure_item("ConnectionResetError", ECONNRESET)},
                                 true);
    // Reached only when the caller did not pass handshake, so a TLS failure keeps its category
    // either way.
    case QAbstractSocket::SslHandshakeFailedError:
        return transport_failure({failure_item("SSLError")}, true);
    default:
        return transport_failure({failure_item("ConnectionError"), failure_item("NewConnectionError")}, true);
    }
}

TransportFailure proxy_failure(QAbstractSocket::SocketError e)
{
    // Plain socket codes share a case with their proxy counterparts, because at this stage both
    // concern the proxy. HostNotFoundError therefore gives ProxyError and NewConnectionError here,
    // not the NameResolutionError of connect_failure.
    switch (e) {
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return transport_failure({failure_item("ProxyError"), failure_item("ConnectTimeout")}, true, true);
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ConnectionRefusedError:
        return transport_failure({failure_item("ProxyError"), failure_item("NewConnectionError"),
                                  failure_item("ConnectionRefusedError", ECONNREFUSED)},
                                 true);
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::RemoteHostClosedError:
        return transport_failure({failure_item("ProxyError"), failure_item("RemoteDisconnected")}, true);
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::HostNotFoundError:
        return transport_failure({failure_item("ProxyError"), failure_item("NewConnectionError")}, true);
    // A refused login (ProxyAuthenticationRequiredError) and a ProxyProtocolError end here, as
    // ProxyError with no further cause.
    default:
        return transport_failure({failure_item("ProxyError")}, true);
    }
}

} // namespace qo::relay
