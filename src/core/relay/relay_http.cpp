#include "core/relay/relay_http.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qo::relay {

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
    default: return std::nullopt;
    }
}

FailureItem item(const char* type, std::optional<int> err = std::nullopt)
{
    FailureItem i;
    i.type = QString::fromLatin1(type);
    i.errnoValue = err;
    return i;
}

// Failures of the connection or the HTTP framing, as opposed to a complete
// reply with an error status (which Qt also reports as an error).
bool isTransportError(QNetworkReply::NetworkError e)
{
    const int code = int(e);
    return (code > 0 && code < 200) || e == QNetworkReply::ProtocolUnknownError ||
           e == QNetworkReply::ProtocolFailure;
}

TransportFailure classify(QNetworkReply::NetworkError e, bool connected, bool headersSeen,
                          const QList<QSslError>& sslErrors)
{
    TransportFailure f;
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
        f.chain = {item("ConnectionError"), item("ConnectionRefusedError", ECONNREFUSED)};
        f.connectionLost = true;
        break;
    case QNetworkReply::RemoteHostClosedError:
        if (headersSeen) {
            // The reply started and then broke off: a broken body.
            f.chain = {item("ChunkedEncodingError"), item("ProtocolError"), item("IncompleteRead")};
        } else {
            f.chain = {item("ConnectionError"), item("ProtocolError"), item("RemoteDisconnected")};
            f.connectionLost = true;
        }
        break;
    case QNetworkReply::HostNotFoundError:
        f.chain = {item("ConnectionError"), item("NameResolutionError")};
        f.connectionLost = true;
        break;
    case QNetworkReply::TimeoutError:
        f.timeout = true;
        f.connectionLost = !connected;
        f.chain = {item(connected ? "ReadTimeout" : "ConnectTimeout")};
        break;
    case QNetworkReply::OperationCanceledError:
        f.chain = {item("ConnectionError"), item("ConnectionAbortedError", ECONNABORTED)};
        f.connectionLost = true;
        break;
    case QNetworkReply::SslHandshakeFailedError: {
        f.chain = {item("SSLError")};
        if (!sslErrors.isEmpty()) {
            FailureItem cert = item("SSLCertVerificationError");
            cert.verifyCode = verifyCode(sslErrors.first().error());
            f.chain.append(cert);
        }
        f.connectionLost = true;
        break;
    }
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
        f.chain = headersSeen ? QList<FailureItem>{item("ChunkedEncodingError"), item("ProtocolError")}
                              : QList<FailureItem>{item("ProtocolError")};
        break;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        f.chain = {item("TooManyRedirects")};
        break;
    default:
        if (int(e) >= 101 && int(e) <= 199) {
            f.chain = {item("ProxyError")};
        } else {
            f.chain = {item("ConnectionError")};
        }
        f.connectionLost = true;
        break;
    }
    return f;
}

} // namespace

QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

HttpSession::HttpSession() = default;

HttpSession::~HttpSession() { close(); }

void HttpSession::close()
{
    if (!m_manager)
        return;
    if (m_managerThread == QThread::currentThread())
        m_manager.reset();
    else
        m_manager.release()->deleteLater(); // it belongs to the thread that made it
    m_managerThread = nullptr;
}

QNetworkAccessManager* HttpSession::manager()
{
    if (m_manager && m_managerThread != QThread::currentThread())
        close();
    if (!m_manager) {
        m_manager = std::make_unique<QNetworkAccessManager>();
        m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_managerThread = QThread::currentThread();
    }
    return m_manager.get();
}

HttpOutcome HttpSession::send(const QByteArray& method, const QUrl& url, const HeaderList& headers,
                              const std::optional<QByteArray>& body, int connectMs, qint64 readMs)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& h : headers)
        request.setRawHeader(h.first, h.second);
    if (body)
        request.setRawHeader("Content-Type", "application/json");

    QNetworkAccessManager* nam = manager();
    QNetworkReply* reply = body ? nam->sendCustomRequest(request, method, *body) : nam->sendCustomRequest(request, method);

    QEventLoop loop;
    QTimer connectTimer;
    QTimer readTimer;
    connectTimer.setSingleShot(true);
    readTimer.setSingleShot(true);
    const int readInterval = int(std::min<qint64>(readMs, std::numeric_limits<int>::max()));
    bool connected = false;
    bool headersSeen = false;
    enum class Expired { None, Connect, Read } expired = Expired::None;
    QList<QSslError> sslErrors;

    auto markConnected = [&] {
        if (connected)
            return;
        connected = true;
        connectTimer.stop();
        readTimer.start(readInterval);
    };
    auto progress = [&] {
        markConnected();
        readTimer.start(readInterval);
    };
    QObject::connect(reply, &QNetworkReply::requestSent, &loop, markConnected);
    QObject::connect(reply, &QNetworkReply::encrypted, &loop, markConnected);
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64 sent, qint64) {
        if (sent > 0)
            progress();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        headersSeen = true;
        progress();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, progress);
    QObject::connect(reply, &QNetworkReply::sslErrors, &loop, [&](const QList<QSslError>& errors) { sslErrors = errors; });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&connectTimer, &QTimer::timeout, &loop, [&] {
        expired = Expired::Connect;
        reply->abort();
    });
    QObject::connect(&readTimer, &QTimer::timeout, &loop, [&] {
        expired = Expired::Read;
        reply->abort();
    });
    connectTimer.start(connectMs);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    connectTimer.stop();
    readTimer.stop();

    HttpOutcome outcome;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (expired != Expired::None) {
        TransportFailure f;
        f.timeout = true;
        f.connectionLost = expired == Expired::Connect;
        f.chain = {item(expired == Expired::Connect ? "ConnectTimeout" : "ReadTimeout")};
        outcome.failure = f;
    } else if (isTransportError(error) || !status.isValid()) {
        outcome.failure = classify(error, connected, headersSeen || status.isValid(), sslErrors);
    } else {
        HttpReply r;
        r.status = status.toInt();
        for (const auto& pair : reply->rawHeaderPairs())
            r.headers.append(pair);
        r.body = reply->readAll();
        outcome.reply = std::move(r);
    }
    reply->disconnect(&loop);
    delete reply;
    return outcome;
}

} // namespace qo::relay
