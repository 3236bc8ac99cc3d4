#pragma once
// Sends one recorded WAV file to the relay's speech transcription and
// returns the text (used by dictation).

#include "core/relay/relay_client.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace qo::relay {

// The dictation failure shown to the user: the Korean message, never a
// response body or a credential. From a relay error it keeps its code and
// request id.
class SpeechError : public Error {
public:
    explicit SpeechError(const QString& message, const std::optional<QString>& code = std::nullopt,
                         const std::optional<QString>& requestId = std::nullopt)
        : Error(message), m_code(code), m_requestId(requestId)
    {
    }
    const char* typeName() const override { return "SpeechError"; }
    const std::optional<QString>& code() const { return m_code; }
    const std::optional<QString>& requestId() const { return m_requestId; }

private:
    std::optional<QString> m_code;
    std::optional<QString> m_requestId;
};

// 30 s of 16 kHz 16-bit mono audio plus the 44-byte header; longer audio
// gets the long time limit.
inline constexpr qint64 LONG_AUDIO_BYTES = 960044;
inline constexpr int SHORT_AUDIO_TIMEOUT = 65;
inline constexpr int LONG_AUDIO_TIMEOUT = 180;

// What the dictation preferences say of every transcription.
struct TranscriptionOptions {
    QString language = QStringLiteral("auto"); // "auto", "ko" or "en"
    bool allow_logging = true;
};

class RelayTranscriber {
public:
    // `provider`: "elevenlabs", "openrouter" or "google_cloud", else
    // SpeechError("지원하지 않는 음성 연결입니다."). A new relay client is
    // made when none is given.
    RelayTranscriber(TranscriptionOptions options, const QString& provider, const QString& model,
                     std::unique_ptr<RelayClient> relay = nullptr);
    ~RelayTranscriber();

    // The transcribed text of a complete WAV file. Throws SpeechError.
    QString transcribe(const QByteArray& wav);
    void close();

    RelayClient& relay() { return *m_relay; }

private:
    TranscriptionOptions m_options;
    QString m_provider;
    QString m_model;
    std::unique_ptr<RelayClient> m_relay;
};

// `base64` is `wav` encoded beforehand (a recording encodes while it is
// made): transcribing that WAV sends it as it is while the handle lives.
std::shared_ptr<const void> share_encoding(const QByteArray& wav, QByteArray base64);

} // namespace qo::relay
