#include "core/dictation/speech_recorder.h"

#include "platform/audio.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"

#include <QtEndian>

#include <cmath>
#include <thread>

namespace qo::dictation {

namespace {

void putLe32(QByteArray& out, quint32 value)
{
    char b[4];
    qToLittleEndian(value, b);
    out.append(b, 4);
}

void putLe16(QByteArray& out, quint16 value)
{
    char b[2];
    qToLittleEndian(value, b);
    out.append(b, 2);
}

} // namespace

QByteArray pcm_to_wav(const QByteArray& pcm, int rate)
{
    QByteArray wav;
    wav.reserve(44 + pcm.size());
    wav.append("RIFF", 4);
    putLe32(wav, quint32(36 + pcm.size()));
    wav.append("WAVEfmt ", 8);
    putLe32(wav, 16);
    putLe16(wav, 1); // PCM
    putLe16(wav, 1); // mono
    putLe32(wav, quint32(rate));
    putLe32(wav, quint32(rate * 2));
    putLe16(wav, 2);
    putLe16(wav, 16);
    wav.append("data", 4);
    putLe32(wav, quint32(pcm.size()));
    wav.append(pcm);
    return wav;
}

double rms(const QByteArray& pcm)
{
    const qsizetype count = pcm.size() / 2;
    if (count == 0)
        return 0.0;
    const auto* bytes = reinterpret_cast<const uchar*>(pcm.constData());
    double sum = 0.0;
    for (qsizetype i = 0; i < count; ++i) {
        const double s = qFromLittleEndian<qint16>(bytes + 2 * i);
        sum += s * s;
    }
    return std::sqrt(sum / double(count));
}

QList<QPair<QString, int>> microphones()
{
    QList<QPair<QString, int>> result;
    for (const platform::AudioDevice& device : platform::audio().devices()) {
        if (device.maxInputChannels > 0)
            result.append({device.name + u" (" + device.hostApi + u')', device.index});
    }
    return result;
}

std::optional<int> resolve_microphone(const QString& name)
{
    if (name.isEmpty())
        return std::nullopt;
    for (const auto& [label, index] : microphones()) {
        if (label == name)
            return index;
    }
    throw SpeechError(QString::fromUtf8(MICROPHONE_MISSING_TEXT));
}

RecordingSession::RecordingSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events)
    : m_events(std::move(events)), m_settings(std::move(settings))
{
}

RecordingSession::~RecordingSession() = default;

void RecordingSession::spawn(const QString& name, std::function<void()> body, bool tracked)
{
    // The thread holds the session, so the session outlives every thread it
    // started even when the window has already dropped it.
    std::shared_ptr<RecordingSession> self = shared_from_this();
    std::thread([self, name, body = std::move(body), tracked] {
        fatal::set_current_thread_name(name);
        fatal::run_thread_guarded(name, body);
        if (tracked) {
            std::lock_guard lock(self->m_doneMutex);
            self->m_mainDone = true;
            self->m_doneWake.notify_all();
        }
    }).detach();
}

void RecordingSession::start()
{
    {
        std::lock_guard lock(m_doneMutex);
        if (m_started)
            return;
        m_started = true;
    }
    spawn(QStringLiteral("MAI-transcription"), [this] { main(); }, true);
}

bool RecordingSession::wait(int timeoutMs)
{
    std::unique_lock lock(m_doneMutex);
    return m_doneWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_mainDone; });
}

void RecordingSession::_emit(const QString& kind, Json value)
{
    m_events->put(kind, std::move(value));
}

void RecordingSession::_emit(SpeechEvent event)
{
    m_events->put(std::move(event));
}

int RecordingSession::takeAudio(int timeoutMs, QByteArray& out)
{
    std::unique_lock lock(m_audioMutex);
    if (!m_audioWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_audio.empty(); }))
        return 0;
    const bool end = !m_audio.front().has_value();
    if (!end)
        out = std::move(*m_audio.front());
    m_audio.pop_front();
    return end ? 2 : 1;
}

namespace {

// Steps 1 and 2 of the capture: the device of the stored label, checked for the format.
std::optional<int> usableMicrophone(const QString& label)
{
    const std::optional<int> device = resolve_microphone(label);
    if (!platform::audio().supportsInput(device, RATE, CHANNELS))
        throw platform::AudioError(QStringLiteral("format refused"));
    return device;
}

} // namespace

bool RecordingSession::probeMicrophone()
{
    try {
        m_probed = usableMicrophone(m_settings.microphone);
        return true;
    } catch (...) {
        return false;
    }
}

void RecordingSession::_capture()
{
    QByteArray recording;
    bool speech = false;
    try {
        try {
            const std::optional<int> device = m_probed ? *m_probed : usableMicrophone(m_settings.microphone);
            platform::AudioBackend& backend = platform::audio();
            if (!m_stop) {
                std::unique_ptr<platform::AudioInputStream> stream =
                    backend.openInput(device, RATE, CHANNELS, FRAME_SAMPLES);
                _emit(QStringLiteral("listening"));
                int frames = 0;
                // The limit is checked before reading, so a full recording
                // never reads a 3,001st frame.
                while (!m_stop && frames < MAX_FRAMES) {
                    bool overflowed = false;
                    const QByteArray frame = stream->read(FRAME_SAMPLES, overflowed);
                    ++frames;
                    m_elapsed = frames / 10.0;
                    const double frameRms = rms(frame);
                    m_level = std::min(100.0, frameRms / 32768.0 * 500.0);
                    if (m_frameSink)
                        m_frameSink(frame);
                    recording += frame;
                    if (frameRms > SILENCE_RMS)
                        speech = true;
                    if (overflowed)
                        throw SpeechError(QString::fromUtf8(OVERFLOW_TEXT));
                }
                stream->close();
                if (frames >= MAX_FRAMES)
                    _emit(QStringLiteral("limit"), QString::fromUtf8(LIMIT_TEXT).toStdString());
            }
        } catch (const SpeechError& e) {
            _emit(QStringLiteral("capture_error"), e.message().toStdString());
        } catch (const std::exception& e) {
            // The device's own words stay in the log; the user gets what to check.
            QO_LOG_WARNING(QStringLiteral("Microphone capture failed: ") + log::describe_exception(e));
            _emit(QStringLiteral("capture_error"), std::string(MICROPHONE_UNAVAILABLE_TEXT));
        } catch (...) {
            _emit(QStringLiteral("capture_error"), std::string(MICROPHONE_UNAVAILABLE_TEXT));
        }
    } catch (...) {
        // Emitting failed (out of memory): the end below must still come.
    }
    m_stop = true;
    {
        std::lock_guard lock(m_audioMutex);
        if (speech && !m_abort)
            m_audio.emplace_back(std::move(recording));
        m_level = 0.0;
        m_audio.emplace_back(std::nullopt);
    }
    m_audioWake.notify_all();
    _emit(QStringLiteral("finishing"));
}

} // namespace qo::dictation
