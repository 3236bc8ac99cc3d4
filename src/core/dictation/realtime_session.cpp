/*
 * Streams recorded audio to the relay over a WebSocket while recording goes on, and hands the
 * texts that come back to the session's emit callback. start() runs an event loop on a thread of
 * its own, where a RealtimeWorker owns the socket. feed(), finish() and abort() only change the
 * queue or the flags and then wake the worker with a queued call. Frames wait in the queue until
 * the relay says "ready"; after finish() the rest is sent, then a silent tail and a "finish"
 * message, and "done" ends the loop. Failures are reported once, and none after an abort.
 */
#include "core/dictation/realtime_session.h"

#include "core/relay/relay_client.h"
#include "core/relay/relay_http.h"
#include "utils/fatal_log.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <optional>

namespace qo::dictation {

// Lives on the stream's thread; owns the socket and its timers.
class RealtimeWorker : public QObject {
    Q_OBJECT
public:
    RealtimeWorker(RealtimeSession* session, QEventLoop* loop) : m_s(session), m_loop(loop) {}

    // Prepares the request from the relay client's settings and opens the socket. A failure before
    // the socket exists goes through fail() too, which copes with a null m_ws.
    void begin()
    {
        QNetworkRequest request;
        QNetworkProxy proxy(QNetworkProxy::NoProxy);
        std::optional<QSslConfiguration> tls;
        try {
            relay::RelayClient client;
            for (const auto& [name, value] : client.headers())
                request.setRawHeader(name, value);
            request.setUrl(streamUrl(client.endpoint()));
            // The relay's own proxy decision (with its credentials), taken for
            // the http(s) form of the stream's address.
            proxy = relay::proxy_for_url(QUrl(client.endpoint()));
            // The roots the uploads trust (a hospital's TLS-inspecting proxy).
            if (request.url().scheme() == u"wss")
                tls = relay::tls_configuration();
        } catch (const relay::RelayError& e) {
            return fail(e.message());
        } catch (...) {
            return fail(QString::fromUtf8(REALTIME_CONNECTION_TEXT));
        }
        request.setRawHeader("X-Quillorbit-Request-ID", QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8());

        // An empty origin sends no Origin header.
        m_ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        // Twice the text cap in bytes is enough for any allowed message;
        // larger ones close the connection, which fails the stream too.
        m_ws->setMaxAllowedIncomingMessageSize(qint64(REALTIME_MAX_MESSAGE_CHARS) * 4 + 16);
        m_ws->setProxy(proxy);
        if (tls)
            m_ws->setSslConfiguration(*tls);
        connect(m_ws, &QWebSocket::connected, this, &RealtimeWorker::onConnected);
        // A close by the other side counts as a failure even when it is orderly, because a stream
        // that got its "done" has already dropped these connections in end().
        connect(m_ws, &QWebSocket::disconnected, this, [this] { fail(connectionText()); });
        connect(m_ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) { fail(connectionText()); });
        connect(m_ws, &QWebSocket::textMessageReceived, this, &RealtimeWorker::onMessage);
        connect(m_ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray&) { fail(connectionText()); });
        // The timers use this worker as their context, so they cannot fire once it is destroyed.
        QTimer::singleShot(m_s->m_limits.connectMs, this, [this] {
            if (!m_connected)
                fail(connectionText());
        });
        m_ws->open(request);
    }

    // Moves the stream as far as it can go now. It is called for new frames, on connection and on
    // "ready", and the flags make repeated calls harmless. Invoked by name through wake(), so a
    // rename must reach feed() and finish() as well.
    Q_INVOKABLE void pump()
    {
        if (m_ended)
            return;
        if (m_s->m_abort)
            return end();
        // The finish deadline starts once, and only on an open connection. It covers the remaining
        // frames, the silent tail and the wait for "done".
        if (m_s->m_finishing && !m_finishSeen && m_connected) {
            m_finishSeen = true;
            QTimer::singleShot(m_s->m_limits.finishMs, this, [this] { fail(connectionText()); });
        }
        if (!m_sending)
            return;
        QByteArray frame;
        // takeFrame() locks for one frame at a time, so feed() is not held up while a frame is
        // being sent.
        while (m_s->takeFrame(frame)) {
            if (!sendAudio(frame))
                return;
        }
        // The queue is empty here and feed() refuses frames once m_finishing is set, so the tail
        // comes after the recorded audio.
        if (m_s->m_finishing && !m_tailStarted) {
            m_tailStarted = true;
            sendTail(0);
        }
    }

    // m_abort is already set when this runs, so a disconnected signal caused by the abort reaches
    // fail() but is not reported.
    Q_INVOKABLE void abortNow()
    {
        if (m_ws)
            m_ws->abort();
        end();
    }

private:
    static QString connectionText() { return QString::fromUtf8(REALTIME_CONNECTION_TEXT); }

    QUrl streamUrl(QString base) const
    {
        // Trailing slashes go first so that the path appended below does not begin with two.
        while (base.endsWith(u'/'))
            base.chop(1);
        // The endpoint rule allows http only to a loopback relay.
        if (base.startsWith(u"https://"))
            base = u"wss://" + base.mid(8);
        else if (base.startsWith(u"http://"))
            base = u"ws://" + base.mid(7);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("provider"), m_s->m_provider);
        query.addQueryItem(QStringLiteral("language"), m_s->m_options.language);
        query.addQueryItem(QStringLiteral("logging"),
                           m_s->m_options.allow_logging ? QStringLiteral("true")
                                                                                    : QStringLiteral("false"));
        return QUrl(base + u"/v1/speech/realtime?" + query.toString(QUrl::FullyEncoded));
    }

    void onConnected()
    {
        m_connected = true;
        // An open socket is not enough: the relay must also say "ready" within setupMs.
        QTimer::singleShot(m_s->m_limits.setupMs, this, [this] {
            if (!m_s->m_ready)
                fail(connectionText());
        });
        // Picks up a finish() that came before the connection, whose deadline could not start
        // until now.
        pump();
    }

    void onMessage(const QString& text)
    {
        if (m_ended || m_s->m_abort)
            return;
        if (text.size() > REALTIME_MAX_MESSAGE_CHARS)
            return fail(connectionText());
        const std::optional<Json> parsed = json::tryParse(text.toUtf8());
        if (!parsed || !parsed->is_object())
            return fail(connectionText());
        const QString type = json::stringValue(*parsed, "type");
        if (type == u"ready") {
            // "ready" is valid once; a second one fails the stream.
            if (m_s->m_ready)
                return fail(connectionText());
            m_s->m_ready = true;
            // Emitted before sending is switched on, so the listener hears "ready" ahead of the
            // first frame; pump() then sends what queued up meanwhile.
            m_s->m_emit(QStringLiteral("ready"), Json());
            m_sending = true;
            pump();
        } else if (type == u"partial" || type == u"final") {
            const Json& value = json::member(*parsed, "text");
            if (!value.is_string())
                return fail(connectionText());
            m_s->m_emit(type, value);
        } else if (type == u"done") {
            m_s->m_emit(QStringLiteral("done"), Json());
            end();
        } else if (type == u"error") {
            const Json& code = json::member(*parsed, "code");
            // A missing, empty or non-string code becomes "provider_error". The code is added in
            // brackets after the message.
            const QString c = code.is_string() && !code.get<std::string>().empty()
                                  ? QString::fromStdString(code.get<std::string>())
                                  : QStringLiteral("provider_error");
            fail(relay::message_for_code(c) + u" (" + c + u')');
        }
        // Anything else (keep-alives) is ignored.
    }

    bool sendAudio(const QByteArray& pcm)
    {
        // Audio travels as base64 inside JSON, so a 3200-byte frame takes 4268 characters.
        // Sequence numbers start at 0.
        const Json message{{"type", "audio"}, {"sequence", m_sequence}, {"audio", pcm.toBase64().toStdString()}};
        return sendJson(message, true);
    }

    bool sendJson(const Json& message, bool counts)
    {
        const QString text = QString::fromStdString(message.dump());
        // sendTextMessage() returns the bytes it accepted, so the result is compared with the
        // UTF-8 length and not with the QString's length.
        if (!m_ws || m_ws->state() != QAbstractSocket::ConnectedState || m_ws->sendTextMessage(text) != text.toUtf8().size()) {
            failSend();
            return false;
        }
        // Only audio advances the sequence, and only after a successful send; "finish" carries no
        // number.
        if (counts)
            ++m_sequence;
        return true;
    }

    // Sends one silent frame per silentGapMs by calling itself from the timer, then "finish" right
    // after the last. `sent` counts the silent frames already out, and their sequence numbers
    // carry on from the recorded ones.
    void sendTail(int sent)
    {
        if (m_ended || m_s->m_abort)
            return;
        if (sent == REALTIME_SILENT_FRAMES) {
            sendJson(Json{{"type", "finish"}}, false);
            return;
        }
        QTimer::singleShot(m_s->m_limits.silentGapMs, this, [this, sent] {
            // The stream may have ended during the gap.
            if (m_ended || m_s->m_abort)
                return;
            if (sendAudio(QByteArray(3200, '\0')))
                sendTail(sent + 1);
        });
    }

    void failSend()
    {
        // Must come before m_abort is set, as report() says nothing after an abort.
        m_s->report(QString::fromUtf8(REALTIME_SEND_TEXT));
        m_s->m_abort = true;
        m_s->m_finishing = true;
        end();
    }

    void fail(const QString& message)
    {
        if (m_ended)
            return;
        m_s->report(message);
        end();
    }

    // The single way out of the loop. m_ended lets the first caller through and turns later
    // signals and timers into no-ops.
    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        if (m_ws) {
            // Disconnected first, otherwise the abort could call back into fail().
            m_ws->disconnect(this);
            m_ws->abort();
        }
        m_loop->quit();
    }

    RealtimeSession* m_s;
    QEventLoop* m_loop;
    QWebSocket* m_ws = nullptr;
    bool m_connected = false;
    bool m_sending = false;
    bool m_finishSeen = false;
    bool m_tailStarted = false;
    bool m_ended = false;
    qint64 m_sequence = 0;
};

RealtimeSession::RealtimeSession(QString provider, relay::TranscriptionOptions options, Emit emit, Limits limits)
    : m_provider(std::move(provider)), m_options(std::move(options)), m_emit(std::move(emit)), m_limits(limits)
{
}

// Waits without a limit, because the thread uses this object until run() returns.
RealtimeSession::~RealtimeSession()
{
    if (m_thread) {
        abort();
        m_thread->wait();
    }
}

void RealtimeSession::start()
{
    if (m_thread)
        return;
    m_thread.reset(QThread::create([this] {
        const QString name = u"speech-live-" + m_provider;
        fatal::set_current_thread_name(name);
        fatal::run_thread_guarded(name, [this] { run(); });
        // Set here as well as in run(), for the case that an exception cut run() short; feed()
        // then drops its frames.
        m_closed = true;
    }));
    m_thread->setObjectName(u"speech-live-" + m_provider);
    m_thread->start();
}

void RealtimeSession::run()
{
    // Created on the stream's own thread, so the socket and timers belong to it and work with this
    // loop.
    QEventLoop loop;
    RealtimeWorker worker(this, &loop);
    {
        std::lock_guard lock(m_mutex);
        m_worker = &worker;
    }
    // An abort() that came before m_worker was set had nobody to wake, so the flag is checked
    // before entering the loop.
    if (!m_abort) {
        // Posted so that it runs inside exec(): if begin() failed before the loop was running, its
        // quit() would have no effect and exec() would not return.
        QTimer::singleShot(0, &worker, [&worker] { worker.begin(); });
        loop.exec();
    }
    {
        // Cleared under the mutex before the worker goes out of scope, so wake() cannot post to a
        // destroyed object.
        std::lock_guard lock(m_mutex);
        m_worker = nullptr;
    }
    m_closed = true;
}

void RealtimeSession::report(const QString& message)
{
    if (m_abort)
        return;
    // Only the first error is emitted, on whichever thread reports it: the stream's, or the
    // caller's when feed() finds the queue full.
    if (!m_error.exchange(true))
        m_emit(QStringLiteral("error"), message.toStdString());
}

void RealtimeSession::wake(const char* method)
{
    std::lock_guard lock(m_mutex);
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, method, Qt::QueuedConnection);
}

bool RealtimeSession::takeFrame(QByteArray& frame)
{
    std::lock_guard lock(m_mutex);
    if (m_queue.empty())
        return false;
    frame = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void RealtimeSession::feed(const QByteArray& pcm)
{
    // Late frames are dropped silently.
    if (m_closed || m_error || m_finishing)
        return;
    bool full = false;
    {
        std::lock_guard lock(m_mutex);
        if (int(m_queue.size()) >= REALTIME_QUEUE_FRAMES)
            full = true;
        else
            m_queue.push_back(pcm);
    }
    // Handled outside the lock because abort() takes m_mutex again through wake(). The report
    // comes first, since it would be suppressed after the abort.
    if (full) {
        report(QString::fromUtf8(REALTIME_LAG_TEXT));
        abort();
        return;
    }
    wake("pump");
}

void RealtimeSession::finish()
{
    // Set before waking, so that the pump it triggers sees it.
    m_finishing = true;
    wake("pump");
}

void RealtimeSession::abort()
{
    m_abort = true;
    m_finishing = true;
    wake("abortNow");
}

void RealtimeSession::join(int timeoutMs)
{
    if (!m_thread)
        return;
    // Returns after at most about timeoutMs plus 2 seconds, even if the thread is still running: a
    // timeout of 5000 gives up after some 7000 ms.
    if (!m_thread->wait(QDeadlineTimer(timeoutMs))) {
        abort();
        m_thread->wait(QDeadlineTimer(2000));
    }
}

} // namespace qo::dictation

#include "realtime_session.moc"
