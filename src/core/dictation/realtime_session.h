#pragma once
// One live transcription stream: a WebSocket to the relay's realtime speech
// endpoint, fed with the recording's frames as they are captured. It never
// reconnects and never resends; confirmed text stays with the window.
//
// The socket lives on one owning thread ("speech-live-<provider>") that both
// receives and sends; feed(), finish() and abort() only queue and wake it,
// so the capture thread never waits.

#include "core/relay/relay_transcriber.h"
#include "utils/json.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qo::dictation {

inline constexpr int REALTIME_QUEUE_FRAMES = 100;
inline constexpr int REALTIME_SILENT_FRAMES = 12;
inline constexpr int REALTIME_MAX_MESSAGE_CHARS = 1000000;
inline constexpr const char* REALTIME_CONNECTION_TEXT =
    "실시간 연결을 완료하지 못했습니다. 확정 결과는 유지되며 자동 재전송하지 않습니다.";
inline constexpr const char* REALTIME_SEND_TEXT = "실시간 음성 전송이 끊겼습니다. 확정된 결과는 유지됩니다.";
inline constexpr const char* REALTIME_LAG_TEXT = "실시간 전송이 지연되어 중단했습니다. 새 녹음으로 다시 시도하세요.";

class RealtimeWorker;

// Time limits of a stream in milliseconds (tests shorten them).
struct RealtimeLimits {
    int connectMs = 15000;
    int setupMs = 20000;
    int finishMs = 15000;
    int silentGapMs = 100;
};

class RealtimeSession {
public:
    using Emit = std::function<void(const QString& kind, const Json& value)>;

    using Limits = RealtimeLimits;

    RealtimeSession(QString provider, relay::TranscriptionOptions options, Emit emit, Limits limits = RealtimeLimits());
    ~RealtimeSession();
    RealtimeSession(const RealtimeSession&) = delete;
    RealtimeSession& operator=(const RealtimeSession&) = delete;

    void start();
    void feed(const QByteArray& pcm);
    void finish();
    void abort();
    // Waits for the stream to end; aborts it when it has not after timeoutMs.
    void join(int timeoutMs = 15000);

    bool ready() const { return m_ready; }
    bool closed() const { return m_closed; }
    const QString& provider() const { return m_provider; }

private:
    friend class RealtimeWorker;
    void run();
    void report(const QString& message);
    void wake(const char* method);
    bool takeFrame(QByteArray& frame);

    QString m_provider;
    relay::TranscriptionOptions m_options;
    Emit m_emit;
    Limits m_limits;

    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_error{false};

    std::mutex m_mutex; // the queue and the worker pointer
    std::deque<QByteArray> m_queue;
    RealtimeWorker* m_worker = nullptr;
    std::unique_ptr<QThread> m_thread;
};

} // namespace qo::dictation
