#pragma once
// One persistent HTTP/1.1 session (a keep-alive connection per host) used
// synchronously with blocking sockets: send() returns when the reply is
// complete or a limit passed, in any thread, without an event loop.
//
// A small client of our own rather than QNetworkAccessManager, because the
// relay's rules need what that one hides: it silently sends a request again
// when a connection closes before the reply (a second generation the user
// never asked for), and it does not tell the connect phase from the read
// phase. Here every request is sent exactly once, and each failure keeps its
// phase. Internal to the relay area.
//
// Proxies are those the system names for each URL (the environment on Linux,
// the system settings and PAC elsewhere): https goes through an HTTP CONNECT
// tunnel (Qt's socket layer does the handshake and answers Basic, Digest,
// NTLM or Negotiate challenges through QAuthenticator), plain http as an
// absolute-form request with Basic credentials from the proxy URL. TLS is
// verified against the system CA store.

#include "core/relay/transport_diagnostics.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QPair>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QSslConfiguration;
class QTcpSocket;

namespace qo::relay {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Largest reply body read: a bigger one fails as a broken body.
inline constexpr qint64 MAX_REPLY_BYTES = 64LL * 1024 * 1024;

// The proxy for one request URL: the first answer of the system proxy lookup
// (NoProxy when it says direct), unless no_proxy/NO_PROXY exempts the host.
// A decision taken ahead by prepare_proxy_for_url for this very URL is used
// instead while it is fresh (a lookup still running there is waited for).
QNetworkProxy proxy_for_url(const QUrl& url);

// How long a decision taken ahead stays good: a short-lived process started
// before its request uses it; after that the system is asked again.
inline constexpr int PREPARED_PROXY_SECONDS = 30;

// Takes the proxy decision for `url` now (the system lookup costs a few
// milliseconds, and more with a PAC file) and keeps it for proxy_for_url.
void prepare_proxy_for_url(const QUrl& url);

// Drops every decision taken ahead (a process whose proxy settings change).
void forget_prepared_proxies();

// Loads the TLS backend and builds the CA configuration the relay is
// verified with, so that the first handshake does not wait for them; the
// configuration is then kept for the process's life (a short-lived sender).
void prepare_tls();

// For a process whose requests are rare one-offs: the whole system CA store
// (held while SSL_CERT_FILE is set) is let go a few seconds after the last
// request ended, unless TLS was prepared. Call from the main thread; its
// event loop runs the release.
void let_go_tls_store_when_idle();

// Whether the whole system CA store is held in memory (SSL_CERT_FILE set and
// a connection opened since, or TLS prepared).
bool tls_store_held();

// The TLS configuration the relay is verified with (the system CA store plus
// the roots of SSL_CERT_FILE). Every connection to the relay takes it, the
// realtime speech socket too, so that a root trusted for one is trusted for all.
QSslConfiguration tls_configuration();

struct HttpReply {
    int status = 0;
    HeaderList headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// Takes the body of a 200 reply piece by piece instead of keeping it (large
// downloads); returning false stops reading, and send() then reports a broken
// body. Other statuses keep their (small) body in the reply as usual.
using BodySink = std::function<bool(const QByteArray& piece)>;

// Exactly one of the two is set.
struct HttpOutcome {
    std::optional<HttpReply> reply;
    std::optional<TransportFailure> failure;
};

class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one request once. connectMs limits connecting (and the TLS
    // handshake); readMs the time without any progress after that. A redirect
    // is never followed: a 3xx reply is returned like any other.
    HttpOutcome send(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                     const std::optional<QByteArray>& body, int connectMs, qint64 readMs,
                     const BodySink& sink = {});

    // The same with a body made of pieces sent one after another (each one
    // handed to the socket as it is, never joined into one copy).
    HttpOutcome sendPieces(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                           const QList<QByteArray>& bodyPieces, int connectMs, qint64 readMs);

    // Closes the kept connection.
    void close();

private:
    HttpOutcome sendBody(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                         const QList<QByteArray>* body, int connectMs, qint64 readMs, const BodySink& sink);
    struct Pooled;
    std::unique_ptr<Pooled> m_pooled;
};

} // namespace qo::relay
