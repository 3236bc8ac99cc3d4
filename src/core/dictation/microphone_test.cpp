/*
 * Records a few seconds from the chosen microphone, measures their loudness and plays them back.
 * start() puts a run on a detached thread, where run() starts a second one for the sound calls and
 * waits for it, watching for a call that is overdue. Both threads share one Run, whose mutex
 * guards the frames and the outcome; once `abandoned` is set, the audio thread adds nothing more
 * to them. The meters are atomics, so they can be read during a recording, and a "done" event
 * carries the mode and any error message.
 */
#include "core/dictation/microphone_test.h"

#include "core/dictation/speech_recorder.h"
#include "platform/audio.h"
#include "utils/fatal_log.h"

#include <QtEndian>

#include <cmath>
#include <thread>

namespace qo::dictation {

// The first match wins: clipping is reported whatever the RMS, then near silence, then a weak
// signal. An RMS of exactly 180 is no longer weak.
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
    // Cleared before the thread starts, so a stop() left over from an earlier run does not end
    // this one.
    m_stop = false;
    // Only a recording resets the figures; after a playback they still describe the sound that was
    // played.
    if (mode == u"record") {
        forget();
        m_elapsed = 0;
        m_maxRms = 0;
        m_level = 0;
        m_dbfs = SILENT_DBFS;
        m_clipped = false;
    }
    m_busy = true;
    // The thread is detached, so this reference is what keeps the object alive until the run is
    // over.
    std::shared_ptr<MicrophoneTest> self = shared_from_this();
    std::thread([self, mode] {
        fatal::set_current_thread_name(QStringLiteral("microphone-test"));
        bool finished = false;
        fatal::run_thread_guarded(QStringLiteral("microphone-test"), [&] { finished = self->run(mode); });
        // Reached with false only if run() was left by an exception. After a normal run the flag
        // must not be touched here: run() has already cleared it, and a new run may have set it
        // again.
        if (!finished)
            self->m_busy = false;
    }).detach();
    return true;
}

// One run of a mode. Its audio runs on a thread of its own and the test's
// thread waits for it: a call stuck in the sound system cannot be cancelled,
// so the run is given up on once that call is overdue, and the test reports
// it and is free again.
struct MicrophoneTest::Run {
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;            // the audio thread left its outcome
    std::atomic<bool> abandoned{false};
    QString error;
    QByteArray recorded;              // the frames kept so far
    bool keep = false;                // `recorded` becomes the recording
    AudioCallWatch watch;
};

bool MicrophoneTest::run(const QString& mode)
{
    auto run = std::make_shared<Run>();
    std::shared_ptr<MicrophoneTest> self = shared_from_this();
    // The audio thread shares ownership of `run` and of this object, because it may outlive the
    // wait below when a sound call hangs.
    std::thread([self, mode, run] {
        fatal::set_current_thread_name(QStringLiteral("microphone-audio"));
        fatal::run_thread_guarded(QStringLiteral("microphone-audio"), [&] { self->work(mode, *run); });
        std::lock_guard lock(run->mutex);
        run->finished = true;
        run->wake.notify_all();
    }).detach();

    QString error;
    QByteArray recorded;
    bool keep = false;
    {
        std::unique_lock lock(run->mutex);
        // Wakes at once when the audio thread finishes, otherwise looks every 100 ms for an
        // overdue call.
        while (!run->wake.wait_for(lock, std::chrono::milliseconds(100), [&run] { return run->finished; })) {
            const QString stuck = run->watch.overdue();
            if (!stuck.isEmpty()) {
                // What was recorded before the device hung is kept, as after a stall.
                run->abandoned = true;
                run->error = stuck;
                run->keep = true;
                break;
            }
        }
        error = run->error;
        keep = run->keep;
        // Taken under the mutex that record() holds while appending, so no block is half added
        // when an abandoned run's frames are moved out.
        recorded = std::move(run->recorded);
    }
    if (mode == u"record" && keep) {
        std::lock_guard lock(m_pcmMutex);
        m_pcm = recorded;
    }
    m_level = 0;
    // Free before the window hears "done": a play pressed at once must not find the test still busy.
    m_busy = false;
    m_events->put(QStringLiteral("done"), Json{{"mode", mode.toStdString()}, {"error", error.toStdString()}});
    return true;
}

void MicrophoneTest::work(const QString& mode, Run& run)
{
    QString error;
    bool keep = false;
    try {
        if (!m_stop) {
            if (mode == u"record") {
                error = record(run);
                keep = true;
            } else {
                play(run);
            }
        }
    } catch (const SpeechError& e) {
        error = e.message();
    } catch (...) {
        // Errors without a message of their own get the general text for the mode. `keep` is still
        // false after any throw, so a recording that failed this way leaves the test without one.
        error = QString::fromUtf8(mode == u"record" ? TEST_RECORD_FAILED_TEXT : TEST_PLAY_FAILED_TEXT);
    }
    std::lock_guard lock(run.mutex);
    // An abandoned run already has its outcome from run(), which a late result must not overwrite.
    if (!run.abandoned) {
        run.error = error;
        run.keep = keep;
    }
}

QString MicrophoneTest::record(Run& run)
{
    platform::AudioBackend& backend = platform::audio();
    std::optional<int> device;
    {
        // Each guard sits in a block of its own so that its deadline covers just these calls and
        // not the ones after them.
        AudioCallWatch::Call call(run.watch, platform::CALL_DEADLINE_MS, TEST_RECORD_FAILED_TEXT);
        device = resolve_microphone(m_microphone);
        if (!backend.supportsInput(device, RATE, CHANNELS))
            throw platform::AudioError(QStringLiteral("format refused"));
    }
    std::unique_ptr<platform::AudioInputStream> stream;
    // The call above may have returned long after the run was given up; the microphone is then not
    // opened any more.
    if (run.abandoned)
        return {};
    {
        AudioCallWatch::Call call(run.watch, platform::CALL_DEADLINE_MS, TEST_RECORD_FAILED_TEXT);
        stream = backend.openInput(device, RATE, CHANNELS, FRAME_SAMPLES);
    }
    if (run.abandoned)
        return {};
    m_events->put(QStringLiteral("listening"));
    QString stalled;
    // At most TEST_FRAMES blocks, 5 * 16000 / 1600 = 50. A stop() ends the loop between blocks and
    // keeps what was recorded.
    for (int frame = 0; frame < TEST_FRAMES && !m_stop && !run.abandoned; ++frame) {
        bool overflowed = false;
        QByteArray block;
        try {
            // The first block also waits for the device to start.
            const int deadline = frame == 0 ? platform::FIRST_READ_DEADLINE_MS : platform::READ_DEADLINE_MS;
            AudioCallWatch::Call call(run.watch, deadline, TEST_STALLED_TEXT);
            block = stream->read(FRAME_SAMPLES, overflowed, deadline);
        } catch (const platform::AudioSourceEndedError& e) {
            // Its source ended: what it handed out beyond the clock is its
            // last buffer again, not sound to play back.
            const qint64 repeated = (e.aheadMs() * RATE / 1000 + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
            std::lock_guard lock(run.mutex);
            run.recorded.chop(std::min(run.recorded.size(), qsizetype(repeated) * FRAME_BYTES));
            m_elapsed = double(run.recorded.size() / FRAME_BYTES) * FRAME_SAMPLES / RATE;
            stalled = QString::fromUtf8(TEST_STALLED_TEXT);
            break;
        } catch (const platform::AudioStalledError&) {
            // Stopped delivering: a recording that ended early, kept as far as it went.
            stalled = QString::fromUtf8(TEST_STALLED_TEXT);
            break;
        }
        // Lost input leaves a gap, so the throw discards the whole recording, unlike a stall,
        // which keeps it.
        if (overflowed)
            throw SpeechError(QString::fromUtf8(TEST_OVERFLOW_TEXT));
        std::lock_guard lock(run.mutex);
        // Asked again under the lock, since run() may have taken the frames while read() was
        // waiting.
        if (run.abandoned)
            break;
        run.recorded += block;
        const double value = rms(block);
        m_maxRms = std::max(m_maxRms.load(), value);
        const auto* bytes = reinterpret_cast<const uchar*>(block.constData());
        // Widened to int before abs(), so -32768 becomes 32768 and counts as clipped. One such
        // sample marks the recording until the next one starts.
        for (qsizetype i = 0; i + 1 < block.size(); i += 2) {
            if (std::abs(int(qFromLittleEndian<qint16>(bytes + i))) >= CLIP_LEVEL) {
                m_clipped = true;
                break;
            }
        }
        // The 0.001 floor keeps log10 away from zero; a silent block works out near -150 dB and is
        // raised to SILENT_DBFS.
        const double dbfs = std::max(SILENT_DBFS, 20.0 * std::log10(std::max(value, 0.001) / 32768.0));
        m_dbfs = dbfs;
        // Maps -60..0 dBFS to 0..100 for the meter: -15 dBFS gives 75, and anything below -60
        // shows as 0.
        m_level = std::clamp((dbfs + 60.0) / 60.0 * 100.0, 0.0, 100.0);
        m_elapsed = m_elapsed + double(FRAME_SAMPLES) / RATE;
    }
    // Closing can hang as well; the run then ends with the stall message and its frames are kept.
    AudioCallWatch::Call call(run.watch, platform::READ_DEADLINE_MS, TEST_STALLED_TEXT);
    stream->close();
    return stalled;
}

void MicrophoneTest::play(Run& run)
{
    platform::AudioBackend& backend = platform::audio();
    std::unique_ptr<platform::AudioOutputStream> stream;
    {
        AudioCallWatch::Call call(run.watch, platform::CALL_DEADLINE_MS, TEST_PLAY_FAILED_TEXT);
        if (!backend.supportsOutput(std::nullopt, RATE, CHANNELS))
            throw platform::AudioError(QStringLiteral("format refused"));
    }
    {
        AudioCallWatch::Call call(run.watch, platform::CALL_DEADLINE_MS, TEST_PLAY_FAILED_TEXT);
        stream = backend.openOutput(std::nullopt, RATE, CHANNELS, FRAME_SAMPLES);
    }
    // A copy of its own, so forget() during playback does not disturb the loop.
    const QByteArray samples = pcm();
    for (qsizetype at = 0; at < samples.size(); at += FRAME_BYTES) {
        // A stop is no error: the output is cut off and "done" carries an empty message.
        if (m_stop || run.abandoned) {
            stream->abort();
            return;
        }
        bool played = false;
        {
            // An output that stops taking samples cuts the playback off.
            AudioCallWatch::Call call(run.watch, platform::CALL_DEADLINE_MS, TEST_UNDERFLOW_TEXT);
            played = stream->write(samples.mid(at, FRAME_BYTES));
        }
        if (!played) {
            stream->abort();
            throw SpeechError(QString::fromUtf8(TEST_UNDERFLOW_TEXT));
        }
    }
    // Reached only when every sample has been written, hence close() here and abort() on the early
    // exits.
    AudioCallWatch::Call call(run.watch, platform::CALL_DEADLINE_MS, TEST_UNDERFLOW_TEXT);
    stream->close();
}

} // namespace qo::dictation
