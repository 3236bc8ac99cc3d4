/*
 * Captures microphone audio in 100 ms frames and hands one finished recording from the capture
 * thread to the thread that waits in takeAudio(). Frames enter through keepFrame() under
 * m_audioMutex; endCapture() then closes the recording a single time and queues it, followed by an
 * end marker. A driver call can hang for good, so the capture opens, reads and closes the stream
 * under m_captureWatch, and the waiting side can end the recording in its place. Progress and
 * failures leave as events. The WAV, level and device helpers at the top hold no state.
 */
#include "core/dictation/speech_recorder.h"

#include "platform/audio.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"

#include <QtEndian>

#include <cmath>
#include <thread>

namespace qo::dictation {

namespace {

// Writes the lowest byte first whatever the host's byte order, as RIFF requires: 16000 (0x3E80)
// becomes 80 3E 00 00.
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
    // The RIFF size leaves out its own eight-byte prefix: one 3200-byte frame gives 3236 here and
    // a file of 3244 bytes.
    putLe32(wav, quint32(36 + pcm.size()));
    wav.append("WAVEfmt ", 8);
    putLe32(wav, 16);
    putLe16(wav, 1); // PCM
    putLe16(wav, 1); // mono
    putLe32(wav, quint32(rate));
    // Bytes per second for one channel of two-byte samples, 32000 at 16 kHz. The next two fields
    // are bytes per sample frame and bits per sample; all three must change together if the format
    // does.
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
    // A trailing odd byte is left out, so a buffer of one byte counts as empty too and never
    // reaches the division.
    const qsizetype count = pcm.size() / 2;
    if (count == 0)
        return 0.0;
    const auto* bytes = reinterpret_cast<const uchar*>(pcm.constData());
    double sum = 0.0;
    for (qsizetype i = 0; i < count; ++i) {
        // Summed as double because two squares of -32768 already overflow a 32-bit int. Samples 3
        // and -4 give sqrt(25 / 2), about 3.54.
        const double s = qFromLittleEndian<qint16>(bytes + 2 * i);
        sum += s * s;
    }
    return std::sqrt(sum / double(count));
}

QList<QPair<QString, int>> microphones()
{
    QList<QPair<QString, int>> result;
    for (const platform::AudioDevice& device : platform::audio().devices()) {
        // Output-only devices are skipped, so the index stored with a label is the device's own
        // and not its position in this list.
        if (device.maxInputChannels > 0)
            result.append({device.name + u" (" + device.hostApi + u')', device.index});
    }
    return result;
}

std::optional<int> resolve_microphone(const QString& name)
{
    if (name.isEmpty())
        return std::nullopt;
    // Looks the label up in a fresh device list on each call. When two devices share a label, the
    // first one wins.
    for (const auto& [label, index] : microphones()) {
        if (label == name)
            return index;
    }
    throw SpeechError(QString::fromUtf8(MICROPHONE_MISSING_TEXT));
}

// A watch has room for one call: a second Call on it while the first is alive would replace its
// due time and then clear it. The message is kept as a pointer, so it must outlive the call.
AudioCallWatch::Call::Call(AudioCallWatch& watch, int deadlineMs, const char* message) : m_watch(watch)
{
    std::lock_guard lock(m_watch.m_mutex);
    m_watch.m_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs + STUCK_GRACE_MS);
    m_watch.m_message = message;
}

AudioCallWatch::Call::~Call()
{
    // Runs when the watched call throws as well, so a failed call is not taken for a stuck one
    // later.
    std::lock_guard lock(m_watch.m_mutex);
    m_watch.m_due.reset();
}

QString AudioCallWatch::overdue() const
{
    std::lock_guard lock(m_mutex);
    if (!m_due || std::chrono::steady_clock::now() < *m_due)
        return {};
    return QString::fromUtf8(m_message);
}

RecordingSession::RecordingSession(SpeechPreferences settings, std::shared_ptr<SpeechEvents> events)
    : m_events(std::move(events)), m_settings(std::move(settings))
{
}

RecordingSession::~RecordingSession() = default;

// Needs a session already owned by a shared_ptr, so it cannot be used from a constructor. The
// thread is detached and nobody joins it; wait() relies on m_mainDone instead.
void RecordingSession::spawn(const QString& name, std::function<void()> body, bool tracked)
{
    // The thread holds the session, so the session outlives every thread it
    // started even when the window has already dropped it.
    std::shared_ptr<RecordingSession> self = shared_from_this();
    std::thread([self, name, body = std::move(body), tracked] {
        fatal::set_current_thread_name(name);
        fatal::run_thread_guarded(name, body);
        // Only the thread of main() is tracked, so wait() can succeed while another thread of the
        // session still hangs in a driver.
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
        // A repeated start() does nothing. m_mainDone is not reset either, so a session object
        // serves for one recording.
        if (m_started)
            return;
        m_started = true;
    }
    spawn(QStringLiteral("MAI-transcription"), [this] { main(); }, true);
}

bool RecordingSession::wait(int timeoutMs)
{
    std::unique_lock lock(m_doneMutex);
    // The predicate also covers a main() that ended before this call. On a session that was never
    // started, the full time-out passes and the result is false.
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
    if (!m_audioWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_audio.empty(); })) {
        // endCapture() locks m_audioMutex itself and the mutex is not recursive, so it has to be
        // free here.
        lock.unlock();
        const QString stuck = m_captureWatch.overdue();
        if (stuck.isEmpty())
            return 0;
        QO_LOG_WARNING(QStringLiteral("Microphone capture stuck in the sound system; the recording ends without it"));
        m_captureAbandoned = true;
        endCapture(stuck);
        lock.lock();
    }
    // An empty optional is the end marker. It is queued behind the recording, so a caller keeps
    // taking items until it gets 2.
    const bool end = !m_audio.front().has_value();
    if (!end)
        out = std::move(*m_audio.front());
    m_audio.pop_front();
    return end ? 2 : 1;
}

namespace {

constexpr qint64 FRAME_MS = qint64(FRAME_SAMPLES) * 1000 / RATE;

// Steps 1 and 2 of the capture: the device of the stored label, checked for the format.
std::optional<int> usableMicrophone(const QString& label)
{
    const std::optional<int> device = resolve_microphone(label);
    if (!platform::audio().supportsInput(device, RATE, CHANNELS))
        throw platform::AudioError(QStringLiteral("format refused"));
    // nullopt is a valid result here, the default input; failure is reported by exception only.
    return device;
}

} // namespace

bool RecordingSession::probeMicrophone()
{
    // On a thread of its own: probing opens the device, which can hang in the
    // driver. A probe past its deadline finds no microphone; the capture then
    // reports why.
    struct Probe {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        // Outer level empty: no usable microphone. Inner level empty: the default input is usable.
        std::optional<std::optional<int>> device;
    };
    // Shared with the probe thread, which may finish long after the wait below has given up and
    // still needs somewhere to write.
    auto probe = std::make_shared<Probe>();
    spawn(QStringLiteral("speech-probe"), [probe, label = m_settings.microphone] {
        std::optional<std::optional<int>> device;
        try {
            device = usableMicrophone(label);
        } catch (...) {
        }
        std::lock_guard lock(probe->mutex);
        probe->device = device;
        probe->done = true;
        probe->wake.notify_all();
    });
    std::unique_lock lock(probe->mutex);
    if (!probe->wake.wait_for(lock, std::chrono::milliseconds(platform::CALL_DEADLINE_MS + STUCK_GRACE_MS),
                              [&probe] { return probe->done; }))
        return false;
    // m_probed has no lock, so this call must have returned before the capture thread starts.
    // After a time-out it stays empty and _capture() does its own lookup.
    m_probed = probe->device;
    return m_probed.has_value();
}

void RecordingSession::_capture()
{
    QString error;
    try {
        try {
            std::optional<int> device;
            {
                // Each device call has its own Call in its own block, so the time between calls is
                // not counted against a deadline.
                AudioCallWatch::Call call(m_captureWatch, platform::CALL_DEADLINE_MS, MICROPHONE_UNAVAILABLE_TEXT);
                device = m_probed ? *m_probed : usableMicrophone(m_settings.microphone);
            }
            platform::AudioBackend& backend = platform::audio();
            // A stop that came before the device was opened skips it and goes straight to the end
            // events.
            if (!m_stop) {
                std::unique_ptr<platform::AudioInputStream> stream;
                {
                    AudioCallWatch::Call call(m_captureWatch, platform::CALL_DEADLINE_MS, MICROPHONE_UNAVAILABLE_TEXT);
                    stream = backend.openInput(device, RATE, CHANNELS, FRAME_SAMPLES);
                }
                {
                    // Checked and emitted under the lock that endCapture() takes to set the flag,
                    // so "listening" cannot follow the end of a capture that was given up on.
                    std::lock_guard lock(m_audioMutex);
                    if (!m_captureEnded)
                        _emit(QStringLiteral("listening"));
                }
                int frames = 0;
                // The limit is checked before reading, so a full recording
                // never reads a 3,001st frame.
                while (!m_stop && frames < MAX_FRAMES) {
                    bool overflowed = false;
                    QByteArray frame;
                    try {
                        // The first block also waits for the device to start.
                        const int deadline = frames == 0 ? platform::FIRST_READ_DEADLINE_MS : platform::READ_DEADLINE_MS;
                        AudioCallWatch::Call call(m_captureWatch, deadline, MICROPHONE_UNAVAILABLE_TEXT);
                        frame = stream->read(FRAME_SAMPLES, overflowed, deadline);
                    } catch (const platform::AudioSourceEndedError& e) {
                        // What the device handed out beyond the clock is its
                        // last buffer again, in whole frames.
                        dropRepeated(int((e.aheadMs() + FRAME_MS - 1) / FRAME_MS));
                        throw;
                    }
                    if (!keepFrame(frame))
                        break;
                    ++frames;
                    // Thrown after the frame was kept, so the recording up to and including this
                    // frame is still handed over with the warning.
                    if (overflowed)
                        throw SpeechError(QString::fromUtf8(OVERFLOW_TEXT));
                }
                {
                    AudioCallWatch::Call call(m_captureWatch, platform::READ_DEADLINE_MS, MICROPHONE_UNAVAILABLE_TEXT);
                    stream->close();
                }
                std::lock_guard lock(m_audioMutex);
                if (frames >= MAX_FRAMES && !m_captureEnded)
                    _emit(QStringLiteral("limit"), QString::fromUtf8(LIMIT_TEXT).toStdString());
            }
        } catch (const SpeechError& e) {
            error = e.message();
        } catch (const std::exception& e) {
            // The device's own words stay in the log; the user gets what to check.
            QO_LOG_WARNING(QStringLiteral("Microphone capture failed: ") + log::describe_exception(e));
            error = QString::fromUtf8(MICROPHONE_UNAVAILABLE_TEXT);
        } catch (...) {
            error = QString::fromUtf8(MICROPHONE_UNAVAILABLE_TEXT);
        }
    } catch (...) {
        // Out of memory on the way: the end below must still come.
        error = QString::fromUtf8(MICROPHONE_UNAVAILABLE_TEXT);
    }
    endCapture(error);
}

bool RecordingSession::keepFrame(const QByteArray& frame)
{
    std::lock_guard lock(m_audioMutex);
    // Given up on meanwhile: the recording was handed over without it.
    if (m_captureEnded)
        return false;
    const double frameRms = rms(frame);
    // The meter is full at a fifth of full scale: an RMS of 655.36 shows 10, and from 6553.6
    // upwards it stays at 100.
    m_level = std::min(100.0, frameRms / 32768.0 * 500.0);
    // The sink runs with m_audioMutex held: it must be quick and must not call anything that takes
    // that lock.
    if (m_frameSink)
        m_frameSink(frame);
    m_recording += frame;
    // Whole frames divided by ten: 80000 bytes are 25 frames, so 2.5 seconds.
    m_elapsed = double(m_recording.size() / FRAME_BYTES) / 10.0;
    if (frameRms > SILENCE_RMS)
        m_speech = true;
    return true;
}

void RecordingSession::dropRepeated(int frames)
{
    std::lock_guard lock(m_audioMutex);
    if (m_captureEnded || frames <= 0)
        return;
    QO_LOG_WARNING(QStringLiteral("Microphone source ended; %1 repeated frames dropped").arg(frames));
    m_recording.chop(qsizetype(frames) * FRAME_BYTES);
    // The flag may have been set by a frame just dropped, so it is worked out again from what
    // remains. Frames already passed to m_frameSink are not taken back.
    m_speech = false;
    for (qsizetype at = 0; at < m_recording.size() && !m_speech; at += FRAME_BYTES)
        m_speech = rms(m_recording.mid(at, FRAME_BYTES)) > SILENCE_RMS;
    m_elapsed = double(m_recording.size() / FRAME_BYTES) / 10.0;
}

void RecordingSession::endCapture(const QString& error)
{
    {
        std::lock_guard lock(m_audioMutex);
        // The capture and takeAudio() can both get here; the first one does the work. Setting
        // m_stop as well keeps a capture that returns from a stuck call from reading on.
        if (m_captureEnded)
            return;
        m_captureEnded = true;
        m_stop = true;
    }
    try {
        if (!error.isEmpty())
            _emit(QStringLiteral("capture_error"), error.toStdString());
    } catch (...) {
        // Emitting failed (out of memory): the end below must still come.
    }
    {
        std::lock_guard lock(m_audioMutex);
        // One frame above SILENCE_RMS is enough to keep the whole recording; without one, or after
        // abort(), only the end marker is queued.
        if (m_speech && !m_abort)
            m_audio.emplace_back(std::move(m_recording));
        m_recording = QByteArray();
        m_level = 0.0;
        m_audio.emplace_back(std::nullopt);
    }
    m_audioWake.notify_all();
    _emit(QStringLiteral("finishing"));
}

} // namespace qo::dictation
