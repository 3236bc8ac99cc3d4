#pragma once
// The audio of dictation: 16 kHz mono 16-bit frames of 100 ms, the in-memory
// WAV file, the microphone list, and the recording session that captures one
// dictation (level meter, 5-minute limit, silence rule). No audio is ever
// written to disk.

#include "core/dictation/speech_events.h"
#include "core/dictation/speech_preferences.h"
#include "core/relay/relay_transcriber.h"
#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qo::dictation {

using relay::SpeechError;

inline constexpr int RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr int FRAME_SAMPLES = 1600;
inline constexpr int FRAME_BYTES = FRAME_SAMPLES * 2;
inline constexpr int MAX_SECONDS = 300;
inline constexpr int MAX_FRAMES = MAX_SECONDS * RATE / FRAME_SAMPLES;
// A frame at or below this RMS counts as silence.
inline constexpr double SILENCE_RMS = 8.0;
// How far past its deadline a call into the sound system may run before
// whoever waits for it gives up on it: the backend's own deadline answers first.
inline constexpr int STUCK_GRACE_MS = 1000;

inline constexpr const char* MICROPHONE_MISSING_TEXT = "선택한 마이크를 찾을 수 없습니다. 마이크를 다시 선택하세요.";
inline constexpr const char* OVERFLOW_TEXT = "마이크 입력이 지연되어 일부 음성이 누락될 수 있습니다. 현재 결과를 확인하세요.";
// What the user can check differs by system; like DEFAULT_MIC_LABEL, Windows
// names its microphone permission and other systems their sound settings.
#if defined(Q_OS_WIN)
inline constexpr const char* MICROPHONE_UNAVAILABLE_TEXT =
    "마이크를 사용할 수 없습니다. 장치 연결과 Windows 마이크 권한을 확인하세요.";
#else
inline constexpr const char* MICROPHONE_UNAVAILABLE_TEXT =
    "마이크를 사용할 수 없습니다. 장치 연결과 시스템 소리 설정의 입력 장치·음소거를 확인하세요.";
#endif
inline constexpr const char* LIMIT_TEXT = "5분 녹음을 마쳤습니다. 전사 결과를 준비합니다.";

// A RIFF/WAVE file around the samples: the 44-byte PCM header, then the samples.
QByteArray pcm_to_wav(const QByteArray& pcm, int rate = RATE);
// Root mean square of the signed 16-bit samples; 0.0 for an empty buffer.
double rms(const QByteArray& pcm);

// (label, device index) of every device with an input channel, in the
// system's order; the label is "<name> (<host api>)".
QList<QPair<QString, int>> microphones();
// nullopt for an empty name (the default input); else the device whose label
// is exactly `name`, or SpeechError(MICROPHONE_MISSING_TEXT).
std::optional<int> resolve_microphone(const QString& name);

// The call into the sound system a thread is in, and by when it must have
// returned. A call stuck in a driver cannot be cancelled: the thread that
// waits for the caller asks overdue() and gives up on it, with the message
// that tells the user what failed.
class AudioCallWatch {
public:
    class Call {
    public:
        Call(AudioCallWatch& watch, int deadlineMs, const char* message);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        AudioCallWatch& m_watch;
    };
    // The message of the call in progress once it is STUCK_GRACE_MS past its
    // deadline; empty otherwise.
    QString overdue() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_due;
    const char* m_message = "";
};

// One recording. A subclass gives the main routine and may set a frame sink;
// it runs _capture() on a thread of its own. Held by shared_ptr: its threads
// keep it alive until they end.
class RecordingSession : public std::enable_shared_from_this<RecordingSession> {
public:
    RecordingSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events);
    virtual ~RecordingSession();

    // Runs main() on the thread "MAI-transcription".
    void start();
    void stop() { m_stop = true; }
    virtual void abort()
    {
        m_abort = true;
        m_stop = true;
    }
    // Waits until the session thread has ended; false on time-out.
    bool wait(int timeoutMs);

    double level() const { return m_level; }
    double elapsed() const { return m_elapsed; }
    bool stopRequested() const { return m_stop; }
    bool aborted() const { return m_abort; }
    const SpeechPreferences& settings() const { return m_settings; }

protected:
    virtual void main() = 0;
    void _emit(const QString& kind, Json value = Json());
    void _emit(SpeechEvent event);
    // The capture routine: records until stop, the limit or a failure, then
    // hands over the recording (unless silent or aborted) and the end marker.
    void _capture();
    // The next handoff item, waiting up to timeoutMs: 0 nothing yet, 1 the
    // recording in `out`, 2 the end marker. A capture stuck in the sound
    // system past its deadline is given up on here: it ends with the
    // microphone message and what it recorded until then.
    int takeAudio(int timeoutMs, QByteArray& out);
    // True once the capture was given up on; its thread may never end.
    bool captureAbandoned() const { return m_captureAbandoned; }
    // The capture's first steps ahead of it: whether the chosen microphone is
    // there and takes the format. A session opens nothing that needs audio
    // (the live streams) without one; the capture then reports why. A
    // microphone found here is not looked up again by the capture.
    bool probeMicrophone();

    std::function<void(const QByteArray&)> m_frameSink;
    std::shared_ptr<SpeechEvents> m_events;

    // Runs body on a thread named `name` that keeps this session alive.
    void spawn(const QString& name, std::function<void()> body, bool tracked = false);

private:
    // Step 8 of the capture, once, by the capture or by whoever gave up on
    // it: `error` (when not empty) as "capture_error", the recording and the
    // end marker handed over, "finishing".
    void endCapture(const QString& error);
    // One frame read into the recording and the live streams; false once the
    // recording was handed over without it.
    bool keepFrame(const QByteArray& frame);
    // The last `frames` frames recorded were a device repeating its last
    // buffer after its source ended: they leave the recording.
    void dropRepeated(int frames);

    SpeechPreferences m_settings;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_abort{false};
    std::atomic<double> m_level{0.0};
    std::atomic<double> m_elapsed{0.0};
    // The device probeMicrophone() found (nullopt inside: the default input).
    std::optional<std::optional<int>> m_probed;

    AudioCallWatch m_captureWatch;
    std::atomic<bool> m_captureAbandoned{false};

    // The frames recorded so far and the handoff queue; a frame joins the
    // recording (and passes the sink) only while the capture has not ended.
    std::mutex m_audioMutex;
    std::condition_variable m_audioWake;
    std::deque<std::optional<QByteArray>> m_audio;
    QByteArray m_recording;
    bool m_speech = false;
    bool m_captureEnded = false;

    std::mutex m_doneMutex;
    std::condition_variable m_doneWake;
    bool m_mainDone = false;
    bool m_started = false;
};

} // namespace qo::dictation
