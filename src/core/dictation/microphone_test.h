#pragma once
// The local microphone check: record up to 5 seconds, measure the signal,
// play it back on the default output. Nothing is sent or written anywhere;
// the recording lives only as long as this object.

#include "core/dictation/speech_events.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

namespace qo::dictation {

inline constexpr int TEST_SECONDS = 5;
inline constexpr int TEST_FRAMES = TEST_SECONDS * 16000 / 1600;
inline constexpr double SILENT_DBFS = -96.0;
inline constexpr int CLIP_LEVEL = 32760;

inline constexpr const char* TEST_OVERFLOW_TEXT = "마이크 입력이 지연되었습니다. 다른 오디오 앱을 닫고 다시 테스트하세요.";
inline constexpr const char* TEST_UNDERFLOW_TEXT = "재생이 끊겼습니다. 출력 장치를 확인하고 다시 재생하세요.";
// Windows names its microphone permission and output device; other systems
// their sound settings (as MICROPHONE_UNAVAILABLE_TEXT).
#if defined(Q_OS_WIN)
inline constexpr const char* TEST_RECORD_FAILED_TEXT =
    "마이크를 열지 못했습니다. 장치 선택과 Windows 마이크 권한을 확인하세요.";
inline constexpr const char* TEST_STALLED_TEXT =
    "마이크 입력이 끊겨 녹음을 멈췄습니다. 장치 연결과 Windows 마이크 권한을 확인하세요.";
inline constexpr const char* TEST_PLAY_FAILED_TEXT = "재생하지 못했습니다. Windows 기본 출력 장치를 확인하세요.";
inline constexpr const char* TEST_PLAYING_TEXT = "Windows 기본 출력 장치로 재생 중…";
#else
inline constexpr const char* TEST_RECORD_FAILED_TEXT =
    "마이크를 열지 못했습니다. 장치 선택과 시스템 소리 설정의 입력 장치·음소거를 확인하세요.";
// The microphone stopped delivering: what it gave until then is kept.
inline constexpr const char* TEST_STALLED_TEXT =
    "마이크 입력이 끊겨 녹음을 멈췄습니다. 장치 연결과 시스템 소리 설정의 입력 장치·음소거를 확인하세요.";
inline constexpr const char* TEST_PLAY_FAILED_TEXT = "재생하지 못했습니다. 시스템 소리 설정의 기본 출력 장치를 확인하세요.";
inline constexpr const char* TEST_PLAYING_TEXT = "시스템 기본 출력 장치로 재생 중…";
#endif

// The verdict on a finished recording.
QString signal_hint(double maxRms, bool clipped);

class MicrophoneTest : public std::enable_shared_from_this<MicrophoneTest> {
public:
    static std::shared_ptr<MicrophoneTest> create(const QString& microphone);
    explicit MicrophoneTest(QString microphone);

    bool busy() const { return m_busy; }
    // "record" or "play"; false (nothing done) when busy, for another mode,
    // or for "play" without a recording.
    bool start(const QString& mode);
    void stop() { m_stop = true; }
    // Empties the recording (the window does so when it goes away).
    void forget();

    std::shared_ptr<SpeechEvents> events() const { return m_events; }
    QByteArray pcm() const;
    double level() const { return m_level; }
    double dbfs() const { return m_dbfs; }
    double elapsed() const { return m_elapsed; }
    double maxRms() const { return m_maxRms; }
    bool clipped() const { return m_clipped; }
    const QString& microphone() const { return m_microphone; }

private:
    struct Run;
    // True once it has reported "done" (and is no longer busy).
    bool run(const QString& mode);
    // On the run's audio thread: the mode itself, its outcome left in `run`.
    void work(const QString& mode, Run& run);
    // Returns the message of a microphone that stopped delivering, else empty.
    QString record(Run& run);
    void play(Run& run);

    QString m_microphone;
    std::shared_ptr<SpeechEvents> m_events = std::make_shared<SpeechEvents>();
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_busy{false};
    std::atomic<double> m_level{0.0};
    std::atomic<double> m_dbfs{SILENT_DBFS};
    std::atomic<double> m_elapsed{0.0};
    std::atomic<double> m_maxRms{0.0};
    std::atomic<bool> m_clipped{false};
    mutable std::mutex m_pcmMutex;
    QByteArray m_pcm;
};

} // namespace qo::dictation
