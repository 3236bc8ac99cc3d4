#pragma once
// The dictation session: records the microphone once, feeds the live
// streams while recording, then hands the whole recording to every active
// slot on a worker thread of its own. Audio a slot could not transcribe is
// returned with the session's "done" for a retry of that slot alone; a retry
// session records nothing and starts no live stream.

#include "core/dictation/realtime_session.h"
#include "core/dictation/speech_recorder.h"
#include "core/dictation/transcription_slots.h"

#include <map>
#include <optional>
#include <set>

namespace qo::dictation {

inline constexpr const char* SESSION_FAILED_TEXT = "음성 비교 처리를 시작하지 못했습니다.";
inline constexpr const char* SLOT_SETUP_TEXT = "모델 연결 설정을 확인하세요.";
inline constexpr const char* SLOT_FAILED_TEXT = "이 모델의 전사에 실패했습니다. 연결을 확인하세요.";

class ComparisonSession : public RecordingSession {
public:
    using ClientFactory = std::function<std::unique_ptr<Transcriber>(const QString& slot, const SpeechPreferences& settings)>;

    // `retryAudio`: slots to the chunks an earlier session could not
    // transcribe (slots without chunks are dropped). Throws
    // InvalidValueError("Invalid transcription slots") for no or unknown slots.
    static std::shared_ptr<ComparisonSession> create(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events,
                                                     ClientFactory clientFactory = {},
                                                     const std::optional<SlotAudio>& retryAudio = std::nullopt,
                                                     RealtimeLimits realtimeLimits = RealtimeLimits());

    void abort() override;
    const QStringList& slotNames() const { return m_slots; }

    ComparisonSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events, ClientFactory clientFactory,
                      const std::optional<SlotAudio>& retryAudio, RealtimeLimits realtimeLimits);

protected:
    void main() override;

private:
    struct Inbox;
    void startStreams();
    bool anyStreamLive() const;
    void worker(const QString& slot, std::shared_ptr<Transcriber> transcriber, QString errorText,
                std::shared_ptr<Inbox> inbox);
    void markFailed(const QString& slot, const QString& message);
    void modelEvent(const QString& slot, const QString& kind, Json value, Json extra = Json::object());

    ClientFactory m_clientFactory;
    SlotAudio m_retryJobs;
    bool m_retry = false;
    QStringList m_slots;
    RealtimeLimits m_realtimeLimits;

    std::mutex m_failedMutex;
    std::set<QString> m_failed;
    SlotAudio m_failedAudio; // written under m_failedMutex by each slot's worker

    mutable std::mutex m_streamsMutex;
    std::map<QString, std::shared_ptr<RealtimeSession>> m_streams; // set once, before the microphone opens
};

} // namespace qo::dictation
