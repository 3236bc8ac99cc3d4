/*
 * Sends one WAV to the relay's speech endpoint and returns the trimmed transcript. The audio's
 * base64 text comes from a mutex-guarded map shared by concurrent senders and travels beside the
 * JSON body, which holds only a marker in its place. The reply is then picked apart by small
 * checked accessors that throw Malformed on an unexpected shape. transcribe() turns that, and a
 * RelayError from the request, into a SpeechError.
 */
#include "core/relay/relay_transcriber.h"

#include <map>
#include <memory>
#include <mutex>

namespace qo::relay {

namespace {

// The slots of one recording send the same WAV at the same time: its base64
// text is made once and shared while any of them still sends it. An entry
// holds its WAV, so that the WAV's bytes (the key) stay where they are.
struct Encoded {
    QByteArray wav;
    QByteArray base64;
};
std::mutex g_encodedMutex;
// Keyed by buffer address and length, not content, so equal audio in two separate buffers is
// encoded twice. The weak pointers leave ownership with the senders.
std::map<std::pair<const char*, qsizetype>, std::weak_ptr<const Encoded>> g_encoded;

// The lock is held while encoding, so a second caller with the same buffer waits and then finds
// the finished text.
std::shared_ptr<const Encoded> encodedOnce(const QByteArray& wav)
{
    std::lock_guard lock(g_encodedMutex);
    // This sweep only bounds the map's size: an expired entry at a reused address would yield null
    // from lock() anyway.
    for (auto it = g_encoded.begin(); it != g_encoded.end();)
        it = it->second.expired() ? g_encoded.erase(it) : std::next(it);
    const auto key = std::make_pair(wav.constData(), wav.size());
    if (auto found = g_encoded[key].lock())
        return found;
    // Copying a QByteArray shares its buffer, so the entry pins the very address used as the key.
    auto made = std::make_shared<const Encoded>(Encoded{wav, wav.toBase64()});
    g_encoded[key] = made;
    return made;
}

} // namespace

// Lets a later encodedOnce() on the same buffer skip the encoding, but only while the caller holds
// the returned handle. The base64 must match the WAV, since it is sent as given.
std::shared_ptr<const void> share_encoding(const QByteArray& wav, QByteArray base64)
{
    auto made = std::make_shared<const Encoded>(Encoded{wav, std::move(base64)});
    std::lock_guard lock(g_encodedMutex);
    g_encoded[std::make_pair(made->wav.constData(), made->wav.size())] = made;
    return made;
}

namespace {

const char* const kAudioMarker = "@@quillorbit-audio@@";

const char* const kMalformed = "중앙 서버의 음성 전사 결과를 읽지 못했습니다.";

struct Malformed {};

// The reference points into `object`, which must outlive it. A member that is present but null is
// returned, not rejected.
const Json& member(const Json& object, const char* key)
{
    if (!object.is_object())
        throw Malformed{};
    auto it = object.find(key);
    if (it == object.end())
        throw Malformed{};
    return *it;
}

QString text(const Json& value)
{
    if (!value.is_string())
        throw Malformed{};
    return QString::fromStdString(value.get<std::string>());
}

bool has(const Json& object, const char* key)
{
    return object.is_object() && object.contains(key) && !object[key].is_null();
}

// A Gemini-shaped reply: the text parts of the first candidate.
QString geminiText(const Json& data)
{
    const Json& candidates = member(data, "candidates");
    if (!candidates.is_array() || candidates.empty())
        throw Malformed{};
    const Json& first = candidates[0];
    if (!first.is_object())
        throw Malformed{};
    const Json finish = first.value("finishReason", Json());
    const Json feedback = data.value("promptFeedback", Json());
    // An empty blockReason string counts as not blocked; any other non-null value blocks.
    const bool blocked = feedback.is_object() && has(feedback, "blockReason") &&
                         !(feedback["blockReason"].is_string() && feedback["blockReason"].get<std::string>().empty());
    // Silence: the model stopped normally with nothing to say.
    if (finish == Json("STOP") && !has(first, "content") && !blocked)
        return QString();
    // A missing finishReason passes, but a value such as "MAX_TOKENS" throws, so a cut-off
    // transcript is not returned as whole.
    if (!finish.is_null() && finish != Json("STOP"))
        throw Malformed{};
    const Json& parts = member(member(first, "content"), "parts");
    if (!parts.is_array())
        throw Malformed{};
    QStringList texts;
    for (const Json& part : parts) {
        if (!part.is_object())
            throw Malformed{};
        if (part.value("thought", Json()) == Json(true))
            continue;
        // A part without text still adds an empty string, so such a reply reads as silence, while
        // one holding only thoughts leaves the list empty and throws.
        if (part.contains("text"))
            texts << text(part["text"]);
        else if (part.contains("audioTranscription") && part["audioTranscription"].is_object() &&
                 part["audioTranscription"].contains("text"))
            texts << text(part["audioTranscription"]["text"]);
        else
            texts << QString();
    }
    if (texts.isEmpty())
        throw Malformed{};
    return texts.join(QString()).trimmed();
}

} // namespace

RelayTranscriber::RelayTranscriber(TranscriptionOptions options, const QString& provider, const QString& model,
                                   std::unique_ptr<RelayClient> relay)
    : m_options(std::move(options)), m_provider(provider), m_model(model)
{
    if (provider != u"elevenlabs" && provider != u"openrouter" && provider != u"google_cloud")
        throw SpeechError(QStringLiteral("지원하지 않는 음성 연결입니다."));
    m_relay = relay ? std::move(relay) : std::make_unique<RelayClient>();
}

RelayTranscriber::~RelayTranscriber() = default;

void RelayTranscriber::close() { m_relay->close(); }

QString RelayTranscriber::transcribe(const QByteArray& wav)
{
    // The audio goes out from the shared base64 text, never copied into the tree.
    const std::shared_ptr<const Encoded> encoded = encodedOnce(wav);
    const Json body = {{"provider", m_provider.toStdString()},
                       {"model", m_model.toStdString()},
                       {"audio", kAudioMarker},
                       {"language", toStd(m_options.language)},
                       {"allow_logging", m_options.allow_logging}};
    // Measured on the raw WAV, not the longer base64; a size exactly at the limit still gets the
    // short timeout.
    const int timeout = wav.size() > LONG_AUDIO_BYTES ? LONG_AUDIO_TIMEOUT : SHORT_AUDIO_TIMEOUT;
    Json reply;
    try {
        reply = m_relay->request(QStringLiteral("POST"), QStringLiteral("/v1/speech/transcribe"), body, timeout,
                                 std::nullopt, InlineTexts{{kAudioMarker, encoded->base64}});
    } catch (const RelayError& e) {
        QString message = e.message();
        if (e.requestId())
            message += QStringLiteral(" (요청 ") + *e.requestId() + u')';
        throw SpeechError(message, e.code(), e.requestId());
    }
    try {
        const Json& data = member(reply, "data");
        if (m_provider == u"google_cloud")
            return geminiText(data);
        return text(member(data, "text")).trimmed();
    } catch (const Malformed&) {
        throw SpeechError(QString::fromUtf8(kMalformed));
    }
}

} // namespace qo::relay
