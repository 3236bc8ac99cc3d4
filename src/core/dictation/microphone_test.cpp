#include "core/dictation/microphone_test.h"

#include "core/dictation/speech_recorder.h"
#include "platform/audio.h"
#include "utils/fatal_log.h"

#include <QtEndian>

#include <cmath>
#include <thread>

namespace qo::dictation {

QString signal_hint(double maxRms, bool clipped)
{
    if (clipped)
        return QStringLiteral("입력이 너무 큽니다. 마이크 볼륨을 낮추거나 조금 떨어져 말해 보세요.");
    if (maxRms <= SILENCE_RMS)
        return QStringLiteral("입력이 거의 없습니다. 장치 선택, 음소거, 연결을 확인하세요.");
    if (maxRms < 180)
        return QStringLiteral("입력이 작습니다. 마이크에 가까이 말하거나 입력 볼륨을 높여 보세요.");
    return QStringLiteral("소리 입력이 확인되었습니다. 재생해서 목소리가 또렷한지 확인하세요.");
}

std::shared_ptr<MicrophoneTest> MicrophoneTest::create(const QString& microphone)
{
    return std::make_shared<MicrophoneTest>(microphone);
}

MicrophoneTest::MicrophoneTest(QString microphone) : m_microphone(std::move(microphone)) {}

QByteArray MicrophoneTest::pcm() const
{
    std::lock_guard lock(m_pcmMutex);
    return m_pcm;
}

void MicrophoneTest::forget()
{
    std::lock_guard lock(m_pcmMutex);
    m_pcm.clear();
}

bool MicrophoneTest::start(const QString& mode)
{
    if (m_busy || (mode != u"record" && mode != u"play"))
        return false;
    if (mode == u"play" && pcm().isEmpty())
        return false;
    m_stop = false;
    if (mode == u"record") {
        forget();
        m_elapsed = 0;
        m_maxRms = 0;
        m_level = 0;
        m_dbfs = SILENT_DBFS;
        m_clipped = false;
    }
    m_busy = true;
    std::shared_ptr<MicrophoneTest> self = shared_from_this();
    std::thread([self, mode] {
        fatal::set_current_thread_name(QStringLiteral("microphone-test"));
        bool finished = false;
        fatal::run_thread_guarded(QStringLiteral("microphone-test"), [&] { finished = self->run(mode); });
        if (!finished)
            self->m_busy = false;
    }).detach();
    return true;
}

bool MicrophoneTest::run(const QString& mode)
{
    QString error;
    try {
        if (!m_stop) {
            if (mode == u"record")
                record();
            else
                play();
        }
    } catch (const SpeechError& e) {
        error = e.message();
    } catch (...) {
        error = QString::fromUtf8(mode == u"record" ? TEST_RECORD_FAILED_TEXT : TEST_PLAY_FAILED_TEXT);
    }
    m_level = 0;
    // Free before the window hears "done": a play pressed at once must not find the test still busy.
    m_busy = false;
    m_events->put(QStringLiteral("done"), Json{{"mode", mode.toStdString()}, {"error", error.toStdString()}});
    return true;
}

void MicrophoneTest::record()
{
    const std::optional<int> device = resolve_microphone(m_microphone);
    platform::AudioBackend& backend = platform::audio();
    if (!backend.supportsInput(device, RATE, CHANNELS))
        throw platform::AudioError(QStringLiteral("format refused"));
    std::unique_ptr<platform::AudioInputStream> stream = backend.openInput(device, RATE, CHANNELS, FRAME_SAMPLES);
    m_events->put(QStringLiteral("listening"));
    QByteArray kept;
    for (int frame = 0; frame < TEST_FRAMES && !m_stop; ++frame) {
        bool overflowed = false;
        const QByteArray block = stream->read(FRAME_SAMPLES, overflowed);
        if (overflowed)
            throw SpeechError(QString::fromUtf8(TEST_OVERFLOW_TEXT));
        kept += block;
        const double value = rms(block);
        m_maxRms = std::max(m_maxRms.load(), value);
        const auto* bytes = reinterpret_cast<const uchar*>(block.constData());
        for (qsizetype i = 0; i + 1 < block.size(); i += 2) {
            if (std::abs(int(qFromLittleEndian<qint16>(bytes + i))) >= CLIP_LEVEL) {
                m_clipped = true;
                break;
            }
        }
        const double dbfs = std::max(SILENT_DBFS, 20.0 * std::log10(std::max(value, 0.001) / 32768.0));
        m_dbfs = dbfs;
        m_level = std::clamp((dbfs + 60.0) / 60.0 * 100.0, 0.0, 100.0);
        m_elapsed = m_elapsed + double(FRAME_SAMPLES) / RATE;
    }
    stream->close();
    std::lock_guard lock(m_pcmMutex);
    m_pcm = kept;
}

void MicrophoneTest::play()
{
    platform::AudioBackend& backend = platform::audio();
    if (!backend.supportsOutput(std::nullopt, RATE, CHANNELS))
        throw platform::AudioError(QStringLiteral("format refused"));
    std::unique_ptr<platform::AudioOutputStream> stream = backend.openOutput(std::nullopt, RATE, CHANNELS, FRAME_SAMPLES);
    const QByteArray samples = pcm();
    for (qsizetype at = 0; at < samples.size(); at += FRAME_BYTES) {
        if (m_stop) {
            stream->abort();
            return;
        }
        if (!stream->write(samples.mid(at, FRAME_BYTES))) {
            stream->abort();
            throw SpeechError(QString::fromUtf8(TEST_UNDERFLOW_TEXT));
        }
    }
    stream->close();
}

} // namespace qo::dictation
